import numpy as np
import pytest
import yaml

from tests.conftest import example_graph

from .conftest import csv_text


@pytest.fixture
def features(tmp_path):
    """100 samples of the example model's input [1, 16, 16, 3], one per row."""
    rows = np.random.RandomState(2).uniform(-1, 1, (100, 16 * 16 * 3)).astype(np.float32)
    (tmp_path / "feats.csv").write_text(csv_text(rows))
    return rows.reshape(100, 1, 16, 16, 3)


def example_outputs(tf, samples, names):
    """The example model's tensors over every sample, by TensorFlow."""
    graph = example_graph(tf)
    with tf.Session(graph=graph) as s:
        outs = [s.run([n + ":0" for n in names], {"input:0": x}) for x in samples]
    return {n: np.abs(np.stack([o[k] for o in outs])).max() for k, n in enumerate(names)}


@pytest.mark.parametrize("fmt, divisor", [("int8", 127), ("int16", 32767)])
def test_example_model_scales_from_the_command_line(npuc, tmp_path, features, tf, monkeypatch, fmt, divisor):
    import npu_compiler.d180.scale_calib as sc
    monkeypatch.setattr(sc, "PROGRESS_SECONDS", 0.0)  # every sample counts as long work here
    status, lines = npuc("--example", "--calibrate", "feats.csv", "--scales", fmt, "-o", "scales.yaml")
    assert status == 0, lines
    assert lines[-1] == "[INFO] wrote %s" % (tmp_path / "scales.yaml")
    assert any(l.startswith("Run layers: (0-") for l in lines)
    assert "  calibrated 50/100 samples ..." in lines
    records = yaml.safe_load((tmp_path / "scales.yaml").read_text())
    assert all(sorted(r) == ["format", "id", "max", "name", "scale"] and r["format"] == fmt for r in records)
    by_name = {}
    for r in records:
        by_name.setdefault(r["name"], r)
        # tuning only widens: a scale covers its own measured maximum
        assert r["scale"] >= (r["max"] or 1.0) / divisor * (1 - 1e-9)
    assert {"conv", "depthwise", "max_pool", "avg_pool", "classifier", "output"} <= set(by_name)
    expected = example_outputs(tf, features, ["conv", "depthwise", "classifier"])
    for name in ("conv", "depthwise", "classifier"):
        assert by_name[name]["max"] == pytest.approx(expected[name], rel=1e-5)
    # the output Identity passes the classifier's tensor through: one scale for both
    assert by_name["output"]["scale"] == by_name["classifier"]["scale"]


def test_block_calibration_widens_the_convolution(npuc, tmp_path, features, tf):
    import npu_compiler.d180.scale_calib as sc
    from .test_block_ranges import reference_lists
    status, lines = npuc("--example", "--calibrate", "feats.csv", "--scales", "int16", "-o", "plain.yaml")
    assert status == 0, lines
    status, lines = npuc("--example", "--calibrate", "feats.csv", "--scales", "int16", "--block", "-o", "block.yaml")
    assert status == 0, lines
    assert any(l.startswith("The code took ") for l in lines)
    plain = yaml.safe_load((tmp_path / "plain.yaml").read_text())
    block = yaml.safe_load((tmp_path / "block.yaml").read_text())
    assert [r["name"] for r in plain] == [r["name"] for r in block]
    assert all(b["max"] >= p["max"] for p, b in zip(plain, block))
    # the convolution's maximum is the largest partial sum or output over every sample,
    # computed directly: its filter and its input (the samples), stride 2, SAME padding
    conv = next(b for b in block if b["name"] == "conv")
    graph = example_graph(tf)
    with tf.Session(graph=graph) as s:
        w = s.run(graph.get_operation_by_name("conv").inputs[1])
    _, pads = sc.gen_conv2d_info([1, 16, 16, 3], list(w.shape), [1, 2, 2, 1], b"SAME", [1, 1, 1, 1], "Conv2D")
    expected = 0.0
    for x in features.astype(np.float64):
        mins, maxs, _ = reference_lists(x, w.astype(np.float64), None, pads, (2, 2), (1, 1), sc.ROW_UNIT, sc.COL_UNIT_16BIT)
        expected = max(expected, -mins.min(), maxs.max())
    assert conv["max"] == pytest.approx(expected, rel=1e-5)
    assert conv["scale"] >= expected / 32767 * (1 - 1e-5)


@pytest.mark.parametrize("args, message", [
    (["--scales", "int8"], "[ERROR] --scales needs --calibrate FEATS, the calibration samples"),
    (["--block", "--calibrate", "feats.csv"], "[ERROR] --block needs --scales int8 or --scales int16"),
    (["--calibrate", "nowhere.csv", "--scales", "int8"], "[ERROR] --calibrate can't be found: {tmp}/nowhere.csv"),
])
def test_refusals(npuc, tmp_path, args, message):
    status, lines = npuc("--example", "-o", "scales.yaml", *args)
    assert status == 1 and lines == [message.format(tmp=tmp_path)]
    assert not (tmp_path / "scales.yaml").exists()


