import pytest

import npu_compiler.v122.memory_planner as mp

ALL_SPACES = ["DATA", "CMD", "DATA_IN", "DATA_OUT", "CACHE", "WEIGHT", "WEIGHT_CACHE", "MCU", "TMP"]


@pytest.mark.parametrize("space", ALL_SPACES)
def test_new_planner_reports_zero(space):
    assert mp.MemoryPlanner("NORMAL").get_addr(space) == 0


# space, two requests of 10 bytes -> offsets and used size
@pytest.mark.parametrize("space, offsets, used", [
    ("DATA_IN", [0, 10], 20),
    ("DATA_OUT", [0, 10], 20),
    ("WEIGHT_CACHE", [0, 10], 20),
    ("TMP", [0, 10], 20),
    ("WEIGHT", [0, 12], 24),
    ("DATA", [0, 12], 24),
])
def test_running_offsets(space, offsets, used):
    planner = mp.MemoryPlanner("NORMAL")
    got = [planner.alloc_data_mem(i, space, 10, 1, False) for i in (1, 2)]
    assert got == offsets and planner.get_addr(space) == used


def test_cache_is_one_shared_region():
    planner = mp.MemoryPlanner("NORMAL")
    assert planner.alloc_data_mem(1, "CACHE", 100, 1, True) == 0
    assert planner.alloc_data_mem(2, "CACHE", 50, 1, True) == 0
    assert planner.get_addr("CACHE") == 100


def test_data_is_aligned_scratch_is_not():
    planner = mp.MemoryPlanner("NORMAL")
    planner.alloc_data_mem(1, "DATA", 10, 1, False)
    planner.alloc_tmp_mem(10)
    assert [z.size for z in planner._tensor_mm._used_memory] == [12, 10]
    assert planner._tensor_mm._used_memory[1].id == -1


@pytest.mark.parametrize("call", [
    lambda p: p.alloc_data_mem(1, "CMD", 4, 1, False),
    lambda p: p.alloc_data_mem(1, "data", 4, 1, False),
    lambda p: p.get_addr("WEIGHTS"),
    lambda p: p.free_data_mem(1, "CACHE"),
    lambda p: p.free_data_mem(1, "CMD"),
])
def test_unsupported_address_types(call):
    with pytest.raises(AssertionError, match=r'^\[BUG\] Unsupported address type "(CMD|data|WEIGHTS|CACHE)"$'):
        call(mp.MemoryPlanner("NORMAL"))


@pytest.mark.parametrize("space", ["WEIGHT", "WEIGHT_CACHE", "DATA_IN", "DATA_OUT", "MCU", "TMP"])
def test_free_in_running_spaces_does_nothing(space):
    planner = mp.MemoryPlanner("NORMAL")
    planner.alloc_data_mem(1, space, 8, 1, False)
    planner.free_data_mem(1, space)
    assert planner.get_addr(space) == 8


def test_data_release_and_unknown_id():
    planner = mp.MemoryPlanner("NORMAL")
    planner.alloc_data_mem(1, "DATA", 8, 1, False)
    planner.alloc_data_mem(2, "DATA", 8, 1, False)
    planner.free_data_mem(1, "DATA")
    assert planner.alloc_data_mem(3, "DATA", 8, 1, False) == 0
    with pytest.raises(AssertionError, match=r"^\[BUG\] ts id 9 not in used memory list$"):
        planner.free_data_mem(9, "DATA")


def test_free_tmp_mem_without_scratch_does_nothing():
    planner = mp.MemoryPlanner("NORMAL")
    planner.free_tmp_mem()
    assert planner.alloc_tmp_mem(16) == 0
    planner.free_tmp_mem()
    assert planner._tensor_mm._used_memory == []


def test_commands_and_mcu_structures():
    planner = mp.MemoryPlanner("NORMAL")
    assert planner.alloc_cmd_mem(12) is None and planner.get_addr("CMD") == 12
    assert [planner.alloc_mcu_struct_mem(16), planner.alloc_mcu_struct_mem(16)] == [0, 16]
    assert planner.get_addr("MCU") == 32
    assert mp.get_relative_addr("MCU", 16) == mp.BASE_MCU_ADDR | 16


@pytest.mark.parametrize("arith", ["normal", "Buddy", "", None])
def test_unknown_arith(arith):
    with pytest.raises(AssertionError, match=r"^MemoryPlanner arith %s error$" % arith):
        mp.MemoryPlanner(arith)


def test_allocator_kinds():
    assert type(mp.MemoryPlanner("NORMAL", [64, 128])._tensor_mm) is mp.NormalMemoryManager
    buddy = mp.MemoryPlanner("BUDDY")._tensor_mm
    assert isinstance(buddy, mp.BuddyMemoryManager) and buddy._buddy_list == [1024]
    assert mp.MemoryPlanner("BUDDY", [5000])._tensor_mm._buddy_list == [5000, 5000]


