"""One table of the tensor-shaping cases, compiled whole through the driver: a run-time
input's Copy, FILL and Transpose words run on the address-space model give torch's result
(a channels-last input too, through its layout permutes), and the same operation of a
constant is computed at compile time to torch's values."""
import importlib.util
import pathlib

import numpy as np
import pytest
import torch

MODEL_PATH = pathlib.Path(__file__).parents[2] / "tensorflow" / "graphdef_layers" / "memory_model.py"
_spec = importlib.util.spec_from_file_location("tensor_cases_memory_model", MODEL_PATH)
memory_model = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(memory_model)

F = torch.nn.functional

# (id, the operation, input shape, the operator type it compiles to)
CASES = [
    ("pad 3-D", lambda x: F.pad(x, [1, 2, 1, 0, 2, 1]), [2, 3, 4], "Pad"),
    ("pad 4-D", lambda x: F.pad(x, [1, 1, 2, 0]), [2, 5, 6, 8], "Pad"),
    ("pad 4-D batch 1", lambda x: torch.nn.ZeroPad2d(1)(x), [1, 4, 5, 6], "Pad"),
    ("pad channels", lambda x: F.pad(x, [0, 0, 0, 0, 1, 2]), [1, 3, 4, 4], "Pad"),
    ("pad 2-D", lambda x: F.pad(x, [1, 0, 0, 2]), [3, 4], "Pad"),
    ("pad 1-D", lambda x: F.pad(x, [2, 3]), [5], "Pad"),
    ("constant_pad_nd", lambda x: torch.constant_pad_nd(x, [0, 1, 1, 0]), [1, 2, 3, 3], "Pad"),
    ("reshape", lambda x: x.reshape(4, 6), [2, 3, 4], "Reshape"),
    ("view of a pad", lambda x: F.pad(x, [1, 1]).view(-1), [2, 3, 4], "Reshape"),
    ("flatten", lambda x: F.pad(torch.flatten(x, 1), [1, 1]), [1, 3, 4, 4], "Flatten"),
    ("squeeze", lambda x: F.pad(x.squeeze(0), [1, 0]), [1, 3, 4], "Squeeze"),
    ("unsqueeze", lambda x: F.pad(x.unsqueeze(1), [0, 1]), [3, 4], "UnSqueeze"),
]


class Applied(torch.nn.Module):
    def __init__(self, fn):
        super().__init__()
        self.fn = fn

    def forward(self, x):
        return self.fn(x)


class OfConstant(torch.nn.Module):
    """The operation of a constant, added to the input: computed at compile time."""

    def __init__(self, fn, shape):
        super().__init__()
        self.fn = fn
        self.register_buffer("c", torch.arange(float(np.prod(shape))).reshape(shape) % 23 - 11)

    def forward(self, x):
        return x + self.fn(self.c)


def compiled(save_model, module, shape, tl, monkeypatch):
    save_model(module, torch.randn(*shape), inputs={"x": shape})
    recorder = memory_model.Recorder(tl.instr_gen)
    monkeypatch.setattr(tl, "instr_gen", recorder)
    from npu_compiler.platform.torch_driver import CompileDriver
    driver = CompileDriver()
    driver.process_ops()
    assert driver.pack_into_parcel() is not None
    return driver, recorder


@pytest.mark.parametrize("channel_last", [False, True], ids=["model order", "channels last"])
@pytest.mark.parametrize("name, fn, shape, op_type", CASES, ids=[c[0] for c in CASES])
def test_the_words_compute_torchs_result(save_model, config, tl, monkeypatch, name, fn, shape, op_type, channel_last):
    if channel_last and len(shape) != 4:
        pytest.skip("a channels-last input is 4-D")
    config.CHANNEL_LAST_INPUTS = ["x"] if channel_last else []
    module = Applied(fn).eval()
    driver, recorder = compiled(save_model, module, shape, tl, monkeypatch)
    assert op_type in [op.op_type for op in driver._ops]
    x = torch.arange(float(np.prod(shape))).reshape(shape)
    expected = module(x)
    memory = memory_model.Memory()
    (placeholder,) = driver._input_ops
    memory.write(0x30000000 | placeholder.data_addr, (x.permute(0, 2, 3, 1) if channel_last else x).numpy().ravel())
    for kind, request in memory_model.in_command_order(recorder.requests, driver._ops):
        memory.run(kind, request)
    (copy,) = driver._output_ops
    out = memory.read(0x40000000 | copy.data_addr, expected.numel())
    np.testing.assert_array_equal(out, expected.numpy().ravel())


@pytest.mark.parametrize("name, fn, shape, op_type", CASES, ids=[c[0] for c in CASES])
def test_a_constant_is_computed_at_compile_time_to_torchs_values(save_model, config, tl, monkeypatch, name, fn, shape,
                                                                op_type):
    module = OfConstant(fn, shape).eval()
    expected = fn(module.c)
    driver, _ = compiled(save_model, module, list(expected.shape), tl, monkeypatch)
    # folded: it writes no command (a view of the constant that only the fold reads leaves
    # the list with the constant, nothing reading either at run time)
    folded = [op for op in driver._ops if op.op_type == op_type]
    assert all(op._is_content_prepared and not op.cmd for op in folded)
    (add,) = [op for op in driver._ops if op.op_type == "Add"]
    (constant,) = [op for op in add.input_ops if op._is_content_prepared]
    assert list(constant.shape) == list(expected.shape)
    np.testing.assert_array_equal(np.asarray(constant.value, np.float64).ravel(), expected.numpy().ravel())
