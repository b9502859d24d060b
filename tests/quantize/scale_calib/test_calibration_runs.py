import numpy as np
import pytest

from .conftest import csv_text, op


def accumulate(tf):
    """h_next = x + h: the state sums the samples; y = 2 * x; a split with a wider second port."""
    x = tf.placeholder(tf.float32, [1, 4], name="x")
    h = tf.placeholder(tf.float32, [1, 4], name="h")
    tf.add(x, h, name="h_next")
    tf.multiply(x, 2.0, name="y")
    tf.zeros_like(x, name="zero")
    tf.split(tf.concat([x, 10.0 * x], axis=1), 2, axis=1, name="split")


def layerout(sc, tmp_path, graph_def, text, ops, in_shapes=([1, 4], [1, 4])):
    path = tmp_path / "feats.csv"
    path.write_text(text)
    return sc.get_layerout_scale(str(path), graph_def(accumulate), ["x:0", "h:0"], ["h_next:0", "y:0"],
                                 [list(s) for s in in_shapes], ops)


@pytest.mark.parametrize("text, state_max", [
    # three lines of four numbers and a trailing comma: samples [3, 1, 4]; the state sums them
    ("0.1,0.2,0.3,0.4,\n1,2,3,4,\n-1,0,0,8,\n", 1.1 + 2 + 3 + 12.4 - 12.4 + 12.4 - 4.4 if False else 12.4),
    # plain CSV rows, no "," after the last value: two samples
    ("1,1,1,1\n1,1,1,1\n", 2.0),
    # eight values: two samples in one line
    ("1,1,1,1,1,1,1,1,\n", 2.0),
])
def test_feature_file_rows_become_samples(sc, tmp_path, graph_def, text, state_max):
    [rec] = layerout(sc, tmp_path, graph_def, text, [op("h_next", 5)])
    assert rec["max"] == pytest.approx(state_max, rel=1e-6)


def test_feature_samples_of_the_three_lines(sc, tmp_path, graph_def, capsys):
    text = "0.1,0.2,0.3,0.4,\n0,1,1,4,\n0,1,2,8,\n"
    # the sum of the three samples column by column: [0.1, 2.2, 3.3, 12.4]
    [rec] = layerout(sc, tmp_path, graph_def, text, [op("h_next", 5)])
    assert rec["max"] == pytest.approx(12.4, rel=1e-6)
    assert capsys.readouterr().out.splitlines()[0] == "Run layers: (0-1)/(1) ..."
    # the reader gives one sample of the first input's shape [1, 4] per line
    samples = sc._read_features(str(tmp_path / "feats.csv"), [[1, 4], [1, 4]])
    assert samples.shape == (3, 1, 4)
    np.testing.assert_allclose(samples, [[[0.1, 0.2, 0.3, 0.4]], [[0, 1, 1, 4]], [[0, 1, 2, 8]]])


@pytest.mark.parametrize("text, message", [
    ("1,2,3,\n", r"\[ERROR\] feature file .*feats.csv: 3 values do not make whole samples of 4 values"),
    ("1,2,x,4,\n", r"\[ERROR\] feature file .*feats.csv line 1: \"x\" is not a number"),
    ("", r"\[ERROR\] feature file .*feats.csv holds no sample$"),
    ("\n\n", r"\[ERROR\] feature file .*feats.csv holds no sample$"),
    ("1,2,3,4,\n1,2,3,4,5,6,\n", r"\[ERROR\] feature file .*feats.csv line 2: 6 values, where line 1 has 4 "),
    ("1,2,3,4,\n1,2,\n", r"\[ERROR\] feature file .*feats.csv line 2: 2 values, where line 1 has 4 "),
    ("1,nan,3,4,\n", r"\[ERROR\] feature file .*feats.csv line 1: \"nan\" is not a finite number$"),
    ("1,2,3,4,\n\n1,2,-inf,4,\n", r"\[ERROR\] feature file .*feats.csv line 3: \"-inf\" is not a finite number$"),
    ("1,2,3,1e999,\n", r"\[ERROR\] feature file .*feats.csv line 1: \"1e999\" is not a finite number$"),
])
def test_feature_file_faults(sc, tmp_path, graph_def, text, message):
    with pytest.raises(ValueError, match=message):
        layerout(sc, tmp_path, graph_def, text, [op("y", 1)])


def test_missing_feature_file(sc, tmp_path, graph_def):
    with pytest.raises(ValueError, match=r"\[ERROR\] cannot read feature file .*nowhere.csv"):
        sc.get_layerout_scale(str(tmp_path / "nowhere.csv"), graph_def(accumulate), ["x:0"], ["y:0"], [[1, 4]],
                              [op("y", 1)])


def test_feature_file_is_data_only(sc, tmp_path, graph_def):
    marker = tmp_path / "ran"
    text = "__import__('pathlib').Path(%r).touch(),1,1,1,\n" % str(marker)
    with pytest.raises(ValueError, match="not a number"):
        layerout(sc, tmp_path, graph_def, text, [op("y", 1)])
    assert not marker.exists()


