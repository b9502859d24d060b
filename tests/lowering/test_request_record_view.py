"""`_cmd_attrs` on every front end's operator: a live mapping over the operator's request
record. A hook's write shows at the next read and a host's write reaches the record the
next hook merges into; one view per operator while it lives, which keeps its operator
alive but is not kept alive by it; assigning a mapping replaces the entries; values keep
their host types, and objects of no type the record knows come back as the same object.
The command generator's host entries take the view as they take a dict."""
import collections.abc
import gc
import weakref

import numpy as np
import pytest

DATA, CMD, DATA_IN = 0x10000000, 0x20000000, 0x30000000


def tensorflow_add(tracker):
    """An OpsAdd of two placed [1, 4, 4, 8] tensors, its output at DATA 0x400, its command at 0x100."""
    import npu_compiler.v150.graphdef_layers as gl
    inputs = []
    for name, role, addr in (("a", "in", 0x40), ("b", "", 0x80)):
        t = gl.OpsPlaceholder(name, {}, tracker)
        t.gen_shape([1, 4, 4, 8])
        t.io_type, t.data_addr = role, addr
        inputs.append(t)
    op = gl.OpsAdd("add", {}, tracker)
    op.input_ops = inputs
    op.data_addr, op.cmd_addr = 0x400, 0x100
    assert op.gen_shape() is True
    return op


def torch_fp16_to_fp32(tracker):
    """A Fp16ToFp32 of a placed [2, 3, 4] input, its output and command at 0x40."""
    import npu_compiler.v150.torch_layers as tl
    src = tl.Placeholder("src", [], {"transpose_dim": None}, tracker)
    src.gen_shape([2, 3, 4])
    src.io_type, src.data_addr = "in", 0
    op = tl.Fp16ToFp32("f", ["src"], {}, tracker)
    op.input_ops = [src]
    op.gen_shape()
    op.data_addr, op.cmd_addr = 0x40, 0x40
    return op


FRONT_ENDS = {"tensorflow": tensorflow_add, "torch": torch_fp16_to_fp32}


@pytest.fixture(params=sorted(FRONT_ENDS))
def build(request, tracker):
    return lambda: FRONT_ENDS[request.param](tracker)


@pytest.fixture
def op(build):
    return build()


def test_one_live_view_both_ways(op):
    view = op._cmd_attrs
    assert view is op._cmd_attrs and isinstance(view, collections.abc.MutableMapping)
    assert len(view) == 0 and not view
    view["kept"] = 1
    view["cmd_addr"] = -1
    op.write_op_cmd()
    # The hook's entries show in the view held from before; a key the host wrote keeps its
    # place and takes the hook's value, one the hook does not write stays.
    assert list(view)[:2] == ["kept", "cmd_addr"] and view["kept"] == 1
    assert view["cmd_addr"] == CMD | op.cmd_addr
    assert view == dict(view) and dict(view) == op._cmd_attrs
    del view["kept"]
    assert "kept" not in op._cmd_attrs
    with pytest.raises(KeyError, match="'kept'"):
        view["kept"]
    with pytest.raises(KeyError):
        del view["kept"]
    assert view.get("kept") is None and view.get("kept", 5) == 5
    assert view.pop("cmd_addr") == CMD | op.cmd_addr and "cmd_addr" not in view
    assert view.setdefault("z", 3) == 3 and view.setdefault("z", 4) == 3
    view.update({"u": 1}, v=2)
    assert (view["u"], view["v"]) == (1, 2)
    copied = view.copy()
    assert type(copied) is dict and copied == view
    copied["w"] = 1
    assert "w" not in view


def test_the_command_generator_takes_the_view_as_it_takes_a_dict(op):
    import npu_compiler.d180.instr_gen as ig
    op.write_op_cmd()
    kind = {"OpsAdd": "ElementWise"}.get(type(op).__name__, "Fp16ToFp32")
    kinds, words = ig.gen_op_cmd(kind, op._cmd_attrs)
    assert (list(kinds), list(words)) == (list(op.cmd_type), list(op.cmd)) and len(words) > 0
    again = ig.gen_op_cmd(kind, dict(op._cmd_attrs))
    assert list(again[1]) == list(words)