def test_feature_rows_that_do_not_fill_samples(npuc, tmp_path):
    (tmp_path / "short.csv").write_text("1,2,3,\n")
    status, lines = npuc("--example", "--calibrate", "short.csv", "--scales", "int16", "-o", "scales.yaml")
    assert status == 1
    assert lines[-1] == ("[ERROR] feature file %s: 3 values do not make whole samples of 768 values"
                         % (tmp_path / "short.csv"))


@pytest.mark.parametrize("fmt", ["int8", "int16"])
def test_inserted_copies_share_their_producers_scale(npuc, tmp_path, tf, fmt):
    """The ReLU ties the input's converter to its output, and the output's copy takes the
    ReLU's scale: every record filed under one name has one scale, the input's."""
    graph = tf.Graph()
    with graph.as_default():
        tf.nn.relu(tf.placeholder(tf.float32, [1, 8], name="x"), name="y")
    (tmp_path / "relu.pb").write_bytes(graph.as_graph_def().SerializeToString())
    rows = np.random.RandomState(5).uniform(-4, 1, (20, 8)).astype(np.float32)
    (tmp_path / "feats.csv").write_text(csv_text(rows))
    status, lines = npuc("--model", "relu.pb", "--input", "x=1,8", "--output", "y", "--calibrate", "feats.csv",
                         "--scales", fmt, "-o", "scales.yaml")
    assert status == 0, lines
    records = yaml.safe_load((tmp_path / "scales.yaml").read_text())
    scales = {}
    for r in records:
        scales.setdefault(r["name"], set()).add(r["scale"])
    assert sorted(scales) == ["x", "y"] and len(records) == 4  # each with its copy
    # the ReLU shares its input's scale, and so does the copy behind it
    assert scales["x"] == scales["y"] and len(scales["y"]) == 1
    divisor = 127 if fmt == "int8" else 32767
    assert next(iter(scales["x"])) == pytest.approx(np.abs(rows).max() / divisor, rel=1e-5)


def test_state_input_and_its_converter_are_tuned_apart(npuc, tmp_path, tf):
    """Inputs x and the state h, outputs h_next = 2x (the state h takes at the next sample),
    y = Identity(h) and z = Relu(x). The state pair lifts h to h_next's scale; h's converter
    is tied to no one but the Identity behind it, so it, y and y's copy keep h's own scale,
    and z's copy follows z up to the scale of x that the ReLU's input holds."""
    graph = tf.Graph()
    with graph.as_default():
        x = tf.placeholder(tf.float32, [1, 4], name="x")
        h = tf.placeholder(tf.float32, [1, 4], name="h")
        tf.add(x, x, name="h_next")
        tf.identity(h, name="y")
        tf.nn.relu(x, name="z")
    (tmp_path / "state.pb").write_bytes(graph.as_graph_def().SerializeToString())
    rng = np.random.RandomState(3)
    rows = rng.uniform(-0.3, 0.3, (20, 4)).astype(np.float32)
    rows[5, 1] = 0.3  # h's widest value, 0.6, a sample later
    rows[-1, 2] = -1.25  # the widest x, and with it h_next (2.5), only at the last sample
    (tmp_path / "feats.csv").write_text(csv_text(rows))
    status, lines = npuc("--model", "state.pb", "--input", "x=1,4", "--input", "h=1,4", "--output", "h_next",
                         "--output", "y", "--output", "z", "--calibrate", "feats.csv", "--scales", "int16",
                         "-o", "scales.yaml")
    assert status == 0, lines
    # TensorFlow over the samples in order, the state starting at zero
    state, seen = np.zeros((1, 4), np.float32), {}
    with tf.Session(graph=graph) as sess:
        for row in rows:
            out = dict(zip(["h", "h_next", "y", "z"],
                           sess.run(["h:0", "h_next:0", "y:0", "z:0"], {"x:0": row[None], "h:0": state})))
            out["x"] = row
            for name, v in out.items():
                seen[name] = max(seen.get(name, 0.0), float(np.abs(v).max()))
            state = out["h_next"]
    scale = {name: m / 32767 for name, m in seen.items()}
    records = yaml.safe_load((tmp_path / "scales.yaml").read_text())
    by_name = {}
    for r in records:  # the measured record first, then its converter's or copy's
        by_name.setdefault(r["name"], []).append(r["scale"])
    assert seen["h"] == pytest.approx(0.6, abs=0.01) and seen["h_next"] == pytest.approx(2.5)
    expected = {
        "h": [scale["h_next"], scale["h"]],  # lifted by the pair; its converter keeps its own
        "y": [scale["h"], scale["h"]],  # the Identity and its copy, with h's converter
        "h_next": [scale["h_next"], scale["h_next"]],
        "x": [scale["x"], scale["x"]],
        "z": [scale["x"], scale["x"]],  # the ReLU takes its input's scale, and its copy with it
    }
    assert sorted(by_name) == sorted(expected)
    for name, scales in expected.items():
        assert by_name[name] == pytest.approx(scales, rel=1e-5), name