@pytest.mark.parametrize("compress, format, divisor", [(False, "int16", 32767), (True, "int8", 127)])
def test_plain_run_records(sc, graph_def, config, capsys, compress, format, divisor):
    config.DATA_COMPRESS_ENABLE = compress
    feats = np.array([[[0.5, -1.5, 1.0, 0.0]], [[0.25, 0.0, 0.0, -0.75]]], np.float32)
    ops = [op("y", 1), op("split:1", 2), op("zero", 3), op("h_next", 4)]
    records = sc._get_scale_by_abs_minmax(feats, graph_def(accumulate), ["x:0", "h:0"], ["h_next:0", "y:0"],
                                          [[1, 4], [1, 4]], ops)
    assert [(r["name"], r["id"], r["format"]) for r in records] == [
        ("y", 1, format), ("split", 2, format), ("zero", 3, format), ("h_next", 4, format)]
    assert [r["max"] for r in records] == [3.0, 15.0, 0.0, 1.5]
    assert [r["scale"] for r in records] == [3.0 / divisor, 15.0 / divisor, 1.0 / divisor, 1.5 / divisor]
    lines = capsys.readouterr().out.splitlines()
    assert lines[0] == "Run layers: (0-4)/(4) ..."
    assert lines[1:] == ["y 3.0 %r" % (3.0 / divisor), "split:1 15.0 %r" % (15.0 / divisor),
                         "zero 0.0 %r" % (1.0 / divisor), "h_next 1.5 %r" % (1.5 / divisor)]


def test_plain_run_groups_of_fifty_restart_the_state(sc, graph_def, capsys):
    feats = np.ones((3, 1, 4), np.float32)
    ops = [op("h_next", k) for k in range(51)]
    records = sc._get_scale_by_abs_minmax(feats, graph_def(accumulate), ["x:0", "h:0"], ["h_next:0", "y:0"],
                                          [[1, 4], [1, 4]], ops)
    assert [r["max"] for r in records] == [3.0] * 51
    assert [r["id"] for r in records] == list(range(51))
    out = capsys.readouterr().out.splitlines()
    assert [l for l in out if l.startswith("Run")] == ["Run layers: (0-50)/(51) ...", "Run layers: (50-51)/(51) ..."]


def test_progress_line_on_a_long_pass(sc, graph_def, monkeypatch, capsys):
    monkeypatch.setattr(sc, "PROGRESS_SECONDS", 0.0)
    sc._get_scale_by_abs_minmax(np.ones((3, 1, 4), np.float32), graph_def(accumulate), ["x:0"], ["y:0"], [[1, 4]],
                                [op("y", 1)])
    lines = capsys.readouterr().out.splitlines()
    assert lines[:3] == ["Run layers: (0-1)/(1) ...", "  calibrated 1/3 samples ...", "  calibrated 2/3 samples ..."]


def test_output_that_is_nan_names_the_operator(sc, graph_def):
    def build(tf):
        x = tf.placeholder(tf.float32, [1, 2], name="x")
        tf.sqrt(x, name="root")
    with pytest.raises(ValueError, match=r"\[ERROR\] the output of root is not a number"):
        sc._get_scale_by_abs_minmax(np.array([[[-1.0, 1.0]]]), graph_def(build), ["x:0"], ["root:0"], [[1, 2]],
                                    [op("root", 1)])


# ---- the block-wise run ----

def block_graph(tf):
    """x [1, 3] @ w [3, 1]: row block 0 sums to -3, row block 1 is 2.5, the output -0.5."""
    x = tf.placeholder(tf.float32, [1, 3], name="x")
    w = tf.constant(np.array([[-1.0], [-2.0], [2.5]], np.float32), name="w")
    y = tf.matmul(x, w, name="mm")
    tf.nn.relu(y, name="relu")
    tf.add(y, 1.0, name="plus")
    tf.split(tf.concat([x, 2.0 * x], axis=1), 2, axis=1, name="split")


def block_ops():
    x, w = op("x", 1), op("w", 2, "Const")
    mm = op("mm", 3, "MatMul", [x, w])
    return x, w, mm


@pytest.mark.parametrize("compress, format, divisor", [(False, "int16", 32767), (True, "int8", 127)])
def test_block_run_widens_by_the_partial_sums(sc, graph_def, config, units, capsys, compress, format, divisor):
    units(2, 2)
    config.DATA_COMPRESS_ENABLE = compress
    x, w, mm = block_ops()
    feats = np.array([[[1.0, 1.0, 1.0]], [[0.0, 0.0, 0.0]]], np.float32)
    [rec] = sc._get_scale_by_abs_minmax_block(feats, graph_def(block_graph), ["x:0"], ["mm:0"], [[1, 3]], [mm])
    assert (rec["max"], rec["scale"], rec["format"], rec["id"]) == (3.0, 3.0 / divisor, format, 3)
    out = capsys.readouterr().out.splitlines()
    assert out[0] == "Run layers: (0-1)/(1) ..." and out[1] == "mm:0 3.0 %r" % (3.0 / divisor)
    assert out[2].startswith("The code took ") and out[2].endswith(" seconds to run.")
    # the plain run sees only the output, -0.5
    [plain] = sc._get_scale_by_abs_minmax(feats, graph_def(block_graph), ["x:0"], ["mm:0"], [[1, 3]], [mm])
    assert plain["max"] == 0.5


