"""The image's command and weight contents, recomputed in numpy from the compiled operators.

Each driver's parcel is compared with what its operators hold: the command words of
every operator in command order, and the weight space as each constant's codes at its
address (then the activation tables and the read-only rows at theirs), the gaps in zeros.
"""

import numpy as np
import pytest

# The element form of each weight block: the graph driver types constants by bit count,
# the d180 driver by data format.
BITS = {16: "<u2", 8: "i1"}
FORMATS = {"fp16": "<u2", "int16": "<i2", "int8": "i1"}


@pytest.fixture
def compiled(monkeypatch):
    """Every (operators, parcel, codes) that a driver packs while the test runs: the codes
    each operator held as the pack began (npuc's pack lets the constants' codes go as the
    weight content takes them), by operator id, with their type's name."""
    from npu_compiler.d180.compile_driver import CompileDriver as D180Driver
    from npu_compiler.v120.graphdef_driver import CompileDriver as GraphDriver
    seen = []
    for cls in (GraphDriver, D180Driver):
        def pack(self, pack=cls.pack_into_parcel):
            held = {id(op): (type(op.hard_value).__name__, None if op.hard_value is None else
                             np.array(op.hard_value)) for op in self._ops}
            parcel = pack(self)
            seen.append((list(self._ops), parcel, held))
            return parcel
        monkeypatch.setattr(cls, "pack_into_parcel", pack)
    return seen


def codes(values, dtype):
    array = np.asarray(values)
    assert array.dtype.kind in "iu", array.dtype
    wide = array.astype(np.int64)
    info = np.iinfo(np.dtype(dtype))
    assert wide.min(initial=0) >= info.min and wide.max(initial=0) <= info.max
    return wide.astype(dtype).tobytes()


def place(content, addr, data):
    assert addr >= len(content), "a block at %d overlaps the content before it (%d bytes)" % (addr, len(content))
    content += bytes(addr - len(content)) + data


def expected_contents(ops, held, target, RefMode):
    commands = b"".join(np.asarray(list(op.cmd), dtype=np.int64).astype("<u4").tobytes()
                        for op in sorted(ops, key=lambda op: op.cmd_addr))
    weights = bytearray()
    constants = [op for op in ops if op.io_type == "const" and op.ref_mode == RefMode.NoRef]
    for op in sorted(constants, key=lambda op: op.data_addr):
        dtype = BITS.get(op.bits) if target == "v120" else FORMATS.get(op.format)
        if dtype is not None:
            place(weights, op.data_addr, codes(held[id(op)][1], dtype))
    if target == "v120":
        for op in ops:
            if op.act_table_size > 0:
                place(weights, op.act_table_addr, codes(op.act_table, "u1"))
    for op in sorted((op for op in ops if op.ro_size > 0), key=lambda op: op.ro_addr):
        place(weights, op.ro_addr, codes(op.ro_hard_value, "<u2" if target == "v120" else FORMATS[op.format]))
    return commands, bytes(weights)


def scalar_broadcast_model(tf):
    # a run-time scalar added to a tensor: the sum broadcasts it with a row of ones
    x = tf.placeholder(tf.float32, [1, 4, 16], name="x")
    tf.add(x, tf.reshape(tf.reduce_mean(x, axis=[1, 2]), [1]), name="z")


