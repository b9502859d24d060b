"""Slicing, selecting, joining and splitting compiled whole: each model of the table traced,
compiled by the driver, its Copy words run on the model of the address spaces with the
model's inputs, every output read back where its copy writes it and compared with torch's."""
import importlib.util
import pathlib

import numpy as np
import pytest
import torch

MODEL_PATH = pathlib.Path(__file__).parents[2] / "tensorflow" / "graphdef_layers" / "memory_model.py"
_spec = importlib.util.spec_from_file_location("slice_join_split_memory_model", MODEL_PATH)
memory_model = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(memory_model)

DATA_IN, DATA_OUT = 0x30000000, 0x40000000


class Model(torch.nn.Module):
    def __init__(self, body):
        super().__init__()
        self.body = body

    def forward(self, *xs):
        return self.body(*xs)


def swap_halves(x):
    a, b = torch.split(x, [2, 2], dim=1)
    return torch.cat([b, a], dim=1)


CASES = {  # name: (forward, input shapes, the types that compute)
    "slice as a view": (lambda x: x[:, 1:3], [[1, 3, 8, 8]], {"FusedSlice"}),
    "slice of two cuts through scratch": (lambda x: x[:, 2:6, 1:5], [[1, 8, 6, 4]], {"FusedSlice"}),
    "slice counted from the end": (lambda x: x[:, -3:], [[4, 10]], {"FusedSlice"}),
    "slice past the end": (lambda x: x[:, 1:100, 1:2], [[2, 5, 3]], {"FusedSlice"}),
    "select copied": (lambda x: x.select(1, 2), [[2, 3, 4]], {"Select"}),
    "select as a view": (lambda x: x[0], [[2, 3, 4]], {"Select"}),
    "select from the end": (lambda x: x[:, :, -1], [[1, 8, 6, 16]], {"Select"}),
    "cat of channels": (lambda x, y: torch.cat([x, y], dim=1), [[1, 8, 4, 4], [1, 16, 4, 4]], {"Concat"}),
    "cat of the last dimension": (lambda x, y: torch.cat([x, y], dim=-1), [[2, 3], [2, 5]], {"Concat"}),
    "cat of slices": (lambda x: torch.cat([x[:, :2], x[:, 3:]], dim=1), [[2, 6, 3]], {"Concat", "FusedSlice"}),
    "split by chunks": (lambda x: torch.split(x, 2, dim=1), [[1, 5, 4]], {"Split"}),
    "split with sizes on the last axis": (lambda x: torch.split(x, [1, 3], dim=2), [[2, 3, 4]], {"Split"}),
    "split joined back swapped": (swap_halves, [[1, 4, 3, 3]], {"Split", "Concat"}),
    "one piece read": (lambda x: torch.split(x, [1, 3], dim=1)[1], [[2, 4, 5]], {"Split"}),
}


def compile_and_run(save_model, config, body, shapes):
    inputs = [torch.arange(float(np.prod(s))).reshape(s) + 1000 * k for k, s in enumerate(shapes)]
    model = Model(body).eval()
    save_model(model, *inputs, inputs={"x%d" % k: s for k, s in enumerate(shapes)})
    from npu_compiler.platform.torch_driver import CompileDriver
    driver = CompileDriver()
    driver.process_ops()
    driver.pack_into_parcel()
    memory = memory_model.Memory()
    for placeholder, x in zip(driver._input_ops, inputs):
        memory.write(DATA_IN | placeholder.data_addr, x.numpy().ravel())
    for op in driver._ops:
        if op.op_type == "Const":
            memory.write(memory_model.relative(op), np.asarray(op.value))
    for kind, request in memory_model.in_command_order([], driver._ops):
        memory.run(kind, request)
    expected = model(*inputs)
    expected = list(expected) if isinstance(expected, tuple) else [expected]
    got = [memory.read(DATA_OUT | copy.data_addr, e.numel()) for copy, e in zip(driver._output_ops, expected)]
    return driver, got, [e.numpy().ravel() for e in expected]


@pytest.mark.parametrize("name", list(CASES))
def test_copies_give_torchs_result(save_model, config, name):
    body, shapes, types = CASES[name]
    driver, got, expected = compile_and_run(save_model, config, body, shapes)
    assert len(got) == len(expected) == len(driver._output_ops)
    for g, e in zip(got, expected):
        np.testing.assert_array_equal(g, e)
    assert types <= {op.op_type for op in driver._ops}


def test_a_view_writes_nothing_and_a_cut_chain_takes_scratch(save_model, config):
    driver, _, _ = compile_and_run(save_model, config, CASES["slice as a view"][0], CASES["slice as a view"][1])
    (fused,) = [op for op in driver._ops if op.op_type == "FusedSlice"]
    assert fused.ref_mode.name == "OptiValueRef" and fused.ref_addr_offset == 128 and list(fused.cmd) == []
    driver, _, _ = compile_and_run(save_model, config, *CASES["slice of two cuts through scratch"][:2])
    (fused,) = [op for op in driver._ops if op.op_type == "FusedSlice"]
    assert fused.shape == [1, 4, 4, 4] and fused._axis == [1, 2] and fused.tmp_size == 192
    assert fused.attrs["start"] == [0, 2, 1, 0] and fused.attrs["end"] == [1, 6, 5, 4]


def test_the_driver_places_one_sub_split_per_piece_read(save_model, config):
    driver, _, _ = compile_and_run(save_model, config, *CASES["one piece read"][:2])
    names = [op.name for op in driver._ops]
    (split,) = [op for op in driver._ops if op.op_type == "Split"]
    (sub,) = [op for op in driver._ops if op.op_type == "SubSplit"]
    assert names.index(sub.name) == names.index(split.name) + 1
    assert sub.name == split.attrs["output_tensor_names"][1] == split.name + "_output_1_split"
    assert sub.attrs["sub_index"] == 1 and sub.input_ops == [split] and sub.shape == [2, 3, 5]
    assert sub.ref_mode.name == "ValueRef" and sub.ref_addr_offset == 2 * 1 * 5 * 2

