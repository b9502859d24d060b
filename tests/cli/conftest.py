import os

import pytest


@pytest.fixture
def write_graph(tf):
    """Writes a frozen graph that `build(tf)` makes with TensorFlow's 1.x API."""
    def write(path, build):
        graph = tf.Graph()
        with graph.as_default():
            build(tf)
        path.write_bytes(graph.as_graph_def().SerializeToString())
        return path
    return write


@pytest.fixture(scope="session")
def example_model():
    import npu_compiler
    return os.path.join(os.path.dirname(npu_compiler.__file__), "examples", "example_model.pb")
