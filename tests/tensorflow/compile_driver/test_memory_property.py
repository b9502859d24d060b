"""Memory plans of random small graphs: no two tensors or scratch regions that are alive
at the same step share a DATA byte, and the buddy plan is kept exactly when its DATA
space is not larger than the normal one."""
import random

import pytest


def random_graph(fake_op, rng):
    x = fake_op("x", io_type="in", size=rng.randint(1, 4096))
    ops, made = [x], [x]
    for i in range(rng.randint(1, 12)):
        inputs = rng.sample(made, k=min(len(made), rng.randint(1, 2)))
        if rng.random() < 0.2:
            inputs.append(inputs[0])  # the same input twice
        tmp = rng.choice([0, 0, rng.randint(1, 20000)])
        o = fake_op("t%d" % i, inputs=inputs, size=rng.randint(1, 30000), tmp_size=tmp, resident=rng.random() < 0.1)
        ops.append(o)
        made.append(o)
    outputs = []
    for o in rng.sample(made[1:], k=rng.randint(1, min(3, len(made) - 1))):
        out = fake_op(o.name + "_out", inputs=[o], io_type="separate_out", size=o.size,
                      tmp_size=rng.choice([0, rng.randint(1, 100)]))
        outputs.append(out)
    return ops + outputs, outputs


def live_regions(d):
    """(first step, last step, start, end) of every DATA region the final plan holds."""
    other = [o for o in d._ops if o.io_type not in ("in", "separate_out")]
    step = {id(o): i for i, o in enumerate(other)}
    end = len(other)
    regions = []
    for o in other:
        readers = d._dependency_tracker.get_inv_dep_ops(o)
        last = end if o.is_resident or not readers or any(id(r) not in step for r in readers) \
            else max(step[id(r)] for r in readers)
        regions.append((step[id(o)], last, o.data_addr, o.data_addr + o.size, o.name))
        if o.tmp_size:
            regions.append((step[id(o)], step[id(o)], o.tmp_addr, o.tmp_addr + o.tmp_size, o.name + "/tmp"))
    for o in d._ops:
        if o.io_type == "separate_out" and o.tmp_size:  # reserved for the whole plan
            regions.append((0, end, o.tmp_addr, o.tmp_addr + o.tmp_size, o.name + "/tmp"))
    return regions


# Sizes reach the buddy planner's block sizes (a kilobyte and more), so either plan wins
# for some seeds.
@pytest.mark.parametrize("seed", range(60))
def test_live_regions_never_overlap_and_the_smaller_plan_is_kept(cd, config, driver_with, fake_op, monkeypatch, seed):
    rng = random.Random(seed)
    ops, outputs = random_graph(fake_op, rng)
    planners = []
    real = cd.MemoryPlanner

    def recorded(*args):
        planners.append(real(*args))
        return planners[-1]
    monkeypatch.setattr(cd, "MemoryPlanner", recorded)
    d = driver_with(ops, SORTED_INPUT_OPS=["x"], OUTPUT_OPS=[o.name for o in outputs])
    d._gen_tensor_dependency()
    d._remove_no_dep_ops()
    d._process_memory()

    normal, buddy = planners
    kept_buddy = d._memory_planner is buddy
    assert kept_buddy == (buddy.get_addr("DATA") <= normal.get_addr("DATA"))
    assert d._memory_planner is (buddy if kept_buddy else normal)
    if not kept_buddy:  # the operators hold the normal plan again: inside its DATA space
        assert all(o.data_addr + o.size <= normal.get_addr("DATA") for o in d._ops if o.io_type == "")

    regions = live_regions(d)
    for i, (f1, l1, s1, e1, n1) in enumerate(regions):
        assert 0 <= s1 < e1 <= d._memory_planner.get_addr("DATA"), n1
        for f2, l2, s2, e2, n2 in regions[i + 1:]:
            if f1 <= l2 and f2 <= l1:  # alive together
                assert e1 <= s2 or e2 <= s1, (seed, n1, n2)