def test_block_run_keeps_the_operator_order(sc, graph_def, units, capsys):
    units(2, 2)
    x, w, mm = block_ops()
    relu, plus = op("relu", 4, "Relu", [mm]), op("plus", 5, "AddV2", [mm])
    view = op("split:1", 6, "SubSplit")
    feats = np.ones((2, 1, 3), np.float32)
    records = sc._get_scale_by_abs_minmax_block(feats, graph_def(block_graph), ["x:0"], ["mm:0"], [[1, 3]],
                                                [relu, mm, view, plus])
    assert [(r["name"], r["id"], r["max"]) for r in records] == [
        ("relu", 4, 0.0), ("mm", 3, 3.0), ("split", 6, 2.0), ("plus", 5, 0.5)]
    out = capsys.readouterr().out
    assert out.count("Run layers") == 2 and out.count("The code took") == 1
    # without block operators only the plain run is made
    sc._get_scale_by_abs_minmax_block(feats, graph_def(block_graph), ["x:0"], ["mm:0"], [[1, 3]], [relu])
    assert "The code took" not in capsys.readouterr().out


def test_block_groups_of_twenty(sc, graph_def, units, capsys):
    units(2, 2)
    x, w, _ = block_ops()
    ops = [op("mm", 100 + k, "MatMul", [x, w]) for k in range(45)]
    records = sc._get_scale_by_abs_minmax_block(np.ones((1, 1, 3), np.float32), graph_def(block_graph), ["x:0"],
                                                ["mm:0"], [[1, 3]], ops)
    assert [r["id"] for r in records] == list(range(100, 145)) and {r["max"] for r in records} == {3.0}
    lines = [l for l in capsys.readouterr().out.splitlines() if l.startswith("Run")]
    assert lines == ["Run layers: (0-20)/(45) ...", "Run layers: (20-40)/(45) ...", "Run layers: (40-45)/(45) ..."]


def test_block_run_refuses_mismatched_operands(sc, graph_def, units):
    units(2, 2)

    def build(tf):
        block_graph(tf)
        tf.slice(tf.get_default_graph().get_tensor_by_name("x:0"), [0, 0], [1, 2], name="first2")
    w = op("w", 2, "Const")
    mm = op("mm", 3, "MatMul", [op("first2", 7), w])
    with pytest.raises(AssertionError, match="The number of columns in input must be equal to the number of rows "
                                             r"in weights for MatMul \(mm: input \[1, 2\], weights \[3, 1\]\)"):
        sc._get_scale_by_abs_minmax_block(np.ones((1, 1, 3), np.float32), graph_def(build), ["x:0"], ["mm:0"],
                                          [[1, 3]], [mm])


# ---- fused operators ----

def fused_graph(tf):
    x = tf.placeholder(tf.float32, [1, 2], name="x")
    tf.multiply(x, 0.02 * 32767, name="fused")
    tf.multiply(x, 0.03 * 32767, name="inner_a")
    tf.split(tf.concat([0.01 * 32767 * x, 0.05 * 32767 * x], axis=1), 2, axis=1, name="split")


@pytest.mark.parametrize("own, inner, expected", [
    (0.02, ["inner_a", "split:0"], 0.03),
    (0.02, ["split:1"], 0.05),   # an absorbed per-port view is found
    (0.05, ["inner_a", "split:0"], 0.05),
])
def test_fused_operator_covers_what_it_absorbed(sc, graph_def, tmp_path, own, inner, expected):
    (tmp_path / "f.csv").write_text("1,-1,\n0.5,0.5,\n")
    name = "fused" if own == 0.02 else "split:1"
    absorbed = [op(n, 50 + k) for k, n in enumerate(inner)]
    fused = op(name, 9, "Conv2DBiasAdd", inner_ops=absorbed)
    plain = op("inner_a", 10, "Mul")
    records = sc.get_layerout_scale(str(tmp_path / "f.csv"), graph_def(fused_graph), ["x:0"], ["fused:0"], [[1, 2]],
                                    [plain, fused])
    assert [r["id"] for r in records] == [10, 9]
    assert records[1]["scale"] == pytest.approx(expected, rel=1e-6)
    assert records[1]["max"] == pytest.approx(own * 32767, rel=1e-6)
    assert records[0]["scale"] == pytest.approx(0.03, rel=1e-6)


def test_absorbed_nodes_named_by_text(sc, graph_def, tmp_path):
    # the TensorFlow folds list the absorbed nodes by name
    (tmp_path / "f.csv").write_text("1,-1,\n")
    fused = op("fused", 9, "Mul", inner_ops=["inner_a"])
    [rec] = sc.get_layerout_scale(str(tmp_path / "f.csv"), graph_def(fused_graph), ["x:0"], ["fused:0"], [[1, 2]],
                                  [fused])
    assert rec["scale"] == pytest.approx(0.03, rel=1e-6) and rec["name"] == "fused"
