import numpy as np
import pytest

from .conftest import op, sample_lines

RUNS = ["_get_Q_by_abs_minmax", "_get_Q_by_kld"]


def recurrent(tf):
    """h_next = x + h, a state fed back; y = 2 * h_next; z = -(x) everywhere negative."""
    x = tf.placeholder(tf.float32, [1, 4], name="x")
    h = tf.placeholder(tf.float32, [1, 4], name="h")
    nxt = tf.add(x, h, name="h_next")
    tf.multiply(nxt, 2.0, name="y")
    tf.negative(tf.abs(x), name="neg")
    tf.zeros_like(x, name="zero")
    tf.split(tf.concat([x, 10.0 * x], axis=1), 2, axis=1, name="split")


def feedforward(tf):
    x = tf.placeholder(tf.float32, [1, 4], name="x")
    tf.multiply(x, 3.0, name="y")
    tf.split(tf.concat([x, 10.0 * x], axis=1), 2, axis=1, name="split")
    tf.zeros_like(x, name="zero")
    tf.negative(tf.abs(x), name="neg")


ONES = sample_lines([[1, 1, 1, 1]] * 3)


@pytest.mark.parametrize("run", RUNS)
def test_state_follows_the_samples_from_zeros_in_every_group(qs, graph_def, run, capsys):
    gd = graph_def(recurrent)
    # 51 entries make two groups; the state restarts from zeros in each, so both see 1, 2, 3
    layers = ["h_next"] * 50 + ["y"]
    # h_next takes 1, 2 and 3 (six, five and one times): values of unequal weight
    lines = sample_lines([[1, 1, 1, 1], [1, 1, 1, 0], [1, 0, 0, 0]])
    records = getattr(qs, run)(lines, gd, ["x:0", "h:0"], ["h_next:0"], [[1, 4], [1, 4]], layers, list(range(51)))
    assert [r["id"] for r in records] == list(range(51))
    assert [r["name"] for r in records] == ["h_next"] * 50 + ["y"]
    assert all(r["bits"] == 16 and list(r) == ["name", "Q", "max", "bits", "id"] for r in records)
    assert records[49] == records[0] | {"id": 49}
    if run == "_get_Q_by_abs_minmax":
        assert (records[0]["max"], records[0]["Q"]) == (3.0, 13) and (records[50]["max"], records[50]["Q"]) == (6.0, 12)
    else:
        # the KL threshold lies inside the range seen with the state carried: without it every
        # sample gives at most 1 (2 for y); without the restart the second group sees up to 10
        assert 2.0 < records[0]["max"] <= 3.0 and 4.0 < records[50]["max"] <= 6.0
        assert [r["Q"] for r in (records[0], records[50])] == [qs.get_bits_Q(r["max"], 16) for r in (records[0], records[50])]
    out = capsys.readouterr().out
    assert "Run layers: (0-50)/(51) ...\n" in out and "Run layers: (50-51)/(51) ...\n" in out


def test_progress_and_layer_lines(qs, graph_def, capsys):
    gd = graph_def(feedforward)
    layers = ["y", "split:1", "neg", "zero"] * 30
    records = qs._get_Q_by_abs_minmax(sample_lines([[0.5, -1.5, 1, 0]]), gd, ["x:0"], ["y:0"], [[1, 4]], layers,
                                      list(range(100, 220)))
    lines = capsys.readouterr().out.splitlines()
    assert [l for l in lines if l.startswith("Run")] == [
        "Run layers: (0-50)/(120) ...", "Run layers: (50-100)/(120) ...", "Run layers: (100-120)/(120) ..."]
    assert lines[1:5] == ["y 4.5 12", "split:1 15.0 11", "neg 1.5 14", "zero 0.0 15"]
    assert [r["name"] for r in records[:4]] == ["y", "split", "neg", "zero"]
    assert [(r["Q"], r["max"]) for r in records[:4]] == [(12, 4.5), (11, 15.0), (14, 1.5), (15, 0.0)]
    assert records[57]["id"] == 157 and records[57]["name"] == "split"


