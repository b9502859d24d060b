"""The one loader of a frozen graph, and the command line loading each model once for
either driver: one parse of the file, the graph, its MD5 and its input order handed to
the driver as arguments, nothing handed over in Config."""
import hashlib
import os
import types

import numpy as np
import pytest

from npu_compiler.platform.graphdef_proto import tensorflow_graph_def


def two_inputs(tf):
    """Placeholders standing in the file as b, a (a the state input, h its next value); a
    matrix multiply that the load rewrites."""
    b = tf.placeholder(tf.float32, [1, 4], name="b")
    a = tf.placeholder(tf.float32, [1, 4], name="a")
    w = tf.constant([[1.0, 2.0, 0.5]] * 4, name="w")
    tf.matmul(tf.add(a, b, name="h"), w, name="out")


def one_input(tf):
    x = tf.placeholder(tf.float32, [1, 4], name="x")
    w = tf.constant([[1.0, -2.0, 0.5]] * 4, name="w")
    tf.nn.relu(tf.matmul(x, w), name="out")


@pytest.fixture
def two_input_graph(write_graph):
    return write_graph(two_inputs)


@pytest.fixture
def one_input_graph(write_graph):
    return write_graph(one_input)


@pytest.fixture
def parse_count(driver_module, monkeypatch):
    """Counts the readings of model files: every load reads through `read_graph_def`."""
    calls = []
    read = driver_module.read_graph_def

    def counting(path, **kwargs):
        calls.append(os.path.getsize(path))
        return read(path, **kwargs)
    monkeypatch.setattr(driver_module, "read_graph_def", counting)
    return calls


def graph_bytes(graph_def):
    return graph_def.SerializeToString(deterministic=True)


def test_loaded_graph_holds_the_rewritten_graph_its_md5_and_the_file_order(driver_module, two_input_graph,
                                                                         compile_settings, parse_count):
    config = compile_settings(two_input_graph, {"a": [1, 4], "b": [1, 4]}, ["h", "out"])
    loaded = driver_module.load_frozen_graph(str(two_input_graph), config)
    assert loaded.md5 == hashlib.md5(two_input_graph.read_bytes()).hexdigest()
    assert loaded.input_order == ["b", "a"]
    ops = {n.op for n in loaded.graph_def.node}
    assert "Conv2D" in ops and "MatMul" not in ops  # the load-time rewrites ran
    assert len(parse_count) == 1

    # the same load from the caller's own reading of the file: no second one, the same graph;
    # the load takes the parse out of the caller's holder
    graph_def, md5 = driver_module.read_graph_def(str(two_input_graph))
    model = types.SimpleNamespace(graph_def=graph_def, md5=md5)
    del graph_def
    again = driver_module.load_frozen_graph(str(two_input_graph), config, model=model)
    assert len(parse_count) == 2
    assert model.graph_def is None
    assert (again.md5, again.input_order) == (loaded.md5, loaded.input_order)
    assert graph_bytes(again.graph_def) == graph_bytes(loaded.graph_def)

    # a driver compiles the graph it is given, without reading the file
    driver = driver_module.CompileDriver()
    config.MODEL_FILE = "missing.pb"
    driver.process_ops(graph=again)
    assert len(parse_count) == 2
    assert driver._pb_md5 == loaded.md5 and driver.sorted_input_name == ["b", "a"]
    assert driver.pack_into_parcel().head["pb_md5"] == loaded.md5


@pytest.mark.parametrize("settings, line", [
    ({"INPUT_OPS": {"c": [1, 4]}}, '[ERROR] config INPUT_OPS error, no input op called "c"'),
    ({"OUTPUT_OPS": ["nowhere"]}, '[ERROR] config OUTPUT_OPS error, no output op called "nowhere"'),
])
def test_loader_refuses_names_the_graph_lacks(driver_module, two_input_graph, compile_settings, capsys, settings,
                                              line):
    config = compile_settings(two_input_graph, {"a": [1, 4], "b": [1, 4]}, ["h", "out"])
    for key, value in settings.items():
        setattr(config, key, value)
    with pytest.raises(SystemExit):
        driver_module.load_frozen_graph(str(two_input_graph), config)
    assert capsys.readouterr().out.splitlines()[-1] == line


