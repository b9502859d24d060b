"""Matrix multiplies: shapes and limits, compile-time products against TensorFlow, weight
layout and compression, the fc request for constant and run-time weights, counts."""
import re

import numpy as np
import pytest

CMD, DATA, DATA_IN, WEIGHT = 0x20000000, 0x10000000, 0x30000000, 0x60000000


def rand(*shape, seed=0):
    return np.random.default_rng(seed).standard_normal(shape).astype(np.float32)


def matmul(tf, a, b, *bias):
    y = tf.matmul(a, b, name="op" if not bias else "mm")
    if bias:
        tf.nn.bias_add(y, bias[0], name="op")


def batch_matmul(tf, a, b):
    tf.linalg.matmul(a, b, name="op")


SHAPES = [  # class, data, weight -> shape, data view
    ("OpsMatMul", [4, 3], [3, 5], [4, 5], [4, 3]),
    ("OpsMatMul", [255, 8], [8, 2], [255, 2], [255, 8]),
    ("OpsBatchMatMulV2", [2, 100, 64], [64, 32], [2, 100, 32], [200, 64]),
    ("OpsBatchMatMulV2", [1, 1, 255, 8], [8, 4], [1, 1, 255, 4], [255, 8]),
    ("OpsBatchMatMulV2", [255, 64], [64, 3], [255, 3], [255, 64]),
]


@pytest.mark.parametrize("cls, data, weight, shape, view", SHAPES)
def test_shapes_and_folded_rows(wire, tf_run, cls, data, weight, shape, view):
    build = matmul if cls == "OpsMatMul" else batch_matmul
    op, _ = wire(cls, [("a", data), ("b", rand(*weight))], build)
    assert op.gen_shape() is True
    assert op.shape == list(tf_run(lambda tf: build(tf, tf.zeros(data), tf.zeros(weight)), "op").shape) == shape
    assert op.size == 2 * int(np.prod(shape)) and op.cmd_op == "MatMul" and op._frozen_weight is True
    if cls == "OpsBatchMatMulV2":
        assert op._data_shape == view


REFUSALS = [  # class, data, weight, message
    ("OpsMatMul", [256, 3], [3, 5], r"^\[ERROR\] op MatMul input op0 batch 256 not supported, batch should less"),
    ("OpsMatMul", [4, 3], [2, 5], r"^\[ERROR\] op MatMul in_channel error, 3 2$"),
    # A graph may declare operands of another rank; they are refused before any step reads
    # them as matrices.
    ("OpsMatMul", [4, 8], [8, 4, 16], r"^\[ERROR\] op MatMul weight shape \[8, 4, 16\] is not a matrix$"),
    ("OpsMatMul", [4, 8], [8], r"^\[ERROR\] op MatMul weight shape \[8\] is not a matrix$"),
    ("OpsMatMul", [2, 4, 8], [8, 4], r"^\[ERROR\] op MatMul data shape \[2, 4, 8\] is not a matrix$"),
    ("OpsBatchMatMulV2", [3, 100, 64], [64, 32], r"^\[ERROR\] op BatchMatMul input op0 batch 300 not supported, batch"),
    ("OpsBatchMatMulV2", [256, 64], [64, 32], r"^\[ERROR\] op BatchMatMul input op0 batch 256 not supported"),
    ("OpsBatchMatMulV2", [3, 100, 64], [1, 64, 32], r"^\[ERROR\] BatchMatMul weight shape \[1, 64, 32\] not supported$"),
]


@pytest.mark.parametrize("cls, data, weight, message", REFUSALS)
def test_refusals(wire, cls, data, weight, message):
    op, _ = wire(cls, [("a", data), ("b", rand(*weight))], lambda tf, a, b: None)
    with pytest.raises(AssertionError, match=message):
        op.gen_shape()
    assert op.shape is None


@pytest.mark.parametrize("cls, kind, data, weight", [("OpsMatMul", "MatMul", [4, 3], [3, 5]),
                                                     ("OpsBatchMatMulV2", "BatchMatMulV2", [1, 2, 4], [4, 3])])
def test_a_constant_data_operand_beside_a_run_time_weight_is_refused_naming_both(wire, cls, kind, data, weight):
    build = batch_matmul if cls == "OpsBatchMatMulV2" else matmul
    op, _ = wire(cls, [("a", rand(*data)), ("b", weight)], build)
    assert op.gen_shape()
    with pytest.raises(AssertionError, match=r"^\[ERROR\] op %s: its data operand a is a constant and its weight b is "
                                             r"computed at run time; " % kind):
        op.prepare_content()
    assert not op.is_content_prepared