def test_buddy_planner_from_empty_list_refuses_what_it_cannot_place():
    planner = mp.MemoryPlanner("BUDDY")
    assert planner.alloc_data_mem(1, "DATA", 1000, 1, False) == 0
    with pytest.raises(AssertionError, match=r"^\[ERROR\] buddy memory has no block for a request of 2000 bytes"):
        planner.alloc_data_mem(2, "DATA", 2000, 1, False)
    with pytest.raises(AssertionError, match=r"^\[ERROR\] .* 1100 bytes"):
        planner.alloc_tmp_mem(1100)
    assert planner.get_addr("DATA") == 1000
    assert planner.alloc_data_mem(3, "DATA", 5000, 1, True) == 1000  # resident requests keep their size


def test_allocated_memory_info_is_the_allocators_own_sorted_list():
    planner = mp.MemoryPlanner("NORMAL")
    for ts_id, size in ((1, 300), (2, 20), (3, 100)):
        planner.alloc_data_mem(ts_id, "DATA", size, 1, False)
    info = planner.get_tensor_allocated_memory_info()
    assert info == [20, 100, 300] and planner.get_tensor_allocated_memory_info() is info
    planner.alloc_data_mem(4, "DATA", 4, 1, False)
    assert info == [20, 100, 300, 4]
    planner.clean()
    fresh = planner.get_tensor_allocated_memory_info()
    assert fresh == [] and fresh is not info and info == [20, 100, 300, 4]
    assert mp.MemoryPlanner("BUDDY", [5000]).get_tensor_allocated_memory_info() == []


def test_clean_resets_counters_and_keeps_the_kind():
    planner = mp.MemoryPlanner("BUDDY", [5000])
    for space in ("DATA_IN", "WEIGHT", "CACHE", "DATA", "MCU"):
        planner.alloc_data_mem(1, space, 40, 1, False)
    planner.alloc_cmd_mem(8)
    mm = planner._tensor_mm
    planner.clean()
    assert all(planner.get_addr(space) == 0 for space in ALL_SPACES)
    assert planner._tensor_mm is mm and mm._buddy_list == [5000, 5000]


def test_default_size_list_is_shared_and_never_changed():
    mp.MemoryPlanner("BUDDY")._tensor_mm.malloc(1, 10, 1, False)
    assert mp.MemoryPlanner("BUDDY")._tensor_mm._buddy_list == [1024]


class Op:
    """The operator fields the planning protocol reads and writes."""

    def __init__(self, uid, size, io_type="", tmp_size=0, is_resident=False):
        self.uid, self.size, self.io_type, self.tmp_size, self.is_resident = uid, size, io_type, tmp_size, is_resident
        self.data_addr = self.tmp_addr = -1
        self.deps, self.readers = [], []


def chain(sizes, tmp=0):
    """An input, then operators each reading the previous one and the input."""
    ops = [Op(0, 64, "in")] + [Op(i + 1, s, tmp_size=tmp) for i, s in enumerate(sizes)]
    for prev, op in zip(ops, ops[1:]):
        op.deps = [prev] if prev is ops[0] else [prev, ops[0]]
    for op in ops:
        for dep in op.deps:
            dep.readers.append(op)
    return ops


def plan(ops, planner):
    fixed = [op for op in ops if op.io_type == "in"]
    for op in fixed:
        op.data_addr = planner.alloc_data_mem(op.uid, mp.get_addr_type(op.io_type), op.size, len(op.readers),
                                              op.is_resident)
    for op in ops:
        if op in fixed:
            continue
        op.data_addr = planner.alloc_data_mem(op.uid, "DATA", op.size, len(op.readers) or 1, op.is_resident)
        if op.tmp_size > 0:
            op.tmp_addr = planner.alloc_tmp_mem(op.tmp_size)
        for dep in op.deps:
            planner.free_data_mem(dep.uid, mp.get_addr_type(dep.io_type))
        planner.free_tmp_mem()


def trial(ops):
    """Plans on a normal planner, then a buddy one from its sizes; keeps the buddy plan unless it is larger."""
    normal = mp.MemoryPlanner("NORMAL")
    plan(ops, normal)
    sizes, normal_size = normal.get_tensor_allocated_memory_info(), normal.get_addr("DATA")
    buddy = mp.MemoryPlanner("BUDDY", sizes)
    plan(ops, buddy)
    if buddy.get_addr("DATA") > normal_size:
        normal.clean()
        plan(ops, normal)
        return normal
    return buddy


def test_planning_protocol_reuses_released_tensors():
    ops = chain([100, 100, 100, 100])
    planner = mp.MemoryPlanner("NORMAL")
    plan(ops, planner)
    assert ops[0].data_addr == 0 and planner.get_addr("DATA_IN") == 64
    assert [op.data_addr for op in ops[1:]] == [0, 100, 0, 100]
    assert planner.get_addr("DATA") == 200
    assert planner.get_tensor_allocated_memory_info() == [100, 100, 100, 100]


def test_trial_equal_sizes_keep_the_buddy_plan():
    ops = chain([100, 100, 100])
    kept = trial(ops)
    assert isinstance(kept._tensor_mm, mp.BuddyMemoryManager)


def test_trial_larger_buddy_plan_falls_back_to_normal():
    ops = chain([3000, 1100, 1100])  # the buddy plan lifts 1100 to a 3000 block
    kept = trial(ops)
    assert isinstance(kept._tensor_mm, mp.NormalMemoryManager)
    assert kept.get_addr("DATA") == 4100 and [op.data_addr for op in ops[1:]] == [0, 3000, 0]
