"""The copy behind each model output takes any shape its producer compiles: a last
dimension beyond the copy command's channel stride, or a pixel count with no
height x width factoring, is cut by the copy planner; the copied values are TensorFlow's."""
import numpy as np
import pytest


@pytest.mark.parametrize("shape", [[1, 70000], [4099, 2], [2, 3, 4]])
def test_output_copy_carries_tensorflows_result(compile_graph, tf_eval, copy_commands, shape):
    x = np.random.default_rng(3).standard_normal(shape).astype(np.float32)

    def body(tf, xt):
        return tf.nn.relu(xt, name="out")
    driver, ops, out = compile_graph(lambda tf: body(tf, tf.placeholder(tf.float32, shape, name="x")), {"x": x},
                                     ["out"])
    copies = [f for op in driver._ops if op.type == "copy" for f in copy_commands(op)]
    assert copies and sum(f["height"] * f["width"] * f["channel"] for f in copies) == x.size  # every element once
    expected = tf_eval(body, {"x": x})
    np.testing.assert_array_equal(out["out"], expected)