def test_a_constant_data_operand_read_by_another_reader_is_refused_in_one_line(npuc, tmp_path, write_graph):
    """A Reshape of a constant as the first operand of a product over a run-time weight,
    the constant also read through a slice: one "[ERROR] " line naming the product and its
    operands, on both later targets."""
    def build(tf):
        x = tf.placeholder(tf.float32, [4, 3], name="x")
        w = tf.constant(np.linspace(-1, 1, 8).astype(np.float32), name="w")
        tf.identity(tf.linalg.matmul(tf.reshape(w, [1, 2, 4], name="a"), x, name="bmm"), name="o1")
        tf.identity(tf.slice(w, [2], [3]) + 1.0, name="o2")
    path = write_graph(build, "m.pb")
    for target in ("v120", "d180"):
        status, lines = npuc("--model", path, "--input", "x=4,3", "--output", "o1", "--output", "o2", "--target",
                             target, "-o", str(tmp_path / ("m-%s.bin" % target)))
        assert status == 1 and not any(line.startswith("[BUG] ") for line in lines), lines
        errors = [line for line in lines if line.startswith("[ERROR] ")]
        # (the weight is the input x, or the copy of it the load writes where a graph input feeds a product)
        assert len(errors) == 1 and re.match(r"^\[ERROR\] bmm BatchMatMulV2: its data operand a is a constant and its "
                                             r"weight x(_copy)? is computed at run time; the NPU multiplies data "
                                             r"computed at run time alone$", errors[0]), lines


@pytest.mark.parametrize("flag", ["transpose_a", "transpose_b"])
def test_transposed_operands_are_refused(wire, flag):
    op, _ = wire("OpsMatMul", [("a", [3, 3]), ("b", rand(3, 3))],
                 lambda tf, a, b: tf.matmul(a, b, name="op", **{flag: True}))
    with pytest.raises(AssertionError, match=r"^\[ERROR\] op MatMul with %s is not supported$" % flag):
        op.gen_shape()


def test_waits_for_shapes(wire, gl, tracker):
    op, (a, b) = wire("OpsMatMul", [("a", [4, 3]), ("b", rand(3, 5))], matmul)
    late = gl.OpsPlaceholder("late", {}, tracker)
    op.input_ops = [late, b]
    assert op.gen_shape() is False and op.cmd_op == "" and op.shape is None


FOLDS = [  # class, data, weight, bias
    ("OpsMatMul", [4, 3], [3, 5], None),
    ("OpsMatMulBiasAdd", [2, 3], [3, 4], [4]),
    ("OpsBatchMatMulV2", [2, 2, 3], [3, 4], None),
]


@pytest.mark.parametrize("cls, data, weight, bias", FOLDS)
def test_constant_products_equal_tensorflow(wire, tf_run, cls, data, weight, bias):
    a, b = rand(*data, seed=1), rand(*weight, seed=2)
    inputs = [("a", a), ("b", b)] + ([("c", rand(*bias, seed=3))] if bias else [])
    build = batch_matmul if cls == "OpsBatchMatMulV2" else matmul
    op, ins = wire(cls, inputs, build)
    assert op.gen_shape()
    op.prepare_content()
    expected = tf_run(lambda tf: build(tf, *[tf.constant(v) for _, v in inputs]), "op")
    np.testing.assert_allclose(np.asarray(op.value), expected.ravel(), rtol=1e-6, atol=1e-6)
    assert op.is_content_prepared and op.is_resident and op.size == 2 * expected.size
    op.write_op_cmd()
    assert list(op.cmd) == []


def test_constant_weight_laid_out_once(wire, gl):
    weight, bias = rand(100, 10), rand(10, seed=1)
    op, (a, b, c) = wire("OpsMatMulBiasAdd", [("a", [4, 100]), ("b", weight), ("c", bias)], matmul)
    op.gen_shape()
    op.update_weights()
    r = op._cmd_attrs
    assert (r["data_shape"], r["weight_shape"], r["out_shape"], r["weight_format"]) == ([4, 100], [100, 10], [4, 10], "IO")
    expected, codes = gl.instr_gen.layout_weights("MatMul", dict(
        weight_shape=[100, 10], weight_value=weight.astype(np.float64).ravel(), bias_value=list(bias.astype(np.float64)),
        weight_format="int16", bias_format="int16", weight_scale=None, bias_scale=None, data_format="int16",
        out_format="int16"))
    np.testing.assert_array_equal(np.asarray(b.value), expected)
    assert list(b.hard_value) == codes.tolist() and list(c.value) == [] and c.size == 0
    other, _ = wire("OpsMatMul", [("a", [4, 100]), ("b", weight)], matmul)
    other.input_ops = [a, b]
    other.gen_shape()
    other.update_weights()
    assert other._cmd_attrs["bias_value"] is None and len(other._cmd_attrs["weight_value"]) == len(expected)
    # without the bias, it reads a copy of its own, not the stream that holds the bias
    own, own_codes = gl.instr_gen.layout_weights("MatMul", dict(
        weight_shape=[100, 10], weight_value=weight.astype(np.float64).ravel(), bias_value=None,
        weight_format="int16", bias_format="int16", weight_scale=None, bias_scale=None, data_format="int16",
        out_format="int16"))
    np.testing.assert_array_equal(np.asarray(other.ro_value), own)
    assert list(other.ro_hard_value) == own_codes.tolist() and other.ro_size == 2 * len(own)
    np.testing.assert_array_equal(np.asarray(b.value), expected)


