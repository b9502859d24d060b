"""Small blocks of the kinds torchvision's models are built from, traced with random
weights: a squeeze-excite block, a residual block scaled by a learned [1, C, 1, 1]
parameter, layer scale over the channels ([C, 1, 1], and a [C] vector on a channels-last
permute as ConvNeXt writes it), residual additions with a projection, a written-out affine
and hard-swish, input normalisation, channel centring and a gated Conv1d. Each compiles from `npuc` to an image, and every arithmetic operator of the
compile, run from its words on the memory model with its operands as torch computes them,
gives torch's value of that node."""
import warnings

import numpy as np
import pytest
import torch

from tests.tensorflow.graphdef_layers.memory_model import relative
from tests.torch.torch_layers.test_eltwise_ops import Machine

nn = torch.nn
F = nn.functional
IMAGE = [1, 3, 16, 16]
C = 16


class SqueezeExcite(nn.Module):
    def __init__(self):
        super().__init__()
        self.conv = nn.Conv2d(3, C, 3, padding=1)
        self.fc1, self.fc2 = nn.Conv2d(C, C // 4, 1), nn.Conv2d(C // 4, C, 1)

    def forward(self, x):
        y = torch.relu(self.conv(x))
        w = torch.sigmoid(self.fc2(torch.relu(self.fc1(F.adaptive_avg_pool2d(y, 1)))))
        return w * y + y


class ScaledResidual(nn.Module):
    def __init__(self):
        super().__init__()
        self.stem, self.c1, self.c2 = (nn.Conv2d(3, C, 3, padding=1), nn.Conv2d(C, C, 3, padding=1),
                                       nn.Conv2d(C, C, 3, padding=1))
        self.scale = nn.Parameter(torch.rand(1, C, 1, 1))

    def forward(self, x):
        x = torch.relu(self.stem(x))
        return torch.relu(x + self.c2(torch.relu(self.c1(x))) * self.scale)


class LayerScale(nn.Module):
    def __init__(self):
        super().__init__()
        self.stem, self.conv = nn.Conv2d(3, C, 3, padding=1), nn.Conv2d(C, C, 3, padding=1)
        self.pw1, self.pw2 = nn.Conv2d(C, 4 * C, 1), nn.Conv2d(4 * C, C, 1)
        self.gamma = nn.Parameter(0.1 * torch.rand(C, 1, 1))

    def forward(self, x):
        x = self.stem(x)
        return x + self.gamma * self.pw2(torch.relu(self.pw1(self.conv(x))))


class ChannelsLastLayerScale(nn.Module):
    def __init__(self):
        super().__init__()
        self.stem, self.conv = nn.Conv2d(3, C, 3, padding=1), nn.Conv2d(C, C, 3, padding=1)
        self.gamma = nn.Parameter(0.1 * torch.rand(C))

    def forward(self, x):
        x = self.stem(x)
        y = self.gamma * torch.relu(self.conv(x).permute(0, 2, 3, 1))
        return x + y.permute(0, 3, 1, 2)


class Projection(nn.Module):
    def __init__(self):
        super().__init__()
        self.stem, self.c1, self.c2 = (nn.Conv2d(3, C, 3, padding=1), nn.Conv2d(C, C, 3, padding=1),
                                       nn.Conv2d(C, C, 3, padding=1))
        self.down, self.c3 = nn.Conv2d(C, 2 * C, 1, stride=2), nn.Conv2d(C, 2 * C, 3, stride=2, padding=1)

    def forward(self, x):
        x = torch.relu(self.stem(x))
        x = torch.relu(x + self.c2(torch.relu(self.c1(x))))
        return torch.relu(self.down(x) - self.c3(x))


class Affine(nn.Module):
    def __init__(self):
        super().__init__()
        self.conv = nn.Conv2d(3, C, 3, padding=1)
        self.a, self.b = nn.Parameter(torch.rand(C, 1, 1) + 0.5), nn.Parameter(torch.rand(C, 1, 1))
        self.t = nn.Parameter(torch.tensor(0.25))

    def forward(self, x):
        return (self.conv(x) * self.a + self.b) / (1 + self.t) - self.t


class HardSwish(nn.Module):
    """MobileNetV3's activation written out."""

    def __init__(self):
        super().__init__()
        self.conv = nn.Conv2d(3, C, 3, padding=1)

    def forward(self, x):
        y = self.conv(x)
        return y * F.relu6(y + 3) / 6


class Normalize(nn.Module):
    """The input normalised by per-channel buffers before the first convolution."""

    def __init__(self):
        super().__init__()
        self.conv = nn.Conv2d(3, C, 3, padding=1)
        self.register_buffer("mean", torch.tensor([0.485, 0.456, 0.406]).reshape(1, 3, 1, 1))
        self.register_buffer("std", torch.tensor([0.229, 0.224, 0.225]).reshape(1, 3, 1, 1))

    def forward(self, x):
        return self.conv((x - self.mean) / self.std)


class Centre(nn.Module):
    """Channel means computed at run time, against a convolution's output and against the input."""

    def __init__(self):
        super().__init__()
        self.conv = nn.Conv2d(3, C, 3, padding=1)

    def forward(self, x):
        y = self.conv(x * x.mean((2, 3), keepdim=True))
        return y - y.mean((2, 3), keepdim=True)


class GatedSignal(nn.Module):
    """A Conv1d's output scaled by a [C, 1] parameter and gated by weights computed from it."""

    def __init__(self):
        super().__init__()
        self.conv, self.gate = nn.Conv1d(3, C, 3, padding=1), nn.Conv1d(C, C, 1)
        self.g = nn.Parameter(torch.rand(C, 1))

    def forward(self, x):
        y = self.conv(x)
        w = self.gate(y.mean(2, keepdim=True))
        return (y * self.g + w) / (torch.sigmoid(w) + 1.0)


def node_values(module, *inputs):
    """torch's value of every tensor of the module's inlined graph, by its debug name (the
    names the compile gives its operators)."""
    graph = module.inlined_graph
    values = [v for n in graph.nodes() for v in n.outputs() if v.type().kind() == "TensorType"]
    for _ in list(graph.outputs()):
        graph.eraseOutput(0)
    every = graph.create("prim::TupleConstruct", values)
    graph.appendNode(every)
    every.output().setType(torch._C.TupleType([v.type() for v in values]))
    graph.registerOutput(every.output())
    run = torch._C._create_function_from_graph("every_value", graph)
    found = {v.debugName(): t for v, t in zip(values, run(module._c, *inputs))}
    found.update((v.debugName(), t) for v, t in zip(list(graph.inputs())[1:], inputs))
    return found


def held(value, data_format):
    """A value as the NPU holds it: channels last for "NS"."""
    return value.permute(0, *range(2, value.dim()), 1) if data_format == "NS" and value.dim() >= 3 else value


def is_layout_permute(op):
    return op.op_type == "Permute" and op.layout_type == "SpecForbidden"


SIGNAL = [1, 3, 20]


@pytest.mark.parametrize("block, shape, forms", [
    (SqueezeExcite, IMAGE, {"TensorVector", "ElementWise"}),
    (ScaledResidual, IMAGE, {"ElementWise", "TensorVector"}),
    (LayerScale, IMAGE, {"ElementWise", "TensorVector"}),
    (ChannelsLastLayerScale, IMAGE, {"TensorVector", "ElementWise"}),
    (Projection, IMAGE, {"ElementWise"}),
    (Affine, IMAGE, {"TensorVector", "TensorScalar"}),
    (HardSwish, IMAGE, {"ElementWise", "TensorScalar"}),
    (Normalize, IMAGE, {"TensorVector"}),
    (Centre, IMAGE, {"TensorVector"}),
    (GatedSignal, SIGNAL, {"TensorVector", "TensorScalar"}),
], ids=lambda v: v.__name__ if isinstance(v, type) else "")
def test_a_block_compiles_and_its_arithmetic_computes_what_torch_computes(npuc, read_header, config, tmp_path, block,
                                                                         shape, forms):
    torch.manual_seed(0)
    x = torch.randn(*shape)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        torch.jit.trace(block().eval(), x).save(str(tmp_path / "block.pt"))
    status, lines = npuc("--model", tmp_path / "block.pt", "--input", "x=" + ",".join(map(str, shape)), "-o", "block.bin")
    assert status == 0, lines
    h, data = read_header(tmp_path / "block.bin")
    assert h["total_bin_size"] == len(data) and h["cmd_size"] > 0

    values = node_values(torch.jit.load(str(tmp_path / "block.pt")), x)
    config.CONFIG_DIR, config.MODEL_FILE, config.INPUT_OPS = str(tmp_path), "block.pt", {"x": shape}
    from npu_compiler.platform.torch_driver import CompileDriver
    driver = CompileDriver()
    driver.process_ops()
    ran = set()
    for op in driver._ops:
        if op.op_type not in ("Add", "Sub", "Mul", "Div") or op.is_content_prepared:
            continue  # folded while compiling: no command
        want = values[op.name]
        machine = Machine()
        for source in op.input_ops:
            name = (source.input_ops[0] if is_layout_permute(source) else source).name
            value = values[name.split("_broadcast_")[0]]  # a constant laid out for this reader alone
            if op.cmd_op in ("TensorScalar", "TensorRScalar") and value.numel() == 1:
                continue  # the scalar is a field of the command
            if value.numel() != int(np.prod(source.shape)):
                value = value.expand_as(want)  # a parameter broadcast while compiling
            machine.write(relative(source), held(value, source.data_format).detach().numpy())
        machine.run(op)
        expected = held(want, op.data_format).reshape(-1).detach().numpy()
        got = machine.read(relative(op), expected.size).astype(np.float32)
        np.testing.assert_allclose(got, expected, rtol=4e-3, atol=4e-3 * float(np.abs(expected).max()), err_msg=op.name)
        ran.add(op.cmd_op)
    assert ran == forms
