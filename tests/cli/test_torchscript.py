"""npuc on traced TorchScript models: the image and its header, the C source, a second
compile in one process, the refusals."""
import os
import re
import shutil
import subprocess
import warnings

import numpy as np
import pytest
import torch

SHAPE = [1, 16, 8, 8]


def save(module, path, *example):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        traced = module if isinstance(module, torch.jit.ScriptModule) else torch.jit.trace(module, example)
    traced.save(str(path))
    return path


@pytest.fixture
def example_pt():
    import npu_compiler
    return os.path.join(os.path.dirname(npu_compiler.__file__), "examples", "example_model.pt")


def test_example_compiles_to_an_image(npuc, tmp_path, read_header, example_pt, monkeypatch):
    monkeypatch.setenv("SOURCE_DATE_EPOCH", "1700000000")
    status, lines = npuc("--model", example_pt, "--input", "x=1,16,8,8", "-o", "model.bin")
    assert status == 0, lines
    assert lines[-1].startswith("[INFO] wrote %s: " % (tmp_path / "model.bin"))
    h, data = read_header(tmp_path / "model.bin")
    elements = int(np.prod(SHAPE))
    assert h["total_bin_size"] == len(data) and h["cmd_size"] > 0
    assert (h["input_size"], h["output_size"], h["states_size"]) == (elements * 2, elements * 4, 0)
    # a second compile in this process gives the same image
    status, _ = npuc("--model", example_pt, "--input", "x=1,16,8,8", "-o", "again.bin")
    assert status == 0 and (tmp_path / "again.bin").read_bytes() == data


def test_example_compiles_to_c_source(npuc, tmp_path, example_pt):
    status, lines = npuc("--model", example_pt, "--input", "x=1,16,8,8", "--format", "c_code", "-o", "m.c")
    assert status == 0, lines
    text = (tmp_path / "m.c").read_text()
    assert "float " in text and all((tmp_path / name).exists() for name in ("cmd.bin", "ops.bin", "weight.bin"))
    if shutil.which("cc"):
        subprocess.run(["cc", "-c", "m.c", "-o", "m.o"], cwd=tmp_path, check=True)


# npuc in a fresh interpreter whose environment holds the given settings alone of the thread
# counts: the compile's status, the process's threads once it is done, the settings then.
THREADS_AFTER_A_COMPILE = r'''
import json, os, sys
for name in ("OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS", "OMP_NUM_THREADS"):
    os.environ.pop(name, None)
os.environ.update(json.loads(sys.argv[1]))
from npu_compiler import cli
status = cli.main(["--model", sys.argv[2], "--input", "x=1,16,8,8", "-o", sys.argv[3], "--quiet"])
print(json.dumps({"status": status, "threads": len(os.listdir("/proc/self/task")),
                  "openblas": os.environ.get("OPENBLAS_NUM_THREADS")}))
'''


@pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="counts the process's threads in /proc")
@pytest.mark.parametrize("given, threads, openblas", [({}, 1, "1"), ({"OPENBLAS_NUM_THREADS": "3"}, 3, "3")])
def test_a_compile_starts_no_thread_pool_unless_the_user_asks(python, tmp_path, example_pt, given, threads, openblas):
    # numpy's OpenBLAS starts a thread per core when it is imported, unless told otherwise
    # before; torch's OpenMP likewise: npuc has both start with one, a user's count stands
    # (OpenBLAS starts no more threads than the process has cores)
    import json
    threads = min(threads, len(os.sched_getaffinity(0)))
    code = "import sys; sys.argv[1:] = %r\n" % [json.dumps(given), example_pt, str(tmp_path / "m.bin")]
    done = python(code + THREADS_AFTER_A_COMPILE)
    assert done.returncode == 0, done.stderr[-2000:]
    assert json.loads(done.stdout.strip().splitlines()[-1]) == {"status": 0, "threads": threads, "openblas": openblas}


class ChannelsLastAs(torch.nn.Module):
    def __init__(self, dtype):
        super().__init__()
        self.dtype = dtype

    def forward(self, x):
        y = x.permute(0, 2, 3, 1)
        return (y.to(self.dtype) if self.dtype else y).contiguous()


def test_a_conversion_to_float32_compiles_as_the_pass_through_it_is(npuc, tmp_path, monkeypatch):
    """A traced .to(torch.float32) gives the image of the model without it."""
    monkeypatch.setenv("SOURCE_DATE_EPOCH", "1700000000")
    images = []
    for name, dtype in (("plain", None), ("to", torch.float32)):
        save(ChannelsLastAs(dtype), tmp_path / (name + ".pt"), torch.randn(*SHAPE))
        status, lines = npuc("--model", tmp_path / (name + ".pt"), "--input", "x=1,16,8,8", "-o", name + ".bin")
        assert status == 0, lines
        images.append((tmp_path / (name + ".bin")).read_bytes())
    assert images[0] == images[1]