@pytest.mark.parametrize("limit, passes", [(1792, True), (1791, False)])
def test_compression_limit_is_checked_before_the_weight_changes(wire, config, limit, passes):
    config.COMPRESS_ENABLE, config.MAC_UNIT, config.COMPRESS_MAX_WEIGHT_NUMS = True, 16, limit
    weight = rand(100, 10)
    op, (a, b, c) = wire("OpsMatMulBiasAdd", [("a", [4, 100]), ("b", weight), ("c", rand(10))], matmul)
    op.gen_shape()
    if passes:
        op.update_weights()
        info = b._weights_compress_info
        assert info is not None and info.mask_len + info.compress_len == 2 * len(b.hard_value)
        return
    with pytest.raises(AssertionError, match=r"^op MatMul weight num cannot be greater than 1791, "
                                             r"weight h\(101->112\), w\(10->16\)$"):
        op.update_weights()
    np.testing.assert_array_equal(np.asarray(b.value), weight.ravel())
    assert not b._weights_processed and len(c.value) == 10


def host_entry(gl, request):
    """The command kinds and words of the generator's host entry for a record."""
    kinds, words = gl.instr_gen.gen_op_cmd("MatMul", dict(request))
    return list(kinds), list(words)


@pytest.mark.parametrize("weight, copies", [([70, 80], 4), ([30, 20], 0)])  # tiles of 64 x 32
def test_run_time_weight_request(wire, gl, weight, copies):
    op, (a, b) = wire("OpsMatMul", [("a", [4, weight[0]]), ("b", weight)], matmul)
    op.gen_shape()
    assert op._frozen_weight is False
    op.update_weights()
    assert "weight_value" not in op._cmd_attrs
    op.acquire_tmp_size()
    tmp = gl.instr_gen.get_tmp_size("MatMul", dict(weight_shape=weight, weight_format="int16"))
    assert op.tmp_size == tmp == (2 * weight[0] * weight[1] if copies else 0)
    a._io_type, a.data_addr, b.data_addr = "in", 0x40, 0x800
    op.data_addr, op.tmp_addr, op.cmd_addr = 0x100, 0x2000, 0x30
    op.write_op_cmd()
    r = op._cmd_attrs
    assert r["frozen_weight"] is False and r["tmp_addr"] == DATA | 0x2000 and "weight_len" not in r
    assert (r["data_addr"], r["weight_addr"], r["out_addr"], r["cmd_addr"]) == \
        (DATA_IN | 0x40, DATA | 0x800, DATA | 0x100, CMD | 0x30)
    # the words: the weight copies into tile order, then the fc; the kinds name the fc alone,
    # as the generator's entry does for the same request
    assert (list(op.cmd_type), list(op.cmd)) == host_entry(gl, r)
    assert op.cmd_type == ["fc"] and len(op.cmd) == 17 * copies + 9


def test_run_time_weight_with_a_bias_is_refused(wire):
    op, (a, b, c) = wire("OpsMatMulBiasAdd", [("a", [4, 30]), ("b", [30, 20]), ("c", rand(20))], matmul)
    op.gen_shape()
    op.update_weights()
    op.data_addr = op.tmp_addr = op.cmd_addr = a.data_addr = b.data_addr = 0
    with pytest.raises(AssertionError, match=r"^\[ERROR\] MatMul with run-time weights can't add a bias"):
        op.write_op_cmd()


@pytest.mark.parametrize("cls, bias, compress", [("OpsMatMul", False, False), ("OpsMatMulBiasAdd", True, False),
                                                 ("OpsMatMulBiasAdd", True, True)])
