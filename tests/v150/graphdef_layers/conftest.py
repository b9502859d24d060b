import importlib.util
import os

import pytest

_location = importlib.util.spec_from_file_location(
    "graphdef_reference_stand_in", os.path.join(os.path.dirname(__file__), "reference_stand_in.py"))
_stand_in = importlib.util.module_from_spec(_location)
_location.loader.exec_module(_stand_in)
_TRACKER_MODULE = _stand_in.install()


@pytest.fixture(scope="session")
def gl():
    import npu_compiler.v150.graphdef_layers as module
    return module


@pytest.fixture(scope="session")
def tf(gl):
    return gl.tf


@pytest.fixture(scope="session")
def RefMode():
    return _TRACKER_MODULE.RefMode


@pytest.fixture
def tracker():
    return _TRACKER_MODULE.ReferenceTracker()


@pytest.fixture
def graph_nodes(tf):
    """Builds a TensorFlow graph with `build(tf)` and returns its nodes by name."""
    def build(body):
        with tf.Graph().as_default() as graph:
            body(tf)
        return {node.name: node for node in graph.as_graph_def().node}
    return build