@pytest.mark.parametrize("graph_def, md5", [(None, "0" * 32), ("parsed", None)])
def test_loader_takes_graph_and_md5_together(driver_module, two_input_graph, compile_settings, graph_def, md5):
    config = compile_settings(two_input_graph, {"a": [1, 4], "b": [1, 4]}, ["h", "out"])
    if graph_def:
        graph_def = driver_module.read_graph_def(str(two_input_graph))[0]
    model = types.SimpleNamespace(graph_def=graph_def, md5=md5)
    with pytest.raises(ValueError, match="together"):
        driver_module.load_frozen_graph(str(two_input_graph), config, model=model)
    assert (model.graph_def, model.md5) == (graph_def, md5)  # a refused holder is left as it was


@pytest.mark.parametrize("target", ["v120", "d180"])
@pytest.mark.parametrize("calibrate", [False, True])
def test_command_line_parses_the_model_once(npuc, tmp_path, one_input_graph, parse_count, config, target,
                                            calibrate):
    args = ["--model", one_input_graph, "--input", "x=1,4", "--output", "out", "--target", target]
    if calibrate:
        feats = tmp_path / "feats.csv"
        feats.write_text("".join("0.5,-1,2,0.25,\n" for _ in range(3)))
        if target == "d180":
            args += ["--scales", "int16"]
        args += ["--calibrate", feats, "-o", "records.yaml"]
    else:
        args += ["-o", "model.bin"]
    status, lines = npuc(*args)
    assert status == 0, lines[-5:]
    assert parse_count == [one_input_graph.stat().st_size]
    # nothing is handed from one driver to another through Config
    assert (config.PB_MD5, config.GRAPH_DEF, config.SORTED_INPUT_OPS) == ("", None, [])


def window_chain(tf):
    """A convolution dilated through space-to-batch, a SAME depthwise convolution, a
    mean and a one-row matrix multiply: every load-time rewrite has something to do."""
    import numpy as np
    rng = np.random.default_rng(3)
    x = tf.placeholder(tf.float32, [1, 12, 12, 3], name="x")
    y = tf.nn.convolution(x, tf.constant(rng.standard_normal((3, 3, 3, 4)).astype(np.float32)), "SAME",
                          dilation_rate=[2, 2])
    y = tf.nn.depthwise_conv2d_native(y, tf.constant(rng.standard_normal((3, 3, 4, 2)).astype(np.float32)),
                                      [1, 1, 1, 1], "SAME", name="dw")
    y = tf.reduce_mean(tf.nn.relu(y), axis=[1, 2])
    tf.matmul(y, tf.constant(rng.standard_normal((8, 5)).astype(np.float32)), name="out")


def test_load_rewrites_read_the_graph_once_and_write_it_once(driver_module, write_graph, compile_settings,
                                                            monkeypatch, tf):
    """The transforms, the dilation and depthwise padding rewrites and the rest run on one
    reading of the graph, written once (over the parse of the file), every static shape the
    typed graph's own; the result computes what the file does."""
    import numpy as np

    import npu_compiler.platform.graphdef_rewrite as rewrite
    path = write_graph(window_chain)
    config = compile_settings(path, {"x": [1, 12, 12, 3]}, ["out"])
    calls = []
    spied = [(rewrite.core, "load_rewrites"), (rewrite.core, "TypedGraph")] + \
        [(rewrite, name) for name in ("_graph_of", "_graph_in_place")]
    for owner, name in spied:
        real = getattr(owner, name)
        monkeypatch.setattr(owner, name, lambda *a, _real=real, _name=name, **k: calls.append(_name) or _real(*a, **k))
    loaded = driver_module.load_frozen_graph(str(path), config)
    # one call of the rewrite module, which reads the records of the file and writes over
    # them in C++: no GraphDef parsed
    assert calls == ["load_rewrites"]
    assert isinstance(loaded.graph_def, rewrite.core.GraphRecords)
    ops = [n.op for n in loaded.graph_def.node]
    assert "SpaceToBatchND" not in ops and "MatMul" not in ops and "Pad" in ops
    assert [n.attr["padding"].s for n in loaded.graph_def.node if n.op == "DepthwiseConv2dNative"] == [b"VALID"]

    original = tf.GraphDef()
    original.ParseFromString(path.read_bytes())
    x = np.random.default_rng(5).standard_normal((1, 12, 12, 3)).astype(np.float32)
    results = []
    for graph_def in (original, loaded.graph_def):
        graph = tf.Graph()
        with graph.as_default():
            tf.import_graph_def(tensorflow_graph_def(graph_def), name="")
        with tf.Session(graph=graph) as sess:
            results.append(sess.run("out:0", {"x:0": x}))
    np.testing.assert_allclose(results[1], results[0], rtol=1e-5, atol=1e-5)