def test_frozen_weight_request(wire, gl, config, fields_of, cls, bias, compress):
    config.COMPRESS_ENABLE, config.MAC_UNIT = compress, 16
    inputs = [("a", [4, 100]), ("b", rand(100, 10))] + ([("c", rand(10, seed=1))] if bias else [])
    op, ins = wire(cls, inputs, matmul)
    op.gen_shape()
    op.update_weights()
    ins[0]._io_type, ins[0].data_addr = "in", 0x40
    ins[1]._io_type, ins[1].data_addr = "const", 0x400
    op.data_addr, op.cmd_addr = 0x100, 0x30
    op.write_op_cmd()
    r = op._cmd_attrs
    assert r["frozen_weight"] is True and r["weight_len"] == len(ins[1].value)
    assert (r["data_addr"], r["weight_addr"], r["out_addr"], r["cmd_addr"]) == \
        (DATA_IN | 0x40, WEIGHT | 0x400, DATA | 0x100, CMD | 0x30)
    assert (r["data_shape"], r["weight_shape"], r["out_shape"]) == ([4, 100], [100, 10], [4, 10])
    info = ins[1]._weights_compress_info
    assert (("scale" in r, "bias" in r) == (compress, compress)) and (info is not None) == compress
    if compress:
        assert (r["scale"], r["bias"]) == (info.scale_f16, info.bias_f16)
    assert (list(op.cmd_type), list(op.cmd)) == host_entry(gl, r)
    (kind, fields), = fields_of(op)
    assert fields["add_bias"] == bias and (fields["w_total_row"], fields["w_total_col"], fields["batch"]) == (100, 10, 4)


COUNTS = [  # class, data, weight, bias -> weights, flops
    ("OpsMatMul", [4, 3], [3, 5], None, 15, 120),
    ("OpsMatMulBiasAdd", [4, 3], [3, 5], [5], 20, 125),
    ("OpsBatchMatMulV2", [2, 100, 64], [64, 32], None, 2048, 2 * 200 * 64 * 32),  # K counted for every rank
]


@pytest.mark.parametrize("cls, data, weight, bias, weights, flops", COUNTS)
def test_weight_counts_and_flops(wire, cls, data, weight, bias, weights, flops):
    inputs = [("a", data), ("b", rand(*weight))] + ([("c", rand(*bias))] if bias else [])
    op, _ = wire(cls, inputs, lambda tf, *t: None)
    op.gen_shape()
    assert (op.get_weights_num(), op.get_flops()) == (weights, flops)


def test_matmul_compiles(compile_graph):
    w = rand(64, 10)

    def build(tf):
        x = tf.placeholder(tf.float32, [4, 64], name="input")
        tf.identity(tf.matmul(x, w, name="mm"), name="output")
    driver, ops, parcel = compile_graph(build, {"input": [4, 64]}, ["output"])
    assert ops["mm"].cmd_type == ["fc"] and len(ops["mm"].cmd) == 9 and ops["mm"].shape == [4, 10]


def test_batch_matmul_compiles(compile_graph):
    w = rand(64, 32)

    def build(tf):
        x = tf.placeholder(tf.float32, [2, 10, 64], name="input")
        tf.identity(tf.linalg.matmul(x, w, name="bmm"), name="output")
    driver, ops, parcel = compile_graph(build, {"input": [2, 10, 64]}, ["output"])
    bmm = ops["bmm"]
    assert bmm.shape == [2, 10, 32] and bmm.cmd_type == ["fc"]
    assert bmm._cmd_attrs["data_shape"] == [20, 64] and bmm._cmd_attrs["out_shape"] == [20, 32]


def test_matmul_with_bias_add_compiles(compile_graph):
    # The TensorFlow fold list has no MatMul bias-add fold: the product is an fc
    # command and the BiasAdd adds its vector over the product's rows after it.
    w, b = rand(64, 10), rand(10)

    def build(tf):
        x = tf.placeholder(tf.float32, [4, 64], name="input")
        tf.identity(tf.nn.bias_add(tf.matmul(x, w, name="mm"), b, name="bias"), name="output")
    driver, ops, parcel = compile_graph(build, {"input": [4, 64]}, ["output"])
    assert ops["mm"].cmd_type == ["fc"] and ops["mm"].shape == [4, 10]
    assert ops["bias"].shape == [4, 10] and ops["bias"].cmd_type and ops["bias"].input_ops[0] is ops["mm"]


def test_run_time_weight_matmul_compiles(compile_graph, gl):
    # both operands computed: the weight [70, 80], a state of the model given back by its
    # first output, is copied into tile order ahead of the fc
    def build(tf):
        x = tf.placeholder(tf.float32, [4, 70], name="input")
        w = tf.nn.relu(tf.placeholder(tf.float32, [70, 80], name="w"), name="w_out")
        tf.identity(tf.matmul(x, w, name="mm"), name="output")
    driver, ops, parcel = compile_graph(build, {"input": [4, 70], "w": [70, 80]}, ["w_out", "output"])
    mm = ops["mm"]
    kinds, words = host_entry(gl, mm._cmd_attrs)
    assert mm.cmd_type == kinds == ["fc"] and mm._frozen_weight is False
    # the words are the entry's, the copies' included; the chain may end at the fc's next address
    end = len(words) - 8
    assert len(words) == 4 * 17 + 9 and list(mm.cmd[:end]) == words[:end] and list(mm.cmd[end + 1:]) == words[end + 1:]
