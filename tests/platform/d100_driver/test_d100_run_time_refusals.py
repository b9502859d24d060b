"""`npuc --target d100` on models whose run-time data the d100 cannot compute: a Cast of
run-time data (after an All or Any, of a comparison, to or from an integer type), a
product reduction, a ListDiff whose outputs' length the values decide, and TensorArrays
of integer elements in a while loop. TensorFlow computes each model on the same input
(the model is sound); the compile is refused in one "[ERROR] " line that names the node
the model holds and the type or the operation the NPU does not compute."""
import numpy as np
import pytest

import d100_data_movement as HELPERS  # the image and emulator helpers (conftest.py)

BUILD = """
import sys
import numpy as np
import tensorflow as tf
tf.compat.v1.disable_eager_execution()
tf.compat.v1.disable_control_flow_v2()
raw = tf.raw_ops
SHAPES = {"cast_to_int": [2, 8], "cast_from_int": [2, 8], "cast_of_truth": [2, 8], "cast_to_half": [2, 8],
          "listdiff": [8], "listdiff_of_ints": [8], "array_int32": [3, 1, 4], "array_int64": [3, 1, 4]}
INTEGER_INPUT = {"cast_from_int": tf.int32, "listdiff_of_ints": tf.int64, "array_int32": tf.int32,
                 "array_int64": tf.int64}
for which in sys.argv[1:]:
    rng = np.random.RandomState(3)
    g = tf.Graph()
    with g.as_default():
        shape = SHAPES.get(which, [2, 3, 4])
        dtype = INTEGER_INPUT.get(which, tf.float32)
        x = tf.compat.v1.placeholder(dtype, shape, name="x")
        if which in ("all", "any"):
            y = tf.cast((raw.All if which == "all" else raw.Any)(input=tf.less(x, 0.5), axis=[1], name="r"),
                        tf.float32, name="c")
        elif which == "cast_to_int":
            y = raw.Cast(x=x * 4.0, DstT=tf.int32, name="c")
        elif which == "cast_from_int":
            y = raw.Cast(x=x, DstT=tf.float32, name="c") * 0.5
        elif which == "cast_of_truth":
            y = raw.Cast(x=tf.less(x, 0.0, name="l"), DstT=tf.float32, name="c") + x
        elif which == "cast_to_half":
            y = raw.Cast(x=x, DstT=tf.float16, name="c")
        elif which in ("prod", "prod_kept"):
            y = raw.Prod(input=x, axis=[1 if which == "prod" else 2], keep_dims=which == "prod_kept", name="p")
        elif which == "listdiff":
            keep, index = raw.ListDiff(x=x, y=tf.constant([0.0, 1.0]), name="d")
            y = keep * 2.0
        elif which == "listdiff_of_ints":
            keep, index = raw.ListDiff(x=x, y=tf.constant([0, 1], tf.int64), out_idx=tf.int64, name="d")
            y = keep
        else:  # a TensorArray unstacked from the input, read in a loop into another, stacked
            rows = tf.TensorArray(dtype, size=3, name="rows").unstack(x)

            def body(t, o):
                return t + 1, o.write(t, rows.read(t) * 2)
            _, o = tf.while_loop(lambda t, o: t < 3, body, [tf.constant(0), tf.TensorArray(dtype, size=3,
                                                                                           name="steps")])
            y = o.stack()
        tf.identity(y, name="out")
        if dtype == tf.float32:
            feed = rng.uniform(-2, 2, shape).astype(np.float16).astype(np.float32)
        else:
            feed = rng.randint(-4, 5, shape).astype(dtype.as_numpy_dtype)
        with tf.compat.v1.Session() as session:
            want = session.run("out:0", {"x:0": feed})
    open(which + ".pb", "wb").write(g.as_graph_def().SerializeToString())
    np.savez(which + ".npz", x=feed, y=want)
"""

RUN_TIME = "is computed when the model runs, not known when it compiles"
COMPUTED = ("where the NPU computes tf.float32, tf.float16, tf.bfloat16, tf.float64 or tf.bool data (as fp16) "
            "alone")