def passed_through(tf):
    """The pass-through TensorFlow 2 writes around a custom gradient: an IdentityN whose
    port k is its input k, with a control input of its own, read at both ports and as a
    control input."""
    x = tf.placeholder(tf.float32, [1, 4], name="x")
    gate = tf.constant(1.0, name="gate")
    with tf.control_dependencies([gate]):
        both = tf.raw_ops.IdentityN(input=[tf.nn.relu6(x, name="s"), tf.nn.relu(x, name="r")], name="pass")
    with tf.control_dependencies([both[0].op]):
        tf.add(both[1], both[0], name="out")


def test_identity_n_is_dropped_at_load_its_readers_reading_its_inputs(driver_module, write_graph, compile_settings):
    path = write_graph(passed_through)
    config = compile_settings(path, {"x": [1, 4]}, ["out"])
    loaded = driver_module.load_frozen_graph(str(path), config)  # the type check would refuse an IdentityN
    nodes = {n.name: n for n in loaded.graph_def.node}
    assert "pass" not in nodes
    # port 1 reads input 1, port 0 input 0 (the control inputs that moved are redundant by
    # the end of the load's transforms)
    assert [i for i in nodes["out"].input if not i.startswith("^")] == ["r", "s"]


def constant_only(tf):
    """What a frozen Keras graph computes from constants alone: a normalization's
    Maximum(Sqrt(Const), Const), a Minimum and a Cast of an integer Const, read by the model."""
    x = tf.placeholder(tf.float32, [1, 4], name="x")
    variance = tf.constant([4.0, 0.0, 1e-8, 9.0], name="variance")
    scale = tf.maximum(tf.sqrt(variance), tf.constant(1e-3), name="scale")
    count = tf.cast(tf.constant(2, tf.int32), tf.float32, name="count")
    top = tf.minimum(scale * count, tf.constant(5.0), name="top")
    tf.multiply(x, top, name="out")


def test_constant_only_nodes_fold_before_the_type_check(driver_module, write_graph, compile_settings, tf,
                                                        monkeypatch):
    """Maximum, Minimum and Cast have no operator: folded by the constant arithmetic, with no
    TensorFlow session, they never reach the type check, and the folded value is TensorFlow's."""
    path = write_graph(constant_only)
    config = compile_settings(path, {"x": [1, 4]}, ["out"])
    sessions = []

    def no_session(*args, **kwargs):
        sessions.append(args)
        raise AssertionError("a session ran")
    with monkeypatch.context() as patch:
        patch.setattr(tf.Session, "__init__", no_session)
        loaded = driver_module.load_frozen_graph(str(path), config)
    assert sessions == []
    folded = {n.name: n for n in loaded.graph_def.node}
    assert folded["top"].op == "Const" and not {"scale", "count"} & set(folded)
    with tf.Graph().as_default() as graph:
        constant_only(tf)
        with tf.Session(graph=graph) as session:
            want = session.run("top:0")
    got = tf.make_ndarray(folded["top"].attr["value"].tensor)
    assert np.array_equal(got.view(np.uint32), want.view(np.uint32))
    driver = driver_module.CompileDriver()
    driver.process_ops(graph=loaded)
    assert "Mul" in {op.type for op in driver._ops}
