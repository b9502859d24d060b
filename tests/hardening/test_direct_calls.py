"""Operator hooks and typed-graph steps called directly, out of the order a compile runs
them: each raises a Python exception, never ends the interpreter, and writes no file. Each
call runs in a process of its own forked from a case server (tools/fuzz_models.py), so a
crash is reported here rather than ending the test run."""
import pytest


@pytest.fixture(scope="module")
def runner(fuzz_models):
    runner = fuzz_models.Runner(jobs=2, time_limit=60)
    yield runner
    runner.close()


# Each of these read an input list or a shape that was not there and ended the interpreter.
@pytest.mark.parametrize("call, args, line", [
    ("d100.OpsMaclaurinSeries.gen_shape", (), "[ERROR] op input_ops error!"),
    ("d100.OpsNeg.write_op_cmd", (1,), "[BUG] op Neg has no shape yet: gen_shape has not run"),
    ("d100.OpsNeg._calc_common_addr", (1,), "[BUG] op Neg has no shape yet: gen_shape has not run"),
    ("d100.OpsPow.prepare_content", (), "[ERROR] op Pow input_ops error!"),
    ("d100.OpsRealDiv.write_op_cmd", (1,), "[ERROR] op RealDiv input_ops error!"),
    ("d100.OpsRealDiv._calc_common_addr", (1,), "[ERROR] op RealDiv input_ops error!"),
    ("d100.OpsRealDiv.zt_expand_ops", (), "[ERROR] op RealDiv input_ops error!"),
    ("d100.OpsAdd.zt_expand_ops", (), "[ERROR] op Add input_ops error!"),
    ("d100.OpsSigmoid.prepare_content", (), "[ERROR] op Sigmoid input_ops error!"),
    ("d100.OpsLogicalNot.gen_shape", (), "[ERROR] op LogicalNot input_ops error!"),
])
def test_first_generation_hooks_without_inputs_raise_every_time(runner, call, args, line):
    cls, method = call.rsplit(".", 1)
    results = list(runner.run([(k, "operator_call", (cls, method, "fresh", args)) for k in range(3)]))
    assert [(outcome, printed) for _, outcome, printed, _, _ in results] == \
        [("clean error", "%s.%s: AssertionError: %s" % (cls, method, line))] * 3


@pytest.mark.parametrize("method", ["write", "write_in_place", "write_over_copy"])
def test_a_typed_graph_written_in_place_refuses_every_later_write(runner, method):
    results = list(runner.run([(k, "typed_graph_after_write_in_place", (method,)) for k in range(3)]))
    assert {(outcome, printed.split(": ", 2)[1]) for _, outcome, printed, _, _ in results} == \
        {("clean error", "AssertionError")}


def test_every_first_generation_hook_on_an_empty_operator_raises_or_returns(runner, fuzz_models):
    """Every public hook of every first-generation operator class, on a fresh operator,
    with no argument and with 1: one case process per class, so a crash names its class."""
    classes = fuzz_models.first_generation_classes()
    assert len(classes) > 100
    results = {key: (outcome, line) for key, outcome, line, _, _ in
               runner.run([(cls, "operator_sweep", (cls,)) for cls in classes])}
    assert {cls: r for cls, r in results.items() if r[0] != "clean error"} == {}
    assert len(results) == len(classes)
