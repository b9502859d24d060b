"""`npuc --target d100` end to end on TensorArray reads the NPU reads behind a view: a read
reshaped or expanded before a matrix product or a multiplication, at the top level and
inside a while loop (a hand-written RNN), as `tf.compat.v1` graph code writes them; before
readers whose commands run on the NPU though their device names the MCU (a Sum, a
StridedSlice, a Transpose that is a view); and as the model's output. A read holds no
buffer of its own: the NPU reader behind the view reads the read's value copy, which the
image must hold. MCU readers too: one that takes the element through the read's record
(Neg, Pack) reads the read itself, where the read's routine places the element at run
time; one whose words name where it reads (RealDiv), and any reader behind a view, whose
record names no place, read the copy. Each image runs on the emulator against
TensorFlow's values under the four NRE x ACT_FUNC_USE_NPU settings."""
import numpy as np
import pytest

import d100_data_movement as HELPERS  # the image and emulator helpers (conftest.py)

BUILD = """
import sys
import numpy as np
import tensorflow as tf
tf.compat.v1.disable_eager_execution()
tf.compat.v1.disable_control_flow_v2()
for which in sys.argv[1:]:
    rng = np.random.RandomState(4)
    g = tf.Graph()
    with g.as_default():
        w = tf.constant(rng.uniform(-1, 1, (4, 4)).astype(np.float32))
        x = tf.compat.v1.placeholder(tf.float32, [5, 4], name="x")
        ta = tf.TensorArray(tf.float32, size=5).unstack(x)
        if which == "reshape":
            y = tf.matmul(tf.reshape(ta.read(2), [1, 4]), w)
        elif which == "expand_dims":
            y = tf.matmul(tf.expand_dims(ta.read(3), 0), w)
        elif which == "mul":
            y = tf.reshape(ta.read(1), [1, 4]) * tf.constant(rng.uniform(-2, 2, (1, 4)).astype(np.float32))
        # readers whose commands run on the NPU though their device names the MCU
        elif which == "sum":
            y = tf.reduce_sum(tf.reshape(ta.read(2), [2, 2]), 1)
        elif which == "slice":
            y = tf.reshape(ta.read(3), [4])[1:3]
        elif which == "transpose":  # moving only an axis of extent 1, the Transpose is a view
            y = tf.matmul(w, tf.transpose(tf.expand_dims(ta.read(0), 0)))
        elif which == "output":  # the model's output itself: copied into the output area
            y = tf.reshape(ta.read(4), [2, 2])
        # MCU readers, directly and behind a view
        elif which == "neg":
            y = tf.negative(ta.read(2))
        elif which == "pack":
            y = tf.stack([ta.read(1), tf.constant(rng.uniform(-1, 1, (4,)).astype(np.float32))])
        elif which == "realdiv":
            y = ta.read(3) / tf.constant(rng.uniform(0.5, 2, (4,)).astype(np.float32))
        elif which == "neg_view":
            y = tf.negative(tf.reshape(ta.read(2), [2, 2]))
        elif which == "realdiv_view":
            y = tf.expand_dims(ta.read(0), 0) / tf.constant(rng.uniform(0.5, 2, (1, 4)).astype(np.float32))
        else:  # a hand-written RNN over the five rows, each read reshaped into its product
            u = tf.constant(rng.uniform(-0.5, 0.5, (4, 4)).astype(np.float32))
            def body(t, h):
                return t + 1, tf.tanh(tf.matmul(tf.reshape(ta.read(t), [1, 4]), w) + tf.matmul(h, u))
            _, y = tf.while_loop(lambda t, h: tf.less(t, 5), body, [tf.constant(0), tf.zeros([1, 4])])
        tf.identity(y, name="out")
        feed = rng.uniform(-1, 1, (5, 4)).astype(np.float16).astype(np.float32)
        with tf.compat.v1.Session() as session:
            want = session.run("out:0", {"x:0": feed})
    open(which + ".pb", "wb").write(g.as_graph_def().SerializeToString())
    np.savez(which + ".npz", x=feed, y=want)
"""
FORMS = ["reshape", "expand_dims", "mul", "loop", "sum", "slice", "transpose", "output",
         "neg", "pack", "realdiv", "neg_view", "realdiv_view"]
# the readers that take the element through the read's record: no value copy
THROUGH_THE_RECORD = {"neg", "pack"}


@pytest.fixture(scope="module")
def built(tmp_path_factory):
    """{form: (frozen graph path, input, TensorFlow's output)}, built in one interpreter."""
    return HELPERS.frozen_models(tmp_path_factory.mktemp("reads"), BUILD, FORMS)


@pytest.mark.parametrize("on_npu", [True, False], ids=["npu_act", "mcu_act"])
@pytest.mark.parametrize("nre", [True, False], ids=["NRE", "MPW"])
@pytest.mark.parametrize("which", FORMS)
def test_a_read_and_its_readers_run_as_tensorflow_computes_them(npuc, tmp_path, built, config, monkeypatch,
                                                                Emulator, which, nre, on_npu):
    from npu_compiler.d100.ops import OptypeTable
    monkeypatch.setenv("SOURCE_DATE_EPOCH", "1700000000")
    config.ACT_FUNC_USE_NPU = on_npu
    model, x, want = built[which]
    commands, records, data = HELPERS.compile_model(npuc, tmp_path, model, [5, 4], ["out"], nre)
    types = [OptypeTable.get_op_type_id(t) for t in ("TensorArrayReadV3", "ValueCopy")]
    reads, copies = ([r for r in records if r["op_type_id"] == t] for t in types)
    # the read's value copy, which the view and so its reader read
    assert len(reads) == 1 and len(copies) == (which not in THROUGH_THE_RECORD)
    assert all(copy["input_ops_id"] == [reads[0]["op_id"]] for copy in copies)
    emulator = Emulator({t: 1 << 14 for t in (HELPERS.COMMON, HELPERS.INPUTS, HELPERS.OUTPUTS)})
    emulator.attach_records(records, {v: k for k, v in OptypeTable.OPS_MAP.items()})
    emulator.load_data(data)
    (placeholder,) = [r for r in records if r["op_type_id"] == OptypeTable.get_op_type_id("Placeholder")]
    emulator.load(HELPERS.INPUTS, placeholder["output_addr"], x)
    emulator.run_from(commands, commands[0]["offset"])
    # the output, where a runtime reads it (a loop's Identities lie elsewhere)
    (out,) = [r for r in records if r["op_type_id"] == OptypeTable.get_op_type_id("Identity")
              and r["addr_type"] == HELPERS.OUTPUTS]
    got = emulator.read(HELPERS.OUTPUTS, out["output_addr"], want.size).reshape(want.shape)
    np.testing.assert_allclose(got, want, rtol=2e-2, atol=2e-2)  # fp16 data
