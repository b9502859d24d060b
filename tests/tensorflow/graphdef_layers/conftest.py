import pytest


@pytest.fixture(scope="session")
def gl():
    import npu_compiler.v150.graphdef_layers as module
    return module


@pytest.fixture
def graph_nodes(tf):
    """Builds a TensorFlow graph with `build(tf)` and returns its nodes by name."""
    def build(body):
        with tf.Graph().as_default() as graph:
            body(tf)
        return {node.name: node for node in graph.as_graph_def().node}
    return build
