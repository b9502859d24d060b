"""Random tensor lists with random lifetimes, planned through both allocators.

After every step: live zones are pairwise disjoint and, with the free zones,
tile the space exactly; a tensor whose last reader is done no longer holds
memory; the peak never exceeds the sum of the sizes handed out.
"""
import random

import pytest

import npu_compiler.v122.memory_planner as mp


def random_program(seed, n):
    """Steps of (op id, size, readers, resident, scratch size, ids released after placing)."""
    rng = random.Random(seed)
    releases = {step: [] for step in range(n + 8)}
    program = []
    for step in range(n):
        readers = rng.choice([1, 1, 1, 2, 3])
        resident = rng.random() < 0.05
        for _ in range(readers):
            releases[step + rng.randint(1, 6)].append(step)
        size = rng.choice([rng.randint(1, 64), rng.randint(64, 4096), rng.randint(4096, 50000)])
        scratch = rng.randint(1, 3000) if rng.random() < 0.2 else 0
        program.append((step, size, readers, resident, scratch, releases[step]))
    tail = [releases[s] for s in range(n, n + 8)]
    return program, tail


def check_space(mm):
    used, free = mm._used_memory, mm._free_memory
    spans = sorted((z.saddr, z.eaddr) for z in used + free)
    position = 0
    for start, end in spans:
        assert start == position, "zones overlap or leave a gap"
        position = end
    assert position == mm._total_size
    assert all(z.eaddr == z.saddr + z.size for z in used + free)
    assert all(f.eaddr != mm._total_size for f in free)
    assert mm._total_size <= mm.get_total_size()


def run(program, tail, planner):
    mm = planner._tensor_mm
    handed_out = 0
    live = {}
    for op_id, size, readers, resident, scratch, released in program:
        planner.alloc_data_mem(op_id, "DATA", size, readers, resident)
        zone = mm._get_memory_by_id(op_id)
        live[op_id] = zone
        handed_out += zone.size
        if scratch:
            planner.alloc_tmp_mem(scratch)
            handed_out += mm._get_memory_by_id(-1).size
        check_space(mm)
        assert mm.get_total_size() <= handed_out
        for dep in released:
            planner.free_data_mem(dep, "DATA")
            if live[dep].dep_cnt == 0 and not live[dep].is_resident:
                assert all(z is not live[dep] for z in mm._used_memory), "a finished tensor still holds memory"
        planner.free_tmp_mem()
        check_space(mm)
    for released in tail:
        for dep in released:
            planner.free_data_mem(dep, "DATA")
    check_space(mm)
    assert all(z.is_resident for z in mm._used_memory), "every non-resident tensor was released"
    return handed_out


@pytest.mark.parametrize("seed", range(12))
def test_random_lifetimes_normal_then_buddy(seed):
    program, tail = random_program(seed, 300)
    normal = mp.MemoryPlanner("NORMAL")
    run(program, tail, normal)
    buddy = mp.MemoryPlanner("BUDDY", normal.get_tensor_allocated_memory_info())
    run(program, tail, buddy)


@pytest.mark.parametrize("seed", range(4))
def test_without_residents_everything_returns(seed):
    program, tail = random_program(100 + seed, 200)
    program = [(i, s, r, False, t, rel) for i, s, r, _, t, rel in program]
    planner = mp.MemoryPlanner("NORMAL")
    run(program, tail, planner)
    mm = planner._tensor_mm
    assert mm._used_memory == [] and mm._free_memory == [] and mm._total_size == 0
