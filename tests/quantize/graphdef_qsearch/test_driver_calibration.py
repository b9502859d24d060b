"""The TensorFlow driver's calibration step over a small CNN and a feature file of 100 rows."""
import numpy as np
import pytest

from .conftest import sample_lines

SHAPE = [1, 8, 8, 4]


def small_cnn(tf, rng):
    x = tf.placeholder(tf.float32, SHAPE, name="input")
    c1 = tf.nn.conv2d(x, tf.constant(rng.uniform(-0.5, 0.5, (3, 3, 4, 8)).astype(np.float32), name="w1"),
                      [1, 1, 1, 1], "SAME", name="conv1")
    r1 = tf.nn.relu(c1, name="relu1")
    d1 = tf.nn.depthwise_conv2d_native(r1, tf.constant(rng.uniform(-1, 1, (3, 3, 8, 1)).astype(np.float32),
                                                       name="wd1"), [1, 1, 1, 1], "VALID", name="dw1")
    d2 = tf.nn.depthwise_conv2d_native(c1, tf.constant(rng.uniform(-2, 2, (3, 3, 8, 1)).astype(np.float32),
                                                       name="wd2"), [1, 1, 1, 1], "VALID", name="dw2")
    a = tf.add(d1, d2, name="add1")
    m = tf.nn.max_pool(a, [1, 2, 2, 1], [1, 2, 2, 1], "VALID", name="maxpool")
    tf.nn.avg_pool(m, [1, 3, 3, 1], [1, 3, 3, 1], "VALID", name="output")


@pytest.fixture
def calibrated(tf, tmp_path, config, monkeypatch, capsys):
    import npu_compiler.v120.graphdef_driver as gd
    monkeypatch.chdir(tmp_path)
    rng = np.random.RandomState(0)
    graph = tf.Graph()
    with graph.as_default():
        small_cnn(tf, rng)
    (tmp_path / "model.pb").write_bytes(graph.as_graph_def().SerializeToString())
    rows = rng.uniform(-3, 3, (100, int(np.prod(SHAPE))))
    (tmp_path / "feats.txt").write_text("".join(sample_lines(rows)))
    config.CONFIG_DIR, config.MODEL_FILE = str(tmp_path), "model.pb"
    config.INPUT_OPS, config.OUTPUT_OPS = {"input": SHAPE}, ["output"]
    config.IN_FEATS_FILE = str(tmp_path / "feats.txt")
    driver = gd.CompileDriver()
    records = driver.quant_ops()
    return driver, records, graph, rows.astype(np.float32).reshape([-1] + SHAPE), capsys.readouterr().out


def test_every_operator_has_one_record(calibrated):
    driver, records, _, _, out = calibrated
    assert [r["id"] for r in records if r["name"].startswith("w")] == [o.uid for o in driver._ops if o.type == "Const"]
    assert sorted(r["id"] for r in records) == sorted(o.uid for o in driver._ops)
    assert all(r["bits"] == 16 and isinstance(r["Q"], int) for r in records)
    assert "w1: 16\n" in out and "Run layers: (0-" in out
    by_id = {r["id"]: r for r in records}
    ops = {o.name: o for o in driver._ops if o.type != "copy"}
    # associations: the add's two inputs, the relu with its input, the output copy with its source
    assert by_id[ops["dw1"].uid]["Q"] == by_id[ops["dw2"].uid]["Q"]
    assert by_id[ops["conv1"].uid]["Q"] == by_id[ops["relu1"].uid]["Q"]


def test_layer_formats_cover_what_the_model_computes(calibrated, tf):
    driver, records, graph, samples, _ = calibrated
    names = [o.name for o in driver._ops if o.type not in ("Const", "copy")]
    with tf.Session(graph=graph) as session:
        values = [session.run([n + ":0" for n in names], {"input:0": s}) for s in samples]
    by_name = {r["name"]: r for r in records if r["id"] in {o.uid for o in driver._ops if o.type != "Const"}}
    for k, name in enumerate(names):
        seen = np.stack([v[k] for v in values]).astype(np.float64)
        q = by_name[name]["Q"]
        step = 2.0 ** -q
        codes = np.round(seen / step)
        assert codes.max() <= 32768 and codes.min() >= -32768, name  # at most the one code of an exact power of two
        saturated = np.clip(codes, -32768, 32767)
        assert np.abs(saturated * step - seen).max() <= step, name
        # and no coarser than needed, unless a partner needs it (tuning only lowers Q)
        assert q <= qs_bits(np.abs(seen).max()), name


def qs_bits(abs_max):
    import npu_compiler.v120.graphdef_qsearch as qs
    return qs.get_bits_Q(abs_max, 16)
