"""The d180 driver's shape sweeps, pattern matcher, fold loop and legacy memory plan."""
import pytest

from npu_compiler.v120.reference_tracker import ReferenceTracker
from npu_compiler.v150.graphdef_layers import OpsBase


class Model(OpsBase):
    """An operator of the model (a host subclass of its base) of a type, reading `inputs`."""
    def __init__(self, name, type, inputs=()):
        super().__init__(name, {}, ReferenceTracker())
        self._type, self.input_ops = type, list(inputs)


class Shaped(Model):
    """An operator whose shape waits for its inputs' shapes; records every call."""
    def __init__(self, name, inputs=(), log=None):
        super().__init__(name, "Relu", inputs)
        self.log = log

    def gen_shape(self):
        self.log.append(("gen_shape", self.name))
        if any(i.shape is None for i in self.input_ops):
            return False
        self._shape = [1]
        return True

    def prepare_content(self):
        self.log.append(("prepare_content", self.name))


def test_a_chain_listed_consumer_first_settles_one_operator_per_sweep(cd):
    log = []
    a = Shaped("a", log=log)
    b = Shaped("b", [a], log)
    c = Shaped("c", [b], log)
    ops = [c, b, a]
    assert cd.CompileDriver().preprocess(ops, {}, None, None) is ops
    assert [n for call, n in log if call == "gen_shape"] == ["c", "b", "a", "c", "b", "c"]
    # content is prepared once, right after the shape that succeeded
    assert [e for e in log if e[0] == "prepare_content"] == [("prepare_content", n) for n in "abc"]
    assert log.index(("prepare_content", "a")) == log.index(("gen_shape", "a")) + 1


def test_a_placeholder_gets_its_configured_shape_or_none(cd):
    seen = {}

    class Placeholder(Model):
        def __init__(self, name):
            super().__init__(name, "Placeholder")

        def gen_shape(self, shape):
            seen[self.name] = shape
            return True

        def prepare_content(self):
            pass
    cd.CompileDriver().preprocess([Placeholder("x"), Placeholder("y")], {"x": [1, 2]}, None, None)
    assert seen == {"x": [1, 2], "y": None}


class Op(Model):
    def __init__(self, type, *inputs):
        super().__init__(type.lower(), type, inputs)


@pytest.mark.parametrize("pattern, op, matches", [
    ({"BiasAdd": [{"MatMul": ["*", "*"]}, "*"]}, Op("BiasAdd", Op("MatMul", Op("x"), Op("w")), Op("b")), True),
    ({"BiasAdd": [{"MatMul": ["*", "*"]}, "*"]}, Op("BiasAdd", Op("MatMul", Op("x"), Op("w"), Op("v")), Op("b")), False),
    ({"BiasAdd": [{"MatMul": ["*", "*"]}, "*"]}, Op("BiasAdd", Op("b"), Op("MatMul", Op("x"), Op("w"))), False),
    ({"Conv2D|MatMul": ["*", "*"]}, Op("MatMul", Op("x"), Op("w")), True),
    ({"Conv2D|MatMul": ["*", "*"]}, Op("Conv2D", Op("x"), Op("w")), True),
    ({"Add": ["Conv2D|MatMul", "*"]}, Op("Add", Op("MatMul"), Op("y")), False),   # a leaf is not split
    ({"Add": ["Conv2D|MatMul", "*"]}, Op("Add", Op("Conv2D|MatMul"), Op("y")), True),
    ("*", Op("Anything"), True),
    ({"Relu": ["*"], "Other": []}, Op("Relu", Op("x")), True),  # only the first entry counts
])
def test_pattern_matcher(cd, pattern, op, matches):
    assert cd.CompileDriver()._match_pattern([op], pattern) == ([op] if matches else [])


@pytest.mark.parametrize("pattern, error, message", [
    ({}, IndexError, "pattern node without an entry"),
    ({"Add": ["*", {}]}, IndexError, "pattern node without an entry"),
    ({7: []}, TypeError, "a pattern node's key must be a text of operation types"),
    ({"Add": [{"Relu": [{7: []}]}]}, TypeError, "a pattern node's key must be a text of operation types"),
])
def test_a_malformed_pattern_is_refused_whatever_the_operators(cd, pattern, error, message):
    for ops in ([], [Op("Placeholder")]):
        with pytest.raises(error, match=f"^{message}$"):
            cd.CompileDriver()._match_pattern(ops, pattern)


def test_fold_classes_run_in_order_on_roots_found_before_their_first_replacement(cd, monkeypatch):
    calls = []
    first, second = Op("Relu"), Op("Relu")
    fused = Op("Fused")

    class Fold:
        pattern = "Relu"

        @classmethod
        def replace_func(cls, graph_ops, match_op, reference_tracker):
            calls.append(match_op)
            graph_ops.append(Op("Relu"))  # a new root is not matched again in this sweep
            if match_op is not first:
                return None
            graph_ops[graph_ops.index(first)] = fused  # the next fold class finds it
            return fused

    class Declines:
        pattern = {"Fused": []}

        @classmethod
        def replace_func(cls, graph_ops, match_op, reference_tracker):
            calls.append(match_op)
            return None
    monkeypatch.setitem(vars(cd), "fold_class_list", [Fold, Declines])
    d = cd.CompileDriver()
    replaced = []

    class Tracker:  # records what the fold loop tells the reference tracker
        def replace_op(self, dst_op, src_op):
            replaced.append((dst_op, src_op))
    d._reference_tracker = Tracker()
    ops = [first, second]
    d._fuse_ops(ops)
    assert calls == [first, second, fused] and replaced == [(fused, first)]
    assert len(ops) == 4 and ops[0] is fused  # the fold class's own edits stay


def test_legacy_plan_makes_no_buddy_planner_and_releases_nothing(cd, config, driver_with, fake_op, monkeypatch):
    planners = []
    real = cd.MemoryPlanner
    monkeypatch.setattr(cd, "MemoryPlanner", lambda *a: planners.append(real(*a)) or planners[-1])
    a = fake_op("a", size=64)
    b = fake_op("b", inputs=[a], size=64)
    c = fake_op("c", inputs=[b], size=64, resident=True)
    d = driver_with([a, b, c], LEGACY_SPACE_METHOD=True)
    d._gen_tensor_dependency()
    d._process_memory()
    assert len(planners) == 1 and d._memory_planner is planners[0]
    assert [o.data_addr for o in (a, b, c)] == [0, 64, 128]  # nothing reused