@pytest.mark.parametrize("run", RUNS)
def test_empty_layers(qs, graph_def, run, capsys):
    assert getattr(qs, run)(ONES, graph_def(feedforward), ["x:0"], ["y:0"], [[1, 4]], [], []) == []
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("line, error", [
    ("1,2,3\n", ValueError),            # three values of four
    ("1,2,3,4,x\n", ValueError),        # a text after the last "," is a field
    ("1,2,,3,4,\n", ValueError),        # an empty field
    ("1,2,x,4,\n", ValueError),
    ("\n", ValueError),
])
def test_sample_lines_that_do_not_fit(qs, graph_def, line, error):
    with pytest.raises(error):
        qs._get_Q_by_abs_minmax([line], graph_def(feedforward), ["x:0"], ["y:0"], [[1, 4]], ["y"], [0])


def test_sample_line_forms(qs, graph_def):
    gd = graph_def(feedforward)
    for line in [" 1, -2 ,0.5,4e-1,\r\n", "1,-2,0.5,0.4\n", "1,-2,0.5,0.4, \n"]:  # a plain CSV row too
        r, = qs._get_Q_by_abs_minmax([line], gd, ["x:0"], ["y:0"], [[1, 4]], ["y"], [0])
        assert r["max"] == pytest.approx(6.0)


def test_each_call_has_a_graph_of_its_own(qs, graph_def, tf):
    gd = graph_def(feedforward)
    before = len(tf.get_default_graph().get_operations())
    for run in RUNS:
        for _ in range(2):
            r, = getattr(qs, run)(ONES, gd, ["x:0"], ["y:0"], [[1, 4]], ["y"], [0])
            assert r["name"] == "y" and r["max"] == pytest.approx(3.0, rel=1e-3)
    assert len(tf.get_default_graph().get_operations()) == before


def test_kl_run_without_samples(qs, graph_def):
    with pytest.raises(ValueError, match="kl calibrate must traverse 2 times"):
        qs._get_Q_by_kld([], graph_def(feedforward), ["x:0"], ["y:0"], [[1, 4]], ["y"], [0])


def fused(name, uid, inner):
    o = op(name, uid)
    o.inner_ops = list(inner)
    return o


def test_fused_operators_cover_what_they_absorbed(qs, graph_def, tmp_path, capsys):
    gd = graph_def(feedforward)
    feats = tmp_path / "feats.txt"
    feats.write_text("".join(sample_lines([[0.5, -1.5, 1, 0]])))
    # y (4.5, Q 12) absorbed split:1 (15, Q 11) and neg (Q 14); a per-port operator split:0
    # (1.5) absorbed y; split:1 itself absorbed zero (Q 15) and keeps its own 11
    ops = [op("x", 1), fused("y", 2, ["split:1", "neg"]), fused("split:0", 3, ["y"]), fused("split:1", 4, ["zero"]),
           op("neg", 5)]
    records = qs.get_layerout_Q(str(feats), gd, ["x:0"], ["y:0"], [[1, 4]], ops)
    assert [(r["name"], r["id"], r["Q"]) for r in records] == [
        ("x", 1, 14), ("y", 2, 11), ("split", 3, 12), ("split", 4, 11), ("neg", 5, 14)]
    assert records[1]["max"] == 4.5  # the fused operator's own measure stays
    out = capsys.readouterr().out
    assert out.count("Run layers:") == 2 and "Run layers: (0-4)/(4) ..." in out


def test_no_fused_operator(qs, graph_def, tmp_path, capsys):
    feats = tmp_path / "feats.txt"
    feats.write_text("".join(ONES))
    records = qs.get_layerout_Q(str(feats), graph_def(feedforward), ["x:0"], ["y:0"], [[1, 4]], [op("y", 7)])
    assert records == [{"name": "y", "Q": 13, "max": pytest.approx(3.0), "bits": 16, "id": 7}]
    assert capsys.readouterr().out.count("Run layers:") == 1  # the second run observes nothing
    # read by the one reader of the user's text files, which names the file and why
    with pytest.raises(ValueError, match=r"^\[ERROR\] cannot read feature file .*missing\.txt: No such file"):
        qs.get_layerout_Q(str(tmp_path / "missing.txt"), graph_def(feedforward), ["x:0"], ["y:0"], [[1, 4]], [])
