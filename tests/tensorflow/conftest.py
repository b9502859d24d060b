import pytest


@pytest.fixture
def write_graph(tf, tmp_path):
    """Writes the graph that `build(tf)` makes as a frozen graph file; returns its path."""
    def write(build, name="model.pb"):
        graph = tf.Graph()
        with graph.as_default():
            build(tf)
        path = tmp_path / name
        path.write_bytes(graph.as_graph_def().SerializeToString())
        return path
    return write
