import pytest


@pytest.fixture
def tf_eval(tf):
    """The value of tensor `name` of `graph` for the feeds {placeholder name: array}."""
    def run(graph, name, feed=None):
        with tf.Session(graph=graph) as sess:
            return sess.run(graph.get_tensor_by_name(name + ":0"),
                            feed_dict={graph.get_tensor_by_name(k + ":0"): v for k, v in (feed or {}).items()})
    return run
