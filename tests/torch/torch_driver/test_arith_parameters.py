"""A convolution's output combined with a learned parameter that broadcasts against it
(a channel scale [1, C, 1, 1], [C, 1, 1], a Conv1d's [1, C, 1] or [C, 1], a single value,
a full tensor), in either operand order, through the four arithmetic operators: the model
compiles, the operator takes the form its shapes give, its command reads its operands where
they are placed, and run from its words on the memory model it computes what torch computes."""
import re

import numpy as np
import pytest
import torch

from tests.tensorflow.graphdef_layers.memory_model import commands, fields, relative
from tests.torch.torch_layers.test_eltwise_ops import Machine, _tables

nn = torch.nn
IMAGE, SIGNAL = [1, 3, 6, 6], [1, 3, 10]
OPS = {"add": torch.add, "sub": torch.sub, "mul": torch.mul, "div": torch.div}
KINDS = {"add": "Add", "sub": "Sub", "mul": "Mul", "div": "Div"}


class ScaledConv(nn.Module):
    """conv(x) combined with the parameter `p`, the parameter first when `p_first`."""

    def __init__(self, op, p_shape, p_first, one_d):
        super().__init__()
        self.conv = (nn.Conv1d if one_d else nn.Conv2d)(3, 8, 3, padding=1)
        self.p = nn.Parameter(torch.rand(p_shape) + 0.5)  # away from 0: it may divide
        self.op, self.p_first = OPS[op], p_first

    def forward(self, x):
        y = self.conv(x)
        return self.op(self.p, y) if self.p_first else self.op(y, self.p)


def channels_last(t):
    return t.permute(0, *range(2, t.dim()), 1)


CASES = [  # (operator, parameter shape, parameter first, Conv1d, form)
    # one value per channel: the tensor-vector form reads its C values
    ("mul", [1, 8, 1, 1], False, False, "TensorVector"),  # x * self.scale after a convolution
    ("mul", [1, 8, 1, 1], True, False, "TensorVector"),
    ("add", [8, 1, 1], False, False, "TensorVector"),
    ("sub", [1, 8, 1, 1], False, False, "TensorVector"),
    ("sub", [8, 1, 1], True, False, "TensorVector"),      # c - x: the form's negation after it
    ("div", [1, 8, 1, 1], False, False, "TensorVector"),
    ("div", [1, 8, 1, 1], True, False, "TensorVector"),   # c / x: its reciprocal after it
    ("add", [8, 6, 6], True, False, "ElementWise"),       # a full tensor, no broadcast
    ("mul", [1, 8, 1], False, True, "TensorVector"),
    ("sub", [8, 1], True, True, "TensorVector"),
    ("div", [8, 1], False, True, "TensorVector"),
    ("mul", [], False, False, "TensorScalar"),
    ("add", [1, 1, 1, 1], True, False, "TensorScalar"),
    ("sub", [1], True, False, "TensorRScalar"),
    ("div", [1, 1, 1], True, True, "TensorRScalar"),
]


@pytest.mark.parametrize("op, p_shape, p_first, one_d, form", CASES,
                         ids=["%s %s%s%s" % (c[0], c[1], " first" if c[2] else "", " 1d" if c[3] else "")
                              for c in CASES])
def test_a_broadcast_parameter_compiles_and_runs_as_torch_computes(save_model, config, op, p_shape, p_first, one_d,
                                                                   form):
    torch.manual_seed(0)
    model = ScaledConv(op, p_shape, p_first, one_d).eval()
    shape = SIGNAL if one_d else IMAGE
    x = torch.randn(*shape)
    save_model(model, x, inputs={"x": shape})
    from npu_compiler.platform.torch_driver import CompileDriver
    driver = CompileDriver()
    driver.process_ops()
    assert driver.pack_into_parcel() is not None
    (arith,) = [o for o in driver._ops if o.op_type == KINDS[op]]
    assert (arith.cmd_op, arith._need_expand_cmd, arith.data_format) == (form, False, "NS")
    (conv,) = [o for o in arith.input_ops if o.op_type in ("Conv2d", "Conv1d")]
    (other,) = [o for o in arith.input_ops if o is not conv]
    assert arith.input_ops.index(conv) == (1 if p_first else 0)

    with torch.no_grad():
        y = model.conv(x)
        want = channels_last(model(x)).reshape(-1).numpy()
    machine = Machine()
    machine.write(relative(conv), channels_last(y).numpy())
    if form == "TensorVector":
        # the parameter's C values alone, read along the channels as the NPU holds them
        assert np.asarray(other.value).size == model.p.numel() == 8
        machine.write(relative(other), np.asarray(other.value, np.float32))
        machine.run(arith)
        got = machine.read(relative(arith), want.size).astype(np.float32)
        np.testing.assert_allclose(got, want, rtol=3e-3, atol=3e-3)
        return
    # One element-wise command or more over the output's elements (a flat run is cut into
    # rows); the first reads the operands where they are placed.
    assert set(arith.cmd_type) == {"op"}
    table = _tables()["ts" if form == "TensorScalar" else "tt"]
    found = [fields(table, words) for _, words, _ in commands(arith)]
    assert sum(f["height"] * f["width"] * f["channel"] for f in found) == want.size
    first = found[0]
    if form == "ElementWise":
        # The parameter broadcast while compiling and brought into the convolution's layout.
        assert other.op_type == "Permute" and other.layout_type == "SpecForbidden"
        np.testing.assert_array_equal(np.asarray(other.value, np.float32).ravel(),
                                      channels_last(model.p.detach().expand_as(y)).reshape(-1).numpy())
        assert (first["data0_addr"], first["data1_addr"]) == tuple(relative(o) for o in arith.input_ops)
    else:
        assert first["data_addr" if form == "TensorScalar" else "data1_addr"] == relative(conv)
    assert first["out_addr"] == relative(arith)

    if form == "ElementWise":
        machine.write(relative(other), np.asarray(other.value, np.float32))
    machine.run(arith)
    got = machine.read(relative(arith), want.size).astype(np.float32)
    np.testing.assert_allclose(got, want, rtol=3e-3, atol=3e-3)


