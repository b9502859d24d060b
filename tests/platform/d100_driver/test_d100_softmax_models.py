"""`npuc --target d100` end to end on softmax heads: the NPU chain (the exponentials' fit,
the row sums, the divisions the first MCU step patches) and the MCU form decoded from the
image and run on the emulator against TensorFlow's softmax, under both variants."""
import numpy as np
import pytest

import d100_data_movement as HELPERS  # the image and emulator helpers (conftest.py)

COMMON, INPUTS = 1, 3  # the address types


def run_image(commands, records, data, x):
    """The image run on the emulator from its first command, the MCU's steps included, with
    `x` in the placeholder's input block; each output (an Identity) read where its record
    places it, by shape."""
    from npu_compiler.d100.ops import OptypeTable
    emulator = HELPERS.emulator_class()({t: 1 << 16 for t in (COMMON, INPUTS, 4)})
    emulator.attach_records(records, {v: k for k, v in OptypeTable.OPS_MAP.items()})
    emulator.load_data(data)
    placeholder = min((r for r in records if r["addr_type"] == INPUTS and r["shape"] == list(x.shape)),
                      key=lambda r: r["op_id"])
    emulator.load(INPUTS, placeholder["output_addr"], x)
    emulator.run_from(commands, commands[0]["offset"])
    identity = OptypeTable.get_op_type_id("Identity")
    written = {tuple(r["shape"]): r for r in records if r["op_type_id"] == identity}
    return lambda shape: emulator.read(written[shape]["addr_type"], written[shape]["output_addr"],
                                       int(np.prod(shape))).reshape(shape)


def softmax(x):
    e = np.exp(x - x.max(axis=-1, keepdims=True))
    return e / e.sum(axis=-1, keepdims=True)


def softmax_graph(shape):
    def build(tf):
        x = tf.placeholder(tf.float32, shape, name="x")
        tf.identity(tf.nn.softmax(x, name="s"), name="out")
    return build


@pytest.mark.parametrize("nre", [True, False])
@pytest.mark.parametrize("on_npu", [True, False])
def test_a_softmax_runs_as_tensorflow_computes_it(npuc, tmp_path, write_graph, config, nre, on_npu):
    config.ACT_FUNC_USE_NPU = on_npu
    shape = [2, 3, 10]
    model = write_graph(tmp_path / "s.pb", softmax_graph(shape))
    commands, records, data = HELPERS.compile_model(npuc, tmp_path, model, shape, ["out"], nre)
    kinds = [c["kind"] for c in commands if c["kind"] != "FIRMWARE"]
    if on_npu:
        assert kinds == ["MACLAURIN"] + ["SUMALL"] * 6 + ["MCU"] + ["DIVSCALAR"] * 6 + ["MCU"]
    else:
        assert kinds == ["MCU"]
    x = np.random.RandomState(5).uniform(-3, 3, shape).astype(np.float16).astype(np.float32)
    read = run_image(commands, records, data, x)
    np.testing.assert_allclose(read(tuple(shape)), softmax(x), rtol=2e-2, atol=2e-3)