def test_assigning_a_mapping_replaces_the_entries(op):
    view = op._cmd_attrs
    view["stale"] = 1
    op._cmd_attrs = {"a": 1, "b": [1, 2]}
    assert view is op._cmd_attrs and dict(view) == {"a": 1, "b": [1, 2]}
    op._cmd_attrs = op._cmd_attrs  # its own entries: kept as they are
    assert list(view.items()) == [("a", 1), ("b", [1, 2])]
    # A refused assignment leaves the entries as they were.
    with pytest.raises(TypeError, match="must be a string"):
        op._cmd_attrs = {"c": 1, 2: 3}
    with pytest.raises(TypeError, match="_cmd_attrs must be a mapping, not 'list'"):
        op._cmd_attrs = [("c", 1)]
    assert dict(view) == {"a": 1, "b": [1, 2]}
    op._cmd_attrs = {}
    assert len(view) == 0


def test_values_keep_their_host_types(op):
    array = np.arange(6, dtype=np.float32).reshape(2, 3)
    opaque = (1, "two")
    huge = 1 << 70
    values = {"none": None, "flag": True, "count": 3, "scale": 0.5, "name": "HWIO", "shape": [1, -2, 3],
              "array": array, "tuple": opaque, "huge": huge, "mixed": [0.1, 2], "nested": {"k": 1}}
    for key, value in values.items():
        op._cmd_attrs[key] = value
    read = op._cmd_attrs
    for key, value in values.items():
        assert type(read[key]) is type(value), key
    assert read["flag"] is True and read["count"] == 3 and read["shape"] == [1, -2, 3]
    # A list of integers is kept as a shape: a new list at every read, the one written apart.
    shape = [4, 5]
    read["s"] = shape
    shape.append(6)
    assert read["s"] == [4, 5] and read["s"] is not read["s"]
    # Objects the record holds as they are come back as the same objects.
    for key in ("array", "tuple", "huge", "mixed", "nested"):
        assert read[key] is values[key], key
    array[0, 0] = 7  # the host's own array, as it stands
    assert read["array"][0, 0] == 7


def test_the_view_keeps_its_operator_alive_and_makes_no_cycle(build, collector_off):
    op = build()
    alive = weakref.ref(op)
    view = op._cmd_attrs
    view["x"] = 1
    del op
    assert alive() is not None and view["x"] == 1 and alive()._cmd_attrs is view
    # The operator names its view, borrowed: once the view goes, so does the operator, by
    # reference counting alone.
    del view
    assert alive() is None
    # An operator whose view went shows its record through a new one.
    op = build()
    op._cmd_attrs["x"] = 2
    assert op._cmd_attrs["x"] == 2
    alive = weakref.ref(op)
    del op
    assert alive() is None


def test_the_collector_frees_an_operator_whose_request_refers_back_to_it(build):
    """An object held as it is in the record (a list naming the operator, a view of another
    operator's record) is shown to the host's cycle collector; its clear breaks the cycle."""
    op = build()
    alive = weakref.ref(op)
    op._cmd_attrs["me"] = [op]
    del op
    gc.collect()
    assert alive() is None


def test_the_collector_frees_two_operators_whose_records_hold_each_others_views(tracker):
    first, second = tensorflow_add(tracker), torch_fp16_to_fp32(tracker)
    gone = [weakref.ref(first), weakref.ref(second)]
    first._cmd_attrs["other"] = second._cmd_attrs
    second._cmd_attrs["other"] = first._cmd_attrs
    assert first._cmd_attrs["other"]["other"] is first._cmd_attrs
    del first, second
    gc.collect()
    assert [ref() for ref in gone] == [None, None]