@pytest.mark.parametrize("target", ["v120", "d180"])
@pytest.mark.parametrize("compress", [False, True])
def test_example_model_contents(npuc, compiled, tmp_path, target, compress, RefMode):
    import npu_compiler.cli as cli
    settings = tmp_path / "settings.yaml"
    settings.write_text(open(cli.EXAMPLE_SETTINGS).read() + "\nMODEL_FILE: %s\nCOMPRESS_ENABLE: %s\n"
                        % (cli.EXAMPLE_MODEL, "true" if compress else "false"))
    status, lines = npuc("--settings", settings, "--target", target, "-o", "m.bin", "--quiet")
    if compress:
        # no command of the image reads a compressed stream (mask words, then the kept
        # values): the switch is refused before anything is laid out
        assert status == 1 and lines[-1].startswith("[ERROR] setting COMPRESS_ENABLE compresses "), lines
        assert not compiled
        return
    assert status == 0, lines
    (ops, parcel, held), = compiled
    commands, weights = expected_contents(ops, held, target, RefMode)
    assert parcel.head["cmd_content"] == commands and len(commands) == parcel.head["cmd_content_len"] > 0
    assert parcel.head["weight_content"] == weights and len(weights) > 0
    # the d180 head rounds the weight space up to 8 bytes
    assert parcel.head["weight_content_len"] == (len(weights) if target == "v120" else (len(weights) + 7) // 8 * 8)
    # the laid-out weights travel as 16-bit buffers, and compression shows in them
    assert "Word16Values" in [held[id(op)][0] for op in ops if op.io_type == "const"]
    compressed = [op for op in ops if op._weights_compress_info is not None]
    assert bool(compressed) == compress


@pytest.mark.parametrize("target", ["v120", "d180"])
def test_read_only_row_contents(npuc, compiled, tmp_path, write_graph, target, RefMode):
    model = write_graph(tmp_path / "m.pb", scalar_broadcast_model)
    status, lines = npuc("--model", model, "--input", "x=1,4,16", "--output", "z",
                         "--target", target, "-o", "m.bin", "--quiet")
    assert status == 0, lines
    (ops, parcel, held), = compiled
    rows = [op for op in ops if op.ro_size > 0]
    assert rows and all(type(op.ro_hard_value).__name__ == "Word16Values" for op in rows)
    commands, weights = expected_contents(ops, held, target, RefMode)
    assert parcel.head["cmd_content"] == commands
    assert parcel.head["weight_content"] == weights and weights.endswith(bytes.fromhex("003c") * 16)



def scaled_conv_model(tf):
    # a convolution's laid-out filter and bias, and a constant channel scale after it
    x = tf.placeholder(tf.float32, [1, 6, 6, 3], name="x")
    w = tf.constant(np.linspace(-1, 1, 3 * 3 * 3 * 4, dtype=np.float32).reshape(3, 3, 3, 4), name="w")
    b = tf.constant(np.arange(4, dtype=np.float32) / 8, name="b")
    y = tf.multiply(tf.nn.relu(tf.nn.bias_add(tf.nn.conv2d(x, w, [1, 1, 1, 1], "SAME"), b)), tf.constant(SCALE))
    # and a run-time scalar added to it, broadcast with a read-only row of ones
    tf.add(y, tf.reshape(tf.reduce_mean(y, axis=[1, 2, 3]), [1]), name="out")


SCALE = np.array([0.1, -2.5, 3.0, 1e-3], np.float32)


@pytest.mark.parametrize("target", ["v120", "d180"])
def test_the_pack_reads_each_constants_codes_where_they_lie(write_graph, config, tmp_path, monkeypatch, target,
                                                            RefMode):
    """The weight content takes every constant's codes and every read-only row from the
    operator's own buffer: the pack makes no host object of them (an operator has none until
    the host reads its hard_value or ro_hard_value, and every one of ours holds a reference
    to its class), and what it packs is what the operators hold, the scale's codes those
    numpy gives it."""
    import sys
    from npu_compiler.v120.graphdef_driver import load_frozen_graph
    from npu_compiler.v150.graphdef_layers import Word16Values
    monkeypatch.chdir(tmp_path)
    write_graph(tmp_path / "m.pb", scaled_conv_model)
    config.CONFIG_DIR, config.MODEL_FILE = str(tmp_path), "m.pb"
    config.INPUT_OPS, config.OUTPUT_OPS, config.FP16_OUT_OPS = {"x": [1, 6, 6, 3]}, ["out"], []
    loaded = load_frozen_graph(str(tmp_path / "m.pb"), config)
    if target == "v120":
        from npu_compiler.v120.graphdef_driver import CompileDriver
        driver = CompileDriver()
        driver.process_ops(graph=loaded)
    else:
        from npu_compiler.d180.compile_driver import CompileDriver
        driver = CompileDriver()
        driver.process_ops(loaded.graph_def.node, graph=loaded)
    host_objects = sys.getrefcount(Word16Values)
    weights = driver.pack_into_parcel().head["weight_content"]
    assert sys.getrefcount(Word16Values) == host_objects
    constants = [op for op in driver._ops if op.io_type == "const" and op.ref_mode == RefMode.NoRef]
    packed = {}
    for op in constants:
        codes = np.asarray(op.hard_value).astype("<u2").tobytes()
        assert weights[op.data_addr:op.data_addr + len(codes)] == codes, op.name
        packed[op.name] = codes
    rows = [op for op in driver._ops if op.ro_size > 0]
    for op in rows:
        codes = np.asarray(op.ro_hard_value).astype("<u2").tobytes()
        assert weights[op.ro_addr:op.ro_addr + len(codes)] == codes == bytes.fromhex("003c") * (len(codes) // 2), op.name
    assert rows and sys.getrefcount(Word16Values) > host_objects  # the reads above made host objects
    assert np.float16(SCALE).view("<u2").tobytes() in packed.values()
    assert len(packed) >= 2 and sum(map(len, packed.values())) >= 2 * 3 * 3 * 3 * 4