class Recurrent(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.lstm = torch.nn.LSTM(4, 4)

    def forward(self, x):
        return self.lstm(x)[0]


class Looping(torch.nn.Module):
    def forward(self, x):
        for _ in range(2):
            x = x.detach()
        return x


class Features(torch.nn.Module):
    """A convolution, its ReLU and a linear layer, in nested modules."""

    def __init__(self):
        super().__init__()
        self.features = torch.nn.Sequential(torch.nn.Sequential(torch.nn.Conv2d(3, 4, 3), torch.nn.ReLU()))
        self.head = torch.nn.Linear(6, 2)

    def forward(self, x):
        return torch.relu(self.head(self.features(x)))


class Branching(torch.nn.Module):
    def forward(self, x):
        if x.sum() > 0:
            return x
        return -x


def scripted(module):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return torch.jit.script(module)


HERE = os.path.basename(__file__)


# The kinds of the compiler's table taken as not built in these tests, whichever are built.
UNBUILT = ("aten::_convolution", "aten::relu", "aten::linear", "aten::sum", "aten::neg")


SCRIPTED = (r"\[ERROR\] \S+\.pt holds code made with torch\.jit\.script \(%s\): only traced models compile: make "
            r"the file with torch\.jit\.trace\(model, example_inputs\)\.save\(path\), in eval mode$")
CONTROL_FLOW = r"its forward holds %s, control flow that tracing never records"


def refused_models(tmp_path):
    """{file: (--input, the lines of its refusal as patterns)}: every kind is named with its
    first nodes by module path and source line (the kinds of UNBUILT as not built)."""
    save(Recurrent(), tmp_path / "lstm.pt", torch.randn(2, 1, 4))
    save(scripted(Looping()), tmp_path / "loop.pt")
    save(Features().eval(), tmp_path / "features.pt", torch.randn(1, 3, 8, 8))
    save(scripted(Branching()), tmp_path / "branch.pt")
    save(scripted(torch.nn.Sequential(torch.nn.Conv2d(3, 4, 3), torch.nn.ReLU())), tmp_path / "conv.pt")
    # frozen: the freeze's constants come first, placed in the saved code
    save(torch.jit.freeze(scripted(torch.nn.Sequential(torch.nn.Conv2d(3, 4, 3), torch.nn.ReLU()).eval())),
         tmp_path / "frozen.pt")
    whole = (tmp_path / "lstm.pt").read_bytes()
    (tmp_path / "cut.pt").write_bytes(whole[:len(whole) // 2])
    at = r" \(.*%s:\d+\)" % re.escape(HERE)
    return {
        "lstm.pt": ("x=2,1,4", [r"\[ERROR\] NPU Complier does not support type aten::lstm operator, name: \S+$",
                                r"\[ERROR\] aten::lstm \(1 node\): lstm" + at + "$"]),
        # a scripted module: one line at the load that says to trace it
        "loop.pt": ("x=3", [SCRIPTED % (CONTROL_FLOW % "prim::Loop")]),
        "features.pt": ("x=1,3,8,8", [r"\[ERROR\] not built yet: aten::_convolution \(1 node\): features\.0\.0" + at + "$",
                                      r"\[ERROR\] not built yet: aten::relu \(2 nodes\): features\.0\.1" + at
                                      + ", forward" + at + "$",
                                      r"\[ERROR\] not built yet: aten::linear \(1 node\): head" + at + "$"]),
        "branch.pt": ("x=3", [SCRIPTED % (CONTROL_FLOW % "prim::If")]),
        # no control flow left: its source ranges are the script compiler's
        "conv.pt": ("x=1,3,8,8", [SCRIPTED % "its nodes' source is the script compiler's, not a trace's"]),
        "frozen.pt": ("x=1,3,8,8", [SCRIPTED % "its nodes' source is the script compiler's, not a trace's"]),
        "cut.pt": ("x=3", [r"\[ERROR\] --model .*cut\.pt is not a TorchScript model: a damaged zip archive"]),
        "absent.pt": ("x=3", [r"\[ERROR\] --model can't be found: .*absent\.pt"]),
    }


class PaddedDepthwise(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.features = torch.nn.Sequential(torch.nn.Conv2d(8, 8, 3, padding=1),
                                            torch.nn.Conv2d(8, 8, 3, groups=8, padding=1))

    def forward(self, x):
        return self.features(x)


class DilatedUp(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.up = torch.nn.ConvTranspose2d(8, 8, 3, stride=2, padding=1, output_padding=1, dilation=2)

    def forward(self, x):
        return self.up(x)


# A depthwise convolution refused for its padding alone says how to pad explicitly.
PAD_ADVICE = (r"[ERROR] to compile it, pad explicitly and give the convolution padding=0: x = "
              r"torch.nn.functional.pad(x, [1, 1, 1, 1]) before the depthwise nn.Conv2d(..., groups=8, padding=0) "
              r"computes the same")


@pytest.mark.parametrize("build, place, first, advice", [
    (PaddedDepthwise, "features.1", r"\[ERROR\] Depthwise Conv2d operator (\S+) is not supported! NPU Depthwise "
                                    r"Conv2d restriction infomations: - Depthwise Conv2d does not support padding;",
     [PAD_ADVICE]),
    (DilatedUp, "up", r"\[ERROR\] TransposedConv2d operator (\S+) is not supported! dilation parameter must be 1\.$",
     []),
], ids=["depthwise with padding", "dilated transposed"])
def test_operator_refusals_are_followed_by_their_node_in_the_module(npuc, tmp_path, build, place, first, advice):
    shape = [1, 8, 8, 8]
    save(build().eval(), tmp_path / "m.pt", torch.randn(*shape))
    status, lines = npuc("--model", tmp_path / "m.pt", "--input", "x=1,8,8,8", "-o", "out.bin")
    errors = [line for line in lines if line.startswith("[ERROR]")]
    n = 2 + len(advice)
    assert status == 1 and len(errors) == n and errors == lines[-n:], lines
    # the operator's own line names the TorchScript value, its advice follows; the last line places that node
    value = re.match(first, errors[0]).group(1)
    assert errors[1:-1] == advice
    assert re.fullmatch(r"\[ERROR\] at node %s \(aten::_convolution\): %s \(.*%s:\d+\)"
                        % (re.escape(value), re.escape(place), re.escape(HERE)), errors[-1]), errors
    assert not (tmp_path / "out.bin").exists()



@pytest.fixture
def unbuilt(monkeypatch):
    """The kinds of UNBUILT are the ones whose functions are pending."""
    import npu_compiler.v150.torch_layers as tl
    monkeypatch.setattr(tl, "_UNBUILT_NODE_KINDS", UNBUILT)


@pytest.fixture
def node_runs(monkeypatch):
    """The node kinds the driver's inference ran (through the factory), in order."""
    from npu_compiler.v150.torch_layers import OpsFactory
    ran, infer = [], OpsFactory.gen_op_info

    def recording(kind, node, outputs):
        ran.append(kind)
        return infer(kind, node, outputs)
    monkeypatch.setattr(OpsFactory, "gen_op_info", recording)
    return ran


def test_refused_models_are_refused_before_they_run(npuc, tmp_path, node_runs, unbuilt):
    """No node of a refused kind runs (the nodes of known kinds are evaluated, for what their
    converters refuse)."""
    from npu_compiler.v150.torch_layers import OpsFactory
    for name, (shape, patterns) in refused_models(tmp_path).items():
        node_runs.clear()
        status, lines = npuc("--model", tmp_path / name, "--input", shape, "-o", "out.bin")
        assert status == 1 and len(lines) == len(patterns), (name, lines)
        for line, pattern in zip(lines, patterns):
            assert re.match(pattern, line), (name, line, pattern)
        refused_runs = [k for k in node_runs if k in UNBUILT or k not in OpsFactory.TORCH_ATEN_OPS_MAP]
        assert not (tmp_path / "out.bin").exists() and refused_runs == [], name


@pytest.mark.parametrize("given,line", [
    ("x=1,16,8", "[ERROR] --input x=1,16,8: the model was traced with x of shape [1, 16, 8, 8]: "
                            "4 dimensions, not 3"),
    ("x=1,16,8,8,1", "[ERROR] --input x=1,16,8,8,1: the model was traced with x of shape "
                                "[1, 16, 8, 8]: 4 dimensions, not 5"),
    ("x=1,16,8,9", "[ERROR] --input x=1,16,8,9: the model was traced with x of shape [1, 16, 8, 8], "
                              "which fixes dimension 3 at 8: trace the model with the shape it is compiled for"),
])
def test_input_shapes_are_checked_against_the_trace_before_the_model_runs(npuc, example_pt, node_runs, given, line):
    status, lines = npuc("--model", example_pt, "--input", given, "-o", "out.bin")
    assert (status, lines, node_runs) == (1, [line], [])


@pytest.mark.parametrize("flags,line", [
    (("--output", "y"), "[ERROR] --output names outputs of a frozen graph; a TorchScript model's outputs are the "
                        "results of its forward"),
    (("--target", "d180"), "[ERROR] --target d180 compiles frozen graphs only; leave --target out for a "
                           "TorchScript model, which compiles with its own driver"),
    (("--input", "y=1,16,8,8"), "[ERROR] the model has 1 input (x), --input gives 2: give each with --input "
                                "NAME=DIM,DIM,..."),
])
def test_flags_a_torchscript_compile_does_not_take(npuc, tmp_path, example_pt, flags, line):
    status, lines = npuc("--model", example_pt, "--input", "x=1,16,8,8", *flags, "-o", "out.bin")
    assert (status, lines) == (1, [line])
    assert not (tmp_path / "out.bin").exists()


def test_settings_declare_a_channel_last_input(npuc, tmp_path, read_header, example_pt):
    (tmp_path / "s.yaml").write_text("MODEL_FILE: %s\nINPUT_OPS: {x: [1, 16, 8, 8]}\nCHANNEL_LAST_INPUTS: [x]\n"
                                     % example_pt)
    status, _ = npuc("--model", example_pt, "--input", "x=1,16,8,8", "-o", "nchw.bin")
    status, lines = npuc("--settings", "s.yaml", "-o", "nhwc.bin")
    assert status == 0, lines
    nhwc, _ = read_header(tmp_path / "nhwc.bin")
    nchw, _ = read_header(tmp_path / "nchw.bin")
    # the same data in and out; the channel-last input adds its layout permute's commands
    assert (nhwc["input_size"], nhwc["output_size"]) == (nchw["input_size"], nchw["output_size"])
    assert nhwc["cmd_size"] > nchw["cmd_size"]


def test_a_channel_last_name_of_no_input_is_refused_naming_the_inputs(npuc, tmp_path, example_pt):
    (tmp_path / "s.yaml").write_text("CHANNEL_LAST_INPUTS: [x, xx]\n")
    status, lines = npuc("--model", example_pt, "--input", "x=1,16,8,8", "--settings", "s.yaml", "-o", "out.bin")
    assert (status, lines[-1:]) == (1, ["[ERROR] CHANNEL_LAST_INPUTS names no input of the model: \"xx\"; its "
                                        "forward arguments are \"x\""])
    assert not (tmp_path / "out.bin").exists()


def test_the_bundled_example_is_what_its_tool_makes_and_names_no_machine(tmp_path, example_pt):
    """The tool makes the shipped bytes again (no serialization id of its own run), and the
    archive holds no debug record naming the tree or the Python it was traced in."""
    import subprocess
    import sys
    import zipfile
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    subprocess.run([sys.executable, os.path.join(root, "tools", "make_example_torch_model.py"), str(tmp_path)],
                   check=True, capture_output=True, timeout=300)
    shipped = open(example_pt, "rb").read()
    assert (tmp_path / "example_model.pt").read_bytes() == shipped
    with zipfile.ZipFile(example_pt) as archive:
        names = archive.namelist()
        contents = b"".join(archive.read(name) for name in names)
    assert names and not [name for name in names if name.endswith(".debug_pkl")]
    for path in (root, os.path.dirname(torch.__file__), "site-packages"):
        assert os.fsencode(path) not in contents
    # torch loads it and it is the module the tool describes
    x = torch.randn(1, 16, 8, 8)
    assert torch.equal(torch.jit.load(example_pt)(x), x.permute(0, 2, 3, 1))


class GatedHead(torch.nn.Module):
    """x·σ(x), tanh, PReLU with a learned slope per channel, x·c + b, c − x, x / c, x², |x|, rsqrt."""

    def __init__(self):
        super().__init__()
        self.prelu = torch.nn.PReLU(8, init=0.2)
        self.register_buffer("c", torch.linspace(0.5, 2.0, 128).reshape(1, 8, 4, 4))
        self.register_buffer("b", torch.full((1, 8, 4, 4), 0.1))
        self.register_buffer("k", torch.full((1, 8, 4, 4), 3.0))

    def forward(self, x):
        a = self.prelu(torch.tanh(x * torch.sigmoid(x))) * self.c + self.b
        q = ((self.k - a) / self.c) ** 2
        return torch.rsqrt(torch.abs(q) + self.b)


def test_gated_activation_head_compiles_to_an_image_and_c_source(npuc, tmp_path, read_header):
    save(GatedHead().eval(), tmp_path / "head.pt", torch.randn(1, 8, 4, 4))
    status, lines = npuc("--model", tmp_path / "head.pt", "--input", "x=1,8,4,4", "-o", "head.bin")
    assert status == 0, lines
    h, data = read_header(tmp_path / "head.bin")
    assert h["total_bin_size"] == len(data) and h["cmd_size"] > 0 and h["output_size"] == 128 * 4
    status, lines = npuc("--model", tmp_path / "head.pt", "--input", "x=1,8,4,4", "--format", "c_code", "-o", "head.c")
    assert status == 0, lines
    if shutil.which("cc"):
        subprocess.run(["cc", "-c", "head.c", "-o", "head.o"], cwd=tmp_path, check=True)
