"""The group planners: the factory, the simple planner, the device-following planner."""
import pytest


@pytest.fixture
def gp():
    import npu_compiler.d100.group_planner as module
    return module


@pytest.fixture
def graph():
    """graph(("a", "npu", []), ("b", "cpu", ["a"]), ...): operators linked both ways."""
    import npu_compiler.d100.ops as ops

    def build(*rows):
        made = {}
        for name, device, inputs in rows:
            op = ops.OpsBase(name, {})
            op._device = device
            for i in inputs:
                op.input_ops.append(made[i])
                made[i].output_ops.append(op)
            made[name] = op
        return [made[r[0]] for r in rows]
    return build


def members(planner):
    return [[op.name for op in g.ops] for g in planner.groups]


def test_factory(gp):
    assert type(gp.GroupPlannerFactory.get_group_planner()) is gp.GroupPlannerSimple
    assert type(gp.GroupPlannerFactory.get_group_planner(arith="dev")) is gp.GroupPlannerByDev
    assert gp.GroupPlannerFactory.get_group_planner("dev") is not gp.GroupPlannerFactory.get_group_planner("dev")
    for name in ("Dev", "", None):
        assert gp.GroupPlannerFactory.get_group_planner(name) is None


def test_simple_planner_takes_everything_into_one_group(gp, graph):
    planner = gp.GroupPlannerSimple()
    seen = planner.groups
    planner.assign_ops_to_group([])
    assert len(seen) == 1 and seen[0].ops == []
    ops = graph(("a", "cpu", []), ("b", "npu", ["a"]), ("c", "ignore", []))
    planner.assign_ops_to_group(ops[:2])
    planner.assign_ops_to_group(ops[2:])
    planner.simplify_groups()
    assert members(planner) == [["a", "b", "c"]]
    assert {op.group_id for op in ops} == {seen[0].index}
    assert seen[0].device == "ignore"
    base = gp.GroupPlanner()
    base.assign_ops_to_group(ops)
    assert base.groups == []


@pytest.mark.parametrize("rows, expected", [
    ([("a", "npu", []), ("b", "npu", ["a"]), ("c", "npu", ["b"])], [["a", "b", "c"]]),
    ([("a", "npu", []), ("b", "cpu", ["a"])], [["a"], ["b"]]),
    ([("a", "npu", []), ("b", "npu", ["a"]), ("c", "npu", ["a"])], [["a"], ["b"], ["c"]]),
    ([("s", "skip", []), ("i", "ignore", ["s"]), ("n", "npu", ["i"])], [["s", "i", "n"]]),
    ([("a", "npu", []), ("s", "skip", ["a"]), ("b", "npu", ["s"])], [["a"], ["s", "b"]]),
    ([("a", "cpu_npu", []), ("b", "cpu_npu", ["a"])], [["a"], ["b"]]),
    ([("a", "npu", []), ("b", "npu", []), ("c", "npu", ["a", "b"])], [["a", "b", "c"]]),
])
def test_device_planner_follows_inputs_and_devices(gp, graph, rows, expected):
    planner = gp.GroupPlannerByDev()
    ops = graph(*rows)
    planner.assign_ops_to_group(ops)
    assert members(planner) == expected
    for g in planner.groups:
        assert all(op.group_id == g.index for op in g.ops)


def test_merge_makes_a_new_group_with_a_higher_number(gp, graph):
    planner = gp.GroupPlannerByDev()
    a, b, c = graph(("a", "npu", []), ("b", "npu", []), ("c", "npu", ["a", "b"]))
    planner.assign_ops_to_group([a, b])
    before = max(g.index for g in planner.groups)
    planner.assign_ops_to_group([c])
    (merged,) = planner.groups
    assert merged.index > before and merged.device == "npu"


def test_an_input_read_twice_merges_its_group_once(gp, graph):
    planner = gp.GroupPlannerByDev()
    a, b = graph(("a", "npu", []), ("b", "npu", ["a", "a"]))
    del a.output_ops[1:]          # one reader, listed once: a's group stays open
    planner.assign_ops_to_group([a, b])
    assert members(planner) == [["a", "b"]]


def test_closed_input_group_stays_where_it_was(gp, graph):
    planner = gp.GroupPlannerByDev()
    a, x, y, b, c = graph(("a", "npu", []), ("x", "npu", ["a"]), ("y", "npu", ["a"]),
                          ("b", "npu", []), ("c", "npu", ["x", "b"]))
    planner.assign_ops_to_group([a, x, y, b, c])
    assert members(planner) == [["a"], ["y"], ["x", "b", "c"]]


def test_lookup_checks(gp, graph):
    planner = gp.GroupPlannerByDev()
    a, b = graph(("a", "npu", []), ("b", "npu", ["a"]))
    with pytest.raises(AssertionError, match=r"^\[BUG\] get input op group error: IndexError"):
        planner.assign_ops_to_group([b])
    assert planner.groups == [] and b.group_id == -1
    a2, x, y = graph(("a2", "npu", []), ("x", "npu", ["a2"]), ("y", "npu", []))
    del a2.output_ops[:]          # a reader it does not list: its group is not closed
    y.input_ops.append(a2)
    planner.assign_ops_to_group([a2, x])
    with pytest.raises(AssertionError, match=r"^\[BUG\] last group op is not equal to input_op$"):
        planner.assign_ops_to_group([y])


@pytest.mark.parametrize("offsets, kept", [
    ([0, 0, 8, 8, 16], [0, 2, 4]),
    ([0, 8, 0], [0, 1, 2]),
    ([-1, 0], [1]),
])
def test_simplify_groups(gp, offsets, kept):
    import npu_compiler.d100.group as group
    planner = gp.GroupPlannerByDev()
    made = []
    for offs in offsets:
        g = group.Group()
        g.device, g.npu_offs = "npu", offs
        made.append(g)
    idle = group.Group()
    planner.groups.extend(made[:1] + [idle] + made[1:])
    planner.simplify_groups()
    assert planner.groups == [made[i] for i in kept]
