"""`npuc --target d100` end to end on reductions: each chain of block reductions decoded
from the image and run on the emulator against numpy's reduction of the same data, a listed
Mean's divisions and sums through the scratch, and the refusals that name the node (an MPW
LogSoftmax, computed while compiling only, whose input is known only at run time among them)."""
import numpy as np
import pytest

import d100_data_movement as HELPERS  # the image and emulator helpers (conftest.py)

REDUCERS = {"Sum": np.sum, "Mean": np.mean, "Max": np.max, "Min": np.min}


def reduction_graph(kind, shape, axes, keep_dims):
    def build(tf):
        x = tf.placeholder(tf.float32, shape, name="x")
        op = {"Sum": tf.reduce_sum, "Mean": tf.reduce_mean, "Max": tf.reduce_max, "Min": tf.reduce_min}[kind]
        tf.identity(op(x, axis=axes, keepdims=keep_dims, name="r"), name="out")
    return build


@pytest.mark.parametrize("kind, shape, axes, keep_dims, kinds", [
    ("Mean", [2, 3, 4, 5], [1, 2], False, ["MEAN"]),                  # down the rows
    ("Sum", [4, 6, 8, 3], [0, 2], False, ["SUM", "SUM"]),
    ("Max", [8, 125], [1], True, ["MAX"]),                            # 125 columns: one column wide
    ("Min", [3, 2, 200], [0, 2], False, ["MIN", "MIN"]),
    ("Mean", [2, 3, 4, 5], [1, 3], True, ["MEAN"]),                   # two axes in one command
    ("Sum", [6, 10], [-1], False, ["SUM"]),
])
def test_a_reduction_runs_as_numpy_computes_it(npuc, tmp_path, write_graph, config, kind, shape, axes, keep_dims,
                                               kinds):
    model = write_graph(tmp_path / "r.pb", reduction_graph(kind, shape, axes, keep_dims))
    commands, records, data = HELPERS.compile_model(npuc, tmp_path, model, shape, ["out"], False)
    assert [c["kind"] for c in commands] == kinds
    x = np.random.RandomState(2).uniform(-1, 1, shape).astype(np.float16).astype(np.float32)
    want = REDUCERS[kind](x, axis=tuple(axes), keepdims=keep_dims)
    read, shapes = HELPERS.run_emulated(commands, records, data, x)
    assert shapes == [want.shape]
    np.testing.assert_allclose(read(want.shape), want, rtol=2e-3, atol=2e-3)


def test_a_listed_mean_divides_before_every_pass(npuc, tmp_path, write_graph, config):
    config.MEAN_SHRINK_OPS = ["r"]
    model = write_graph(tmp_path / "r.pb", reduction_graph("Mean", [4, 6, 8, 3], [0, 2], False))
    commands, records, data = HELPERS.compile_model(npuc, tmp_path, model, [4, 6, 8, 3], ["out"], False)
    assert [c["kind"] for c in commands] == ["DIVSCALAR", "SUM", "DIVSCALAR", "SUM"]
    first, second, third, last = (c["fields"] for c in commands)
    F, scratch = 2, first["destination"]["offset"]
    assert (first["source"]["length"], first["scalar"], first["destination"]["addr_type"]) == (576, 8.0, 1)
    assert (second["input"]["offset"], second["input"]["row"], second["input"]["col"]) == (scratch, 192, 3)
    assert (second["output"]["offset"], second["output"]["row"], second["output"]["col"]) == (scratch + 576 * F, 24, 3)
    assert (third["source"]["offset"], third["source"]["length"], third["scalar"]) == (scratch + 576 * F, 72, 4.0)
    assert third["destination"]["offset"] == scratch + 648 * F
    assert (last["input"]["row"], last["input"]["col"], last["output"]["row"], last["output"]["col"]) == (4, 18, 1, 18)
    x = np.random.RandomState(3).uniform(-1, 1, [4, 6, 8, 3]).astype(np.float16).astype(np.float32)
    read, _ = HELPERS.run_emulated(commands, records, data, x)
    np.testing.assert_allclose(read((6, 3)), x.mean(axis=(0, 2)), rtol=2e-3, atol=2e-3)


@pytest.mark.parametrize("axes, message", [
    ([], "[ERROR] r Reduce has an empty axis list: it names no dimension to reduce"),
    ([1, -1], "[ERROR] r Reduce axis -1 names dimension 1 again (axes [1, -1])"),
])
def test_axis_lists_that_name_no_dimension_or_one_twice_are_refused(npuc, tmp_path, write_graph, config, axes,
                                                                    message):
    def build(tf):
        x = tf.placeholder(tf.float32, [4, 6], name="x")
        tf.identity(tf.raw_ops.Sum(input=x, axis=tf.constant(axes, tf.int32), name="r"), name="out")
    model = write_graph(tmp_path / "r.pb", build)
    status, lines = npuc("--model", model, "--input", "x=4,6", "--output", "out", "--target", "d100", "-o", "m.c")
    assert status == 1 and message in lines


def test_a_product_at_run_time_is_refused(npuc, tmp_path, write_graph, config):
    def build(tf):
        x = tf.placeholder(tf.float32, [4, 6], name="x")
        tf.identity(tf.reduce_prod(x, axis=[1], name="p"), name="out")
    model = write_graph(tmp_path / "p.pb", build)
    status, lines = npuc("--model", model, "--input", "x=4,6", "--output", "out", "--target", "d100", "-o", "m.c")
    assert status == 1 and lines[-1] == ("[ERROR] p Prod of run-time data: its input 'x' is computed when the model "
                                         "runs, not known when it compiles, and the NPU has no product reduction (it "
                                         "reduces by Sum, Mean, Max, Min, All and Any alone)")
    assert [line for line in lines if line.startswith("[ERROR] ")] == [lines[-1]]


def test_a_log_softmax_known_only_at_run_time_is_refused(npuc, tmp_path, write_graph, config):
    # the MPW variant: under NRE with an NPU64 unit the rewrite rules put the fused
    # softmax-and-log operators in its place
    config.NRE = False

    def build(tf):
        x = tf.placeholder(tf.float32, [2, 5], name="x")
        tf.identity(tf.nn.log_softmax(x, name="l"), name="out")
    model = write_graph(tmp_path / "l.pb", build)
    status, lines = npuc("--model", model, "--input", "x=2,5", "--output", "out", "--target", "d100", "-o", "m.c")
    assert status == 1
    assert [line for line in lines if line.startswith("[")] == [
        "[ERROR] l LogSoftmax is computed while compiling only: its input must be known while compiling; with NRE "
        "true and NPU_UNIT \"NPU64\" (Config.NRE, Config.NPU_UNIT) its rule computes a LogSoftmax of run-time data"]
