"""Plans 100, 1,000, 10,000 and 100,000 tensors with random lifetimes through each
allocator of the memory planner, as a compile does: first the normal (exact-size)
allocator, then the buddy allocator with the sizes the normal run recorded.

Prints, per size and allocator, the planning time and the DATA size over its lower
bound: the largest sum of (4-byte aligned) tensor sizes live at one step. No allocator
can use less; 1.000 is a perfect packing.

    python bench/memory_planner_bench.py [seed] [count ...]
"""
import random
import sys
import time

import npu_compiler.v122.memory_planner as mp


def random_program(count, seed):
    """Steps of (tensor id, size, readers, ids whose reader is done after this step)."""
    rng = random.Random(seed)
    releases = [[] for _ in range(count + 64)]
    program = []
    for step in range(count):
        readers = rng.choice([1, 1, 1, 2, 2, 3])
        for _ in range(readers):
            releases[step + rng.choice([1, 1, 2, 3, 5, 8, 13, 30, 60])].append(step)
        size = int(rng.lognormvariate(9.0, 1.6)) + 1  # a few bytes to a few MiB, median ~8 KiB
        program.append((step, size, readers, releases[step]))
    return program, releases[count:]


def lower_bound(program, tail):
    """The largest sum of aligned sizes held at one step (a tensor is held while it is placed)."""
    held, peak, remaining, size_of = 0, 0, {}, {}
    for op_id, size, readers, released in program:
        aligned = (size + 3) // 4 * 4
        size_of[op_id], remaining[op_id] = aligned, readers
        held += aligned
        peak = max(peak, held)
        for dep in released:
            remaining[dep] -= 1
            if remaining[dep] == 0:
                held -= size_of[dep]
    return peak


def plan(program, tail, planner):
    for op_id, size, readers, released in program:
        planner.alloc_data_mem(op_id, "DATA", size, readers, False)
        for dep in released:
            planner.free_data_mem(dep, "DATA")
        planner.free_tmp_mem()
    for released in tail:
        for dep in released:
            planner.free_data_mem(dep, "DATA")
    return planner.get_addr("DATA")


def timed(program, tail, planner):
    start = time.perf_counter()
    size = plan(program, tail, planner)
    return size, time.perf_counter() - start


def run(count, seed):
    program, tail = random_program(count, seed)
    bound = lower_bound(program, tail)
    normal = mp.MemoryPlanner("NORMAL")
    normal_size, normal_time = timed(program, tail, normal)
    sizes = normal.get_tensor_allocated_memory_info()
    buddy_size, buddy_time = timed(program, tail, mp.MemoryPlanner("BUDDY", sizes))
    blocks = len(mp.BuddyMemoryManager(sizes)._buddy_list)
    for name, size, seconds in (("NORMAL", normal_size, normal_time), ("BUDDY", buddy_size, buddy_time)):
        print("%9d %-8s %10.1f ms %14d %14d %8.3f%s" % (
            count, name, seconds * 1e3, size, bound, size / bound,
            "   (%d blocks)" % blocks if name == "BUDDY" else ""))


def main():
    seed = int(sys.argv[1]) if len(sys.argv) > 1 else 2024
    counts = [int(c) for c in sys.argv[2:]] or [100, 1000, 10000, 100000]
    print("seed %d; DATA / bound: the planned DATA size over the live-bytes lower bound" % seed)
    print("%9s %-8s %13s %14s %14s %8s" % ("tensors", "arith", "plan time", "DATA bytes", "lower bound", "/ bound"))
    for count in counts:
        run(count, seed)


if __name__ == "__main__":
    main()
