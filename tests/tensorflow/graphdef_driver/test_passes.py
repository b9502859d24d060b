"""The driver's passes as its methods run them: feeding shapes, memory placement through
the planner (the compiler's own and a host object), pruning in place, lookups by name."""
import pytest

from npu_compiler.v120.reference_tracker import ReferenceTracker
from npu_compiler.v150.graphdef_layers import OpsBase


class FakeOp(OpsBase):
    """An operator of the model (a host subclass of its base) with the members the placement
    and lookup passes read; an alias is registered with its `target` before its mode is set."""

    def __init__(self, name, ref_mode=None, uid=0, size=0, tmp_size=0, is_resident=False, io_type="", input_ops=(),
                 target=None):
        super().__init__(name, {}, ReferenceTracker())
        self._uid, self.size, self.tmp_size, self._is_resident, self.io_type = uid, size, tmp_size, is_resident, io_type
        self.input_ops = list(input_ops)
        if target is not None:
            self._reference_tracker.add_op(self, target)
        if ref_mode is not None:
            self.ref_mode = ref_mode


@pytest.fixture
def ref_mode():
    from npu_compiler.v120.reference_tracker import RefMode
    return RefMode


def owner(ref_mode, name, **fields):
    return FakeOp(name, ref_mode=ref_mode.NoRef, uid=fields.pop("uid", 0), size=fields.pop("size", 0), tmp_size=0,
                  is_resident=False, **fields)


def open_batch(tf):
    x = tf.placeholder(tf.float32, [None, 4], name="input")
    tf.identity(x, name="output")


@pytest.mark.parametrize("input_data, shape", [
    ({}, [1, 4]),                   # nothing fed: the configured shape
    ({"input": [3, 4]}, [3, 4]),    # fed by the entry: that shape
    ({"other": [3, 4]}, [1, 4]),    # fed under another name: the configured shape
])
def test_placeholder_shape_fed_by_the_entry(driver_module, write_graph, compile_settings, input_data, shape):
    compile_settings(write_graph(open_batch), {"input": [1, 4]}, ["output"])
    driver = driver_module.CompileDriver()
    driver.process_ops(input_data)
    placeholder = driver._ops[0]
    assert placeholder.type == "Placeholder" and list(placeholder.shape) == shape
    assert driver.pack_into_parcel().head["data_in_len"] == shape[0] * 4 * 2  # fp16 elements


class RecordingPlanner:
    """A host planner: records what the driver asks of it."""

    def __init__(self):
        self.calls, self.next = [], 0

    def alloc_data_mem(self, op_id, addr_type, alloc_size, dep_cnt, is_resident):
        self.calls.append((op_id, addr_type, alloc_size, dep_cnt, is_resident))
        self.next += 100
        return self.next

    def alloc_tmp_mem(self, size):
        self.calls.append(("tmp", size))
        return 7


ROLES = [("in", "DATA_IN"), ("separate_out", "DATA_OUT"), ("const", "WEIGHT"), ("const_cache", "WEIGHT_CACHE"),
         ("out", "DATA"), ("", "DATA")]


def test_static_placement_by_role(driver_module, ref_mode):
    from npu_compiler.v120.memory_planner import MemoryPlanner
    driver = driver_module.CompileDriver()
    ops = [owner(ref_mode, "op%d" % i, uid=i, size=6, io_type=role) for i, (role, _) in enumerate(ROLES)]
    ops[-1].tmp_size = 10
    planner = MemoryPlanner("NORMAL")
    driver._process_ops_static_data_memory(ops, planner)
    # every space but DATA is a running offset; WEIGHT rounds to 4 bytes; DATA holds two
    # tensors (rounded to 8 bytes each) and then the scratch block
    assert [planner.get_addr(space) for space in ("DATA_IN", "DATA_OUT", "WEIGHT")] == [6, 6, 8]
    assert planner._weight_cache_offs == 6
    assert [op.data_addr for op in ops] == [0, 0, 0, 0, 0, 8] and ops[-1].tmp_addr == 16

    recording = RecordingPlanner()
    host_ops = [owner(ref_mode, "op%d" % i, uid=i, size=6, io_type=role) for i, (role, _) in enumerate(ROLES)]
    driver._process_ops_static_data_memory(host_ops, recording)
    assert [call[1] for call in recording.calls] == [space for _, space in ROLES]
    assert recording.calls[-1] == (5, "DATA", 6, 0, False) and [op.data_addr for op in host_ops] == [100, 200, 300,
                                                                                                      400, 500, 600]


def test_objects_that_are_no_operators_are_refused_where_they_enter(driver_module):
    from npu_compiler.v120.memory_planner import MemoryPlanner

    class StandIn:  # every member a pass reads, but no operator of the model
        name, io_type, uid, size, tmp_size, is_resident = "x", "", 0, 2, 0, False
    with pytest.raises(TypeError, match="an operator is expected, not 'StandIn'"):
        driver_module.CompileDriver()._process_ops_static_data_memory([StandIn()], MemoryPlanner("NORMAL"))


