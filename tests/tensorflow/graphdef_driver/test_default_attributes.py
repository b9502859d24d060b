"""Nodes whose default-valued attributes were stripped, as many exporters write them:
loading gives them TensorFlow's defaults, so the operators read what TensorFlow runs."""
import numpy as np
import pytest

from npu_compiler.platform.graphdef_proto import tensorflow_graph_def

RNG = np.random.default_rng(11)


def stripped(graph_def):
    """`graph_def` without every attribute that holds its signature's default value."""
    from tensorflow.python.framework import op_def_registry
    for node in graph_def.node:
        for a in op_def_registry.get(node.op).attr:
            if a.HasField("default_value") and a.name in node.attr and node.attr[a.name] == a.default_value:
                del node.attr[a.name]
    return graph_def


def conv(tf):
    x = tf.placeholder(tf.float32, [1, 8, 8, 4], name="input")
    w = tf.constant(RNG.standard_normal((3, 3, 4, 8)).astype(np.float32))
    tf.nn.conv2d(x, w, [1, 1, 1, 1], "SAME", name="output")


BN = {k: RNG.random(8).astype(np.float32) + 0.5 for k in ("scale", "offset", "mean", "variance")}


def batch_norm(training):
    def build(tf):
        x = tf.placeholder(tf.float32, [1, 4, 4, 8], name="input")
        y = tf.compat.v1.nn.fused_batch_norm(x, BN["scale"], BN["offset"], BN["mean"], BN["variance"],
                                             epsilon=0.0001, is_training=training, name="bn")[0]
        tf.nn.relu(y, name="output")
    return build


def write_stripped(tf, tmp_path, build):
    graph = tf.Graph()
    with graph.as_default():
        build(tf)
    graph_def = stripped(graph.as_graph_def())
    path = tmp_path / "model.pb"
    path.write_bytes(graph_def.SerializeToString())
    return graph_def, path


@pytest.mark.parametrize("build, dropped", [(conv, {"data_format", "dilations"}),
                                            (batch_norm(False), {"epsilon", "data_format"}),
                                            (batch_norm(True), {"epsilon", "is_training"})])
def test_loading_fills_the_attributes_tensorflow_fills(tf, tmp_path, driver_module, compile_settings, build,
                                                       dropped):
    graph_def, path = write_stripped(tf, tmp_path, build)
    shape = [d.size for d in graph_def.node[0].attr["shape"].shape.dim]
    compile_settings(path, {"input": shape}, ["output"])
    assert dropped <= {a for n in graph_def.node for a in graph_def_defaults(n)}
    with tf.Graph().as_default() as graph:
        tf.import_graph_def(graph_def, name="")
    expected = {n.name: dict(n.attr) for n in graph.as_graph_def().node}
    driver = driver_module.CompileDriver()
    driver.parse_pb(str(path), cal_md5=False)
    assert {n.name: dict(n.attr) for n in tensorflow_graph_def(driver.graph_def).node} == expected


def graph_def_defaults(node):
    from tensorflow.python.framework import op_def_registry
    return {a.name for a in op_def_registry.get(node.op).attr if a.HasField("default_value") and a.name not in node.attr}


def test_stripped_models_compile_as_tensorflow_runs_them(tf, tmp_path, driver_module, compile_settings):
    _, path = write_stripped(tf, tmp_path, conv)
    compile_settings(path, {"input": [1, 8, 8, 4]}, ["output"])
    driver_module.CompileDriver().process_ops()

    graph_def, path = write_stripped(tf, tmp_path, batch_norm(False))
    compile_settings(path, {"input": [1, 4, 4, 8]}, ["output"])
    driver = driver_module.CompileDriver()
    driver.process_ops()
    bn = next(o for o in driver._ops if o.type == "FusedBatchNorm")
    x = RNG.standard_normal((1, 4, 4, 8)).astype(np.float32)
    # the fold's factors and addends are the fp16 streams of the scale and offset
    factor, addend = (np.asarray(c.hard_value, np.uint16).view(np.float16).astype(np.float32) for c in bn.input_ops[1:3])
    with tf.Graph().as_default() as graph:
        tf.import_graph_def(graph_def, name="")
        with tf.Session(graph=graph) as sess:
            expected = sess.run("bn:0", {"input:0": x})
    np.testing.assert_allclose(x * factor + addend, expected, rtol=2e-3, atol=2e-3)

    _, path = write_stripped(tf, tmp_path, batch_norm(True))
    compile_settings(path, {"input": [1, 4, 4, 8]}, ["output"])
    with pytest.raises(AssertionError, match=r"^\[ERROR\] bn FusedBatchNorm in training mode is not supported: its attribute "
                                              r"is_training is true, where the NPU computes false alone$"):
        driver_module.CompileDriver().process_ops()


def test_training_batch_norm_without_statistics_is_refused(tf, tmp_path, driver_module, compile_settings):
    """In training mode TensorFlow builds the mean and variance as empty constants; the
    operator is left fewer inputs, and is still refused."""
    def build(tf):
        x = tf.placeholder(tf.float32, [1, 4, 4, 8], name="input")
        y = tf.compat.v1.nn.fused_batch_norm(x, BN["scale"], BN["offset"], epsilon=0.0001, is_training=True,
                                             name="bn")[0]
        tf.nn.relu(y, name="output")
    _, path = write_stripped(tf, tmp_path, build)
    compile_settings(path, {"input": [1, 4, 4, 8]}, ["output"])
    with pytest.raises(AssertionError, match=r"^\[ERROR\] bn FusedBatchNorm in training mode is not supported: its attribute "
                                              r"is_training is true, where the NPU computes false alone$"):
        driver_module.CompileDriver().process_ops()
