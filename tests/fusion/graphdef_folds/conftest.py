"""Operator lists settled from TensorFlow graphs, before any fold ran, and TensorFlow's
own results for them."""
import numpy as np
import pytest


@pytest.fixture(scope="session")
def gf():
    import npu_compiler.v120.graphdef_folds as module
    return module


@pytest.fixture
def settle_nodes(config, monkeypatch):
    """`run(nodes, inputs, outputs)`: the driver's operator list for the GraphDef nodes,
    shapes and constants settled, no fold applied."""
    import npu_compiler.v120.graphdef_driver as gd
    monkeypatch.setattr(gd, "fold_class_list", [], raising=False)

    def run(nodes, inputs, outputs):
        config.INPUT_OPS, config.OUTPUT_OPS = inputs, outputs
        return gd.CompileDriver().preprocess(nodes, inputs, {}, outputs)
    return run


@pytest.fixture
def settle(tf, settle_nodes):
    """`settle(build, inputs, outputs)`: (driver, operator list, graph) for the graph that
    `build(tf)` makes, settled without folds."""
    def run(build, inputs, outputs):
        graph = tf.Graph()
        with graph.as_default():
            build(tf)
        return None, settle_nodes(list(graph.as_graph_def().node), inputs, outputs), graph
    return run


@pytest.fixture
def compile_with_folds(tf, config, tmp_path, monkeypatch):
    """`run(build, inputs, outputs, folds)`: the driver after a whole compile of the graph
    that `build(tf)` makes, with `folds` as the fold list; the parcel is packed too."""
    import npu_compiler.v120.graphdef_driver as gd
    monkeypatch.chdir(tmp_path)

    def run(build, inputs, outputs, folds):
        graph = tf.Graph()
        with graph.as_default():
            build(tf)
        (tmp_path / "model.pb").write_bytes(graph.as_graph_def().SerializeToString())
        config.CONFIG_DIR, config.MODEL_FILE = str(tmp_path), "model.pb"
        config.INPUT_OPS, config.OUTPUT_OPS = inputs, outputs
        config.OUTPUT_FILE = str(tmp_path / "model.out")
        monkeypatch.setattr(gd, "fold_class_list", list(folds), raising=False)
        driver = gd.CompileDriver()
        driver.process_ops()
        driver.pack_into_parcel()
        return driver
    return run