CAST_KNOWN = "and the d100 casts values known while compiling alone"
NO_PRODUCT = "and the NPU has no product reduction (it reduces by Sum, Mean, Max, Min, All and Any alone)"
LIST_DIFF = ("the length of its outputs hangs on the values it reads when the model runs, where the NPU computes "
             "tensors whose shapes are known while compiling alone")


def arrays(type_name):
    return ("[ERROR] rows TensorArrayV3 holds run-time data: its attribute dtype is %s, %s; the TensorArray nodes of "
            "such elements are refused with it: TensorArrayUnstack/TensorArrayScatter/TensorArrayScatterV3 "
            "TensorArrayScatterV3 (T %s), steps TensorArrayV3 (dtype %s), while/TensorArrayReadV3 "
            "TensorArrayReadV3 (dtype %s), while/TensorArrayWrite/TensorArrayWriteV3 TensorArrayWriteV3 (T %s), "
            "TensorArrayStack/TensorArrayGatherV3 TensorArrayGatherV3 (dtype %s)" % ((type_name, COMPUTED) +
                                                                                    (type_name,) * 5))


FORMS = {
    # a logical reduction computes on the NPU; the Cast of its truth values to float does not
    "all": "[ERROR] c Cast of run-time data: its input 'r' %s, %s (its attributes SrcT tf.bool and DstT tf.float32)" % (
        RUN_TIME, CAST_KNOWN),
    "any": "[ERROR] c Cast of run-time data: its input 'r' %s, %s (its attributes SrcT tf.bool and DstT tf.float32)" % (
        RUN_TIME, CAST_KNOWN),
    "cast_of_truth": "[ERROR] c Cast of run-time data: its input 'l' %s, %s (its attributes SrcT tf.bool and DstT "
                     "tf.float32)" % (RUN_TIME, CAST_KNOWN),
    "cast_to_half": "[ERROR] c Cast of run-time data: its input 'x' %s, %s (its attributes SrcT tf.float32 and DstT "
                    "tf.float16)" % (RUN_TIME, CAST_KNOWN),
    "cast_to_int": "[ERROR] c Cast of run-time data: its attributes SrcT tf.float32 and DstT tf.int32, " + COMPUTED,
    # the model's input is of integers: it is what is refused, with the way round
    "cast_from_int": "[ERROR] x Placeholder of run-time data: its dtype is tf.int32, which Cast 'c' converts to "
                     "tf.float32, " + COMPUTED + "; feed the input as tf.float32 and leave the Cast out of the model",
    "prod": "[ERROR] p Prod of run-time data: its input 'x' %s, %s" % (RUN_TIME, NO_PRODUCT),
    "prod_kept": "[ERROR] p Prod of run-time data: its input 'x' %s, %s" % (RUN_TIME, NO_PRODUCT),
    "listdiff": "[ERROR] d ListDiff of run-time data: %s (its attributes T tf.float32 and out_idx tf.int32)" % LIST_DIFF,
    "listdiff_of_ints": "[ERROR] d ListDiff of run-time data: %s (its attributes T tf.int64 and out_idx tf.int64)" % (
        LIST_DIFF),
    "array_int32": arrays("tf.int32"),
    "array_int64": arrays("tf.int64"),
}


@pytest.fixture(scope="module")
def built(tmp_path_factory):
    """{form: (frozen graph path, input, TensorFlow's output)}, built in one interpreter."""
    return HELPERS.frozen_models(tmp_path_factory.mktemp("refusals"), BUILD, sorted(FORMS))


@pytest.mark.parametrize("nre", [True, False], ids=["NRE", "MPW"])
@pytest.mark.parametrize("which", sorted(FORMS))
def test_run_time_data_the_npu_cannot_compute_is_refused_naming_the_node(npuc, built, config, which, nre):
    config.NRE = nre
    model, x, want = built[which]
    assert np.all(np.isfinite(np.asarray(want, np.float64)))  # TensorFlow computes the model
    shape = ",".join(str(d) for d in x.shape)
    status, lines = npuc("--model", model, "--input", "x=" + shape, "--output", "out", "--target", "d100",
                         "-o", "m.bin")
    assert status == 1 and [line for line in lines if line.startswith(("[ERROR] ", "[BUG] "))] == [FORMS[which]]
    assert lines[-1] == FORMS[which]
