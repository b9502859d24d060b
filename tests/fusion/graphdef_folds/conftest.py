"""Operator lists settled from TensorFlow graphs, before any fold ran, and TensorFlow's
own results for them."""
import numpy as np
import pytest


@pytest.fixture(scope="session")
def gf():
    import npu_compiler.v120.graphdef_folds as module
    return module


@pytest.fixture
def settle(tf, config, monkeypatch):
    """`settle(build, inputs, outputs)`: the driver's operator list for the graph that
    `build(tf)` makes, shapes and constants settled, no fold applied.
    Returns (driver, operator list, graph)."""
    import npu_compiler.v120.graphdef_driver as gd
    monkeypatch.setattr(gd, "fold_class_list", [], raising=False)

    def run(build, inputs, outputs):
        graph = tf.Graph()
        with graph.as_default():
            build(tf)
        config.INPUT_OPS, config.OUTPUT_OPS = inputs, outputs
        driver = gd.CompileDriver()
        ops = driver.preprocess(list(graph.as_graph_def().node), inputs, {}, outputs)
        return driver, ops, graph
    return run


@pytest.fixture
def tf_eval(tf):
    """The value of tensor `name` of `graph` for the feeds {placeholder name: array}."""
    def run(graph, name, feed=None):
        with tf.Session(graph=graph) as sess:
            return sess.run(graph.get_tensor_by_name(name + ":0"),
                            feed_dict={graph.get_tensor_by_name(k + ":0"): v for k, v in (feed or {}).items()})
    return run