def test_a_last_axis_vector_against_a_channels_last_tensor_is_refused_by_the_layout_rules(save_model, config):
    model = ScaledConv("mul", [6], False, False).eval()
    save_model(model, torch.randn(*IMAGE), inputs={"x": IMAGE})
    from npu_compiler.platform.torch_driver import CompileDriver
    with pytest.raises(AssertionError, match=r"^\[ERROR\] Data format adjustment rules: the shapes of in0 and in1 "
                                             r"for the operator Mul must be the same!$") as refused:
        CompileDriver().process_ops()
    # the operator's node, placed in the module: the multiply of ScaledConv's own forward
    (line,) = refused.value.place_lines
    assert re.fullmatch(r"\[ERROR\] at node \S+ \(aten::mul\): forward \(.*test_arith_parameters\.py:\d+\)", line), line


class SqueezeExcite(nn.Module):
    """A convolution's output scaled per channel by weights computed from it at run time."""

    def __init__(self):
        super().__init__()
        self.conv = nn.Conv2d(3, 8, 3, padding=1)
        self.squeeze, self.excite = nn.Conv2d(8, 4, 1), nn.Conv2d(4, 8, 1)

    def forward(self, x):
        y = self.conv(x)
        w = torch.sigmoid(self.excite(torch.relu(self.squeeze(nn.functional.adaptive_avg_pool2d(y, 1)))))
        return y * w


class TwoInputs(nn.Module):
    def __init__(self, op, s_first):
        super().__init__()
        self.op, self.s_first = OPS[op], s_first

    def forward(self, x, s):
        return self.op(s, x) if self.s_first else self.op(x, s)


@pytest.mark.parametrize("model, inputs, kind", [
    (SqueezeExcite(), {"x": IMAGE}, "Mul"),
    (TwoInputs("mul", False), {"x": [1, 8, 5, 6], "s": [1, 8, 1, 1]}, "Mul"),
    (TwoInputs("add", True), {"x": [1, 8, 5, 6], "s": [1, 8, 1, 1]}, "Add"),
    (TwoInputs("sub", False), {"x": [1, 8, 7], "s": [1, 8, 1]}, "Sub"),
    (TwoInputs("div", False), {"x": [1, 8, 5, 6], "s": [1, 8, 1, 1]}, "Div"),
], ids=["squeeze-excite", "x * s", "s + x", "x - s 1d", "x / s"])
def test_a_channel_vector_computed_at_run_time_is_applied_channels_last(save_model, config, model, inputs, kind):
    """The TensorVector form runs its vector along the last axis: the operator and its
    operands are held channels last, whatever layout the operands come in."""
    torch.manual_seed(0)
    model = model.eval()
    example = [torch.rand(*shape) + 0.5 for shape in inputs.values()]
    save_model(model, *example, inputs=inputs)
    from npu_compiler.platform.torch_driver import CompileDriver
    driver = CompileDriver()
    driver.process_ops()
    assert driver.pack_into_parcel() is not None
    (arith,) = [o for o in driver._ops if o.op_type == kind]
    assert (arith.cmd_op, arith._need_expand_cmd, arith.data_format) == ("TensorVector", False, "NS")
    assert all(o.data_format == "NS" for o in arith.input_ops)

    # The operands as the NPU holds them, channels last: torch's values of the model's
    # inner tensors for the squeeze-excite block, the inputs for the others.
    with torch.no_grad():
        if isinstance(model, SqueezeExcite):
            y = model.conv(example[0])
            w = torch.sigmoid(model.excite(torch.relu(model.squeeze(nn.functional.adaptive_avg_pool2d(y, 1)))))
            operands = [y, w]
        else:
            operands = [example[1], example[0]] if model.s_first else example
        want = channels_last(model(*example)).reshape(-1).numpy()
    machine = Machine()
    for source, value in zip(arith.input_ops, operands):
        machine.write(relative(source), channels_last(value.reshape([1] * (4 - value.dim()) + list(value.shape))
                                                      if value.dim() < 3 else value).numpy())
    machine.run(arith)
    got = machine.read(relative(arith), want.size).astype(np.float32)
    np.testing.assert_allclose(got, want, rtol=3e-3, atol=3e-3)


def test_a_run_time_channel_vector_of_a_lower_rank_is_refused_by_the_layout_rules(save_model, config):
    # s [8, 1, 1] against x [1, 8, 5, 6]: its layout permute would need the tensor's rank
    save_model(TwoInputs("add", True), torch.rand(1, 8, 5, 6), torch.rand(8, 1, 1),
               inputs={"x": [1, 8, 5, 6], "s": [8, 1, 1]})
    from npu_compiler.platform.torch_driver import CompileDriver
    with pytest.raises(AssertionError, match=r"^\[ERROR\] Data format adjustment rules: the shapes of in0 and in1 "
                                             r"for the operator Add must be the same!$"):
        CompileDriver().process_ops()