def test_dynamic_placement_reuses_what_was_read(driver_module, ref_mode):
    """a -> b -> c: once b is placed, a's block is free for c."""
    driver = driver_module.CompileDriver()
    a, b, c = (owner(ref_mode, n, uid=i, size=64) for i, n in enumerate("abc"))
    for op, inp in ((b, a), (c, b)):
        driver._dependency_tracker.add_op(op, inp)
    planner = driver._memory_planner
    driver._process_ops_dynamic_data_memory([a, b, c], planner)
    assert (a.data_addr, b.data_addr, c.data_addr) == (0, 64, 0)
    assert planner.get_addr("DATA") == 128


def pruned_once(driver_module, ref_mode):
    """A driver whose list [read, unread, alias, out] was pruned once (out reads read; alias
    aliases read): the driver, the list and the four operators."""
    driver = driver_module.CompileDriver()
    read, unread, out = owner(ref_mode, "read"), owner(ref_mode, "unread"), owner(ref_mode, "out", io_type="separate_out")
    alias = FakeOp("alias", ref_mode=ref_mode.ShapeValueRef, io_type="", target=read)
    driver._dependency_tracker.add_op(out, read)
    ops = [read, unread, alias, out]
    driver._ops = ops
    driver._remove_no_dep_ops()
    return driver, ops, (read, unread, alias, out)


def test_pruning_keeps_the_list_object(driver_module, ref_mode):
    driver, ops, (read, _, alias, out) = pruned_once(driver_module, ref_mode)
    assert driver._ops is ops and ops == [read, alias, out]


def test_each_pass_takes_the_list_as_the_host_left_it(driver_module, ref_mode):
    """The host edits the operator list between passes, in place or by a new list of the same
    length: the next pass runs on the edited list, not on the order the last pass left."""
    driver, ops, (read, _, alias, out) = pruned_once(driver_module, ref_mode)
    ops[:] = [out, alias, read, owner(ref_mode, "late")]
    driver._remove_no_dep_ops()
    assert ops == [out, alias, read]
    other = [alias, read, out]
    driver._ops = other
    driver._remove_no_dep_ops()
    assert other == [alias, read, out]


@pytest.mark.parametrize("method, names, message", [
    ("_get_input_ops", {"sorted_input_name": ["a", "gone"]}, r"^\[ERROR\] no input operator named gone$"),
    ("_get_output_ops", {"OUTPUT_OPS": ["b", "gone"]}, r"^\[ERROR\] no output copy operator named gone$"),
])
def test_lookups_name_what_is_missing(driver_module, ref_mode, config, method, names, message):
    driver = driver_module.CompileDriver()
    driver.sorted_input_name = names.get("sorted_input_name", [])
    config.OUTPUT_OPS = names.get("OUTPUT_OPS", [])
    driver._ops = [owner(ref_mode, "a", io_type="in"), owner(ref_mode, "b", io_type="separate_out")]
    with pytest.raises(IndexError, match=message):
        getattr(driver, method)(driver._ops)


def test_lookups_follow_the_configured_order(driver_module, ref_mode, config):
    driver = driver_module.CompileDriver()
    ins = [owner(ref_mode, n, io_type="in") for n in ("x", "y")]
    outs = [owner(ref_mode, n, io_type="separate_out") for n in ("p", "q")]
    driver._ops = ins + outs + [FakeOp("x", ref_mode=ref_mode.ValueRef, io_type="in", target=ins[0])]  # an alias is no input
    driver.sorted_input_name = ["y", "x"]
    config.OUTPUT_OPS = ["q", "p"]
    assert driver._get_input_ops(driver._ops) == ins[::-1]
    assert driver._get_output_ops(driver._ops) == outs[::-1]


class RecordingTracker:
    """A host dependency tracker: records what the driver asks of it."""

    def __init__(self):
        self.calls = []

    def add_op(self, op, dep_op):
        self.calls.append(("add", op.name, dep_op.name))

    def merge_op(self, dst_op, src_op):
        self.calls.append(("merge", dst_op.name, src_op.name))


@pytest.mark.parametrize("own_tracker", [True, False])
def test_dependencies_of_inputs_and_aliases(driver_module, ref_mode, own_tracker):
    """a -> alias -> b: b depends on the alias, which is folded into a."""
    driver = driver_module.CompileDriver()
    a = owner(ref_mode, "a")
    alias = FakeOp("alias", ref_mode=ref_mode.ShapeValueRef, input_ops=[a])
    b = owner(ref_mode, "b", input_ops=[alias])
    a.input_ops = []
    driver._reference_tracker.add_op(alias, a)
    driver._ops = [a, alias, b]
    if not own_tracker:
        driver._dependency_tracker = RecordingTracker()
    driver._gen_tensor_dependency()
    tracker = driver._dependency_tracker
    if own_tracker:
        assert tracker.get_dep_ops(b) == [a] and tracker.get_inv_dep_ops(a) == [b]
        assert tracker.get_inv_dep_ops(alias) == []
    else:
        assert tracker.calls == [("add", "alias", "a"), ("add", "b", "alias"), ("merge", "a", "alias")]
