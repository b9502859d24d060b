"""npuc on traced TorchScript models: the image, the C source, the layout permute of a
channel-last input, the data the commands move, and the refusals."""
import importlib.util
import os
import pathlib
import shutil
import subprocess
import warnings

import numpy as np
import pytest
import torch

MODEL_PATH = pathlib.Path(__file__).parents[1] / "tensorflow" / "graphdef_layers" / "memory_model.py"
_spec = importlib.util.spec_from_file_location("torchscript_memory_model", MODEL_PATH)
memory_model = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(memory_model)

SHAPE = [1, 16, 8, 8]


class ChannelsLast(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.dropout = torch.nn.Dropout(0.1)

    def forward(self, x):
        return self.dropout(x.detach()).permute(0, 2, 3, 1).contiguous()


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


def run_commands(driver, recorder, data):
    """The model's recorded requests run on the memory model with `data` as its input."""
    memory = memory_model.Memory()
    (placeholder,) = driver._input_ops
    memory.write(0x30000000 | placeholder.data_addr, data)
    for kind, request in recorder.requests:
        memory.run(kind, request)
    (copy,) = driver._output_ops
    return memory.read(0x40000000 | copy.data_addr, data.size)


@pytest.mark.parametrize("channel_last", [False, True])
def test_commands_compute_what_torch_computes(tmp_path, config, tl, monkeypatch, channel_last):
    module = ChannelsLast().eval()
    save(module, tmp_path / "m.pt", torch.randn(*SHAPE))
    config.CONFIG_DIR, config.MODEL_FILE, config.INPUT_OPS = str(tmp_path), "m.pt", {"x": SHAPE}
    config.CHANNEL_LAST_INPUTS = ["x"] if channel_last else []
    recorder = memory_model.Recorder(tl.instr_gen)
    monkeypatch.setattr(tl, "instr_gen", recorder)
    from npu_compiler.platform.torch_driver import CompileDriver
    driver = CompileDriver()
    driver.process_ops()
    driver.pack_into_parcel()
    x = torch.arange(float(np.prod(SHAPE))).reshape(SHAPE)
    fed = x.permute(0, 2, 3, 1) if channel_last else x
    out = run_commands(driver, recorder, fed.numpy().ravel())
    assert (out == module(x).numpy().ravel()).all()
    types = [op.op_type for op in driver._ops]
    (copy,) = driver._output_ops
    if channel_last:  # the input's layout permute stands before the model's own permute
        assert types == ["Placeholder", "Permute", "Permute", "Copy"]
        assert driver._ops[1].layout_type == "SpecForbidden" and driver._ops[1].attrs["dims"] == [0, 3, 1, 2]
    else:
        assert types == ["Placeholder", "Permute", "Copy"]


def test_channel_last_input_gets_a_permute_before_its_output_copy(tmp_path, config):
    save(torch.nn.Dropout(0.2).eval(), tmp_path / "m.pt", torch.randn(*SHAPE))
    config.CONFIG_DIR, config.MODEL_FILE, config.INPUT_OPS = str(tmp_path), "m.pt", {"x": SHAPE}
    config.CHANNEL_LAST_INPUTS = ["x"]
    from npu_compiler.platform.torch_driver import CompileDriver
    driver = CompileDriver()
    driver.process_ops()
    placeholder, permute, copy = driver._ops
    assert (placeholder.op_type, permute.op_type, copy.op_type) == ("Placeholder", "Permute", "Copy")
    assert placeholder.shape == [1, 8, 8, 16] and permute.shape == SHAPE and copy.shape == SHAPE
    assert copy.input_ops == [permute] and permute.input_ops == [placeholder]
    parcel = driver.pack_into_parcel()
    assert parcel is not None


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


def refused_models(tmp_path):
    save(Recurrent(), tmp_path / "lstm.pt", torch.randn(2, 1, 4))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        save(torch.jit.script(Looping()), tmp_path / "loop.pt")
    whole = (tmp_path / "lstm.pt").read_bytes()
    (tmp_path / "cut.pt").write_bytes(whole[:len(whole) // 2])
    return {
        "lstm.pt": ("x=2,1,4", r"\[ERROR\] NPU Complier does not support type aten::lstm operator, name: "),
        "loop.pt": ("x=3", r"\[ERROR\] NPU Complier does not support type prim::Loop operator, name: "),
        "cut.pt": ("x=3", r"\[ERROR\] --model .*cut\.pt is not a TorchScript model: a damaged zip archive"),
        "absent.pt": ("x=3", r"\[ERROR\] --model can't be found: .*absent\.pt"),
    }


def test_refused_models_leave_no_file(npuc, tmp_path):
    import re
    for name, (shape, line) in refused_models(tmp_path).items():
        status, lines = npuc("--model", tmp_path / name, "--input", shape, "-o", "out.bin")
        assert status == 1 and len(lines) == 1 and re.match(line, lines[0]), (name, lines)
        assert not (tmp_path / "out.bin").exists()


@pytest.mark.parametrize("flags,line", [
    (("--output", "y"), "[ERROR] --output names outputs of a frozen graph; a TorchScript model's outputs are the "
                        "results of its forward"),
    (("--target", "d180"), "[ERROR] --target d180 compiles frozen graphs; a TorchScript model compiles with its "
                           "own driver"),
])
def test_flags_a_torchscript_compile_does_not_take(npuc, example_pt, flags, line):
    status, lines = npuc("--model", example_pt, "--input", "x=1,16,8,8", *flags)
    assert (status, lines) == (1, [line])
