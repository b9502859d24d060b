"""Whole compiles through the driver's entries: the commands move the data as torch
computes it (run on a model of the address spaces), and a channel-last input takes its
layout permute."""
import importlib.util
import pathlib

import numpy as np
import pytest
import torch

MODEL_PATH = pathlib.Path(__file__).parents[2] / "tensorflow" / "graphdef_layers" / "memory_model.py"
_spec = importlib.util.spec_from_file_location("torch_driver_memory_model", MODEL_PATH)
memory_model = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(memory_model)

SHAPE = [1, 16, 8, 8]


class ChannelsLast(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.dropout = torch.nn.Dropout(0.1)

    def forward(self, x):
        return self.dropout(x.detach()).permute(0, 2, 3, 1).contiguous()


def run_commands(driver, recorder, data):
    """The model's recorded requests and the data moves of its words run on the memory model
    with `data` as its input."""
    memory = memory_model.Memory()
    (placeholder,) = driver._input_ops
    memory.write(0x30000000 | placeholder.data_addr, data)
    for kind, request in memory_model.in_command_order(recorder.requests, driver._ops):
        memory.run(kind, request)
    (copy,) = driver._output_ops
    return memory.read(0x40000000 | copy.data_addr, data.size)


@pytest.mark.parametrize("channel_last", [False, True])
def test_commands_compute_what_torch_computes(save_model, config, tl, monkeypatch, channel_last):
    module = ChannelsLast().eval()
    save_model(module, torch.randn(*SHAPE), inputs={"x": SHAPE})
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


def test_channel_last_input_gets_a_permute_before_its_output_copy(save_model, config):
    save_model(torch.nn.Dropout(0.2).eval(), torch.randn(*SHAPE), inputs={"x": SHAPE})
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


