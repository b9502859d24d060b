import pytest


@pytest.fixture
def graph_def(tf):
    """Builds the graph that `build(tf)` makes; returns its GraphDef."""
    def make(build):
        graph = tf.Graph()
        with graph.as_default():
            build(tf)
        return graph.as_graph_def()
    return make
