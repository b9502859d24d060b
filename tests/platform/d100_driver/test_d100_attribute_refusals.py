"""`npuc --target d100` on models whose node attributes ask for what the d100 does not
compute: an AddN of one input (N 1) and gathers along an axis past 0 (batch_dims 1, or an
axis of 1). TensorFlow computes each model on the same input (the model is sound); the
compile is refused in one "[ERROR] " line that keeps the operator's own sentence whole and
gives, after it, the node's attribute or axis and the value it holds."""
import numpy as np
import pytest

import d100_data_movement as HELPERS  # the image and emulator helpers (conftest.py)

BUILD = """
import sys
import numpy as np
import tensorflow as tf
tf.compat.v1.disable_eager_execution()
raw = tf.raw_ops
for which in sys.argv[1:]:
    g = tf.Graph()
    with g.as_default():
        x = tf.compat.v1.placeholder(tf.float32, [2, 3, 4], name="x")
        if which == "addn_of_one":
            y = raw.AddN(inputs=[x * 2.0], name="a")
        elif which == "gather_batched":
            y = raw.GatherV2(params=x, indices=tf.constant([[0, 2], [1, 1]]), axis=tf.constant(1, name="ax"),
                             batch_dims=1, name="g")
        else:
            y = raw.GatherV2(params=x, indices=tf.constant([2, 0]), axis=tf.constant(1, name="ax"), name="g")
        tf.identity(y, name="out")
        feed = np.random.RandomState(5).uniform(-2, 2, [2, 3, 4]).astype(np.float16).astype(np.float32)
        with tf.compat.v1.Session() as session:
            want = session.run("out:0", {"x:0": feed})
    open(which + ".pb", "wb").write(g.as_graph_def().SerializeToString())
    np.savez(which + ".npz", x=feed, y=want)
"""

AXIS = "[ERROR] g GatherV2 axis error, only support axis 0!: "
FORMS = {
    "addn_of_one": "[ERROR] a AddN input_ops error!: its attribute N is 1, where d100 adds 2 inputs or more",
    "gather_batched": AXIS + "its attribute batch_dims is 1, which gathers with indices of their own for each entry "
                             "of axis 0 along an axis past them (its axis is 1), where d100 gathers along axis 0 alone",
    "gather_on_axis_1": AXIS + "its axis is 1, where d100 gathers along axis 0 alone",
}


@pytest.fixture(scope="module")
def built(tmp_path_factory):
    """{form: (frozen graph path, input, TensorFlow's output)}, built in one interpreter."""
    return HELPERS.frozen_models(tmp_path_factory.mktemp("attributes"), BUILD, sorted(FORMS))


@pytest.mark.parametrize("which", sorted(FORMS))
def test_an_attribute_value_the_d100_does_not_compute_is_refused_naming_it(npuc, built, which):
    model, x, want = built[which]
    assert np.all(np.isfinite(want)) and want.size > 0  # TensorFlow computes the model
    status, lines = npuc("--model", model, "--input", "x=2,3,4", "--output", "out", "--target", "d100",
                         "-o", "m.bin")
    assert status == 1 and [line for line in lines if line.startswith(("[ERROR] ", "[BUG] "))] == [FORMS[which]]
