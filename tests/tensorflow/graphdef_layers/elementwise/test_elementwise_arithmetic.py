import re

import numpy as np
import pytest

BROADCAST = "[ERROR] broadcasting both input ops are not supported, "


@pytest.mark.parametrize("in0, calc, in1, result", [
    ([1, 8, 8, 16], "Add", [8, 8, 16], ("ElementWise", False)),
    ([1, 8, 8, 16], "Add", [16], ("TensorVector", False)),
    ([16], "Sub", [1, 8, 8, 16], ("TensorVector", True)),
    ([1, 8, 8, 16], "Mul", [1], ("TensorScalar", False)),
    ([], "Div", [1, 8, 8, 16], ("TensorScalar", True)),
    ([3, 1], "Sub", [3, 4], ("TensorScalar", True)),
    ([1, 1, 4], "Div", [2, 3, 4], ("TensorVector", True)),
    ([1, 1, 4], "RealDiv", [2, 3, 4], ("TensorVector", True)),
    ([1, 1, 4], "Add", [2, 3, 4], ("TensorVector", False)),
    ([4], "Mul", [2, 3, 4], ("TensorVector", False)),
    ([2, 3, 4], "Sub", [2, 1, 1], ("TensorScalar", False)),
    ([], "Sub", [1, 1], ("ElementWise", False)),        # every scalar form simplifies to [1]
    ([1, 3], "Div", [3], ("ElementWise", False)),        # leading ones aside the shapes are equal
    ([2, 2], "Sub", [2, 2], ("ElementWise", False)),
])
def test_command_form(gl, in0, calc, in1, result):
    shape = list(np.broadcast_shapes(tuple(in0), tuple(in1)))
    assert gl.OpsArithBase.get_cmd_op(in0, in1, shape, calc) == result


@pytest.mark.parametrize("in0, calc, in1, message", [
    ([3, 1], "Add", [1, 4], BROADCAST + "[3, 1] Add [1, 4]"),
    # equal counts: the first input is the large one, and it needs broadcasting too
    ([4, 1], "Sub", [1, 4], BROADCAST + "[4, 1] Sub [1, 4]"),
    ([3, 4], "Add", [2, 3, 4], "[ERROR] [3, 4] Add [2, 3, 4] not supported"),
    ([1, 3, 1], "Add", [2, 3, 4], "[ERROR] [1, 3, 1] Add [2, 3, 4] not supported"),
    ([2, 1, 4], "Add", [2, 3, 4], "[ERROR] [2, 1, 4] Add [2, 3, 4] not supported"),
    ([2, 3, 1], "Add", [2, 3, 4], "[ERROR] [2, 3, 1] Add [2, 3, 4] not supported"),
])
def test_command_form_refusals(gl, in0, calc, in1, message):
    shape = list(np.broadcast_shapes(tuple(in0), tuple(in1)))
    with pytest.raises(AssertionError, match="^" + re.escape(message) + "$"):
        gl.OpsArithBase.get_cmd_op(in0, in1, shape, calc)


def test_shape_pass_refines_the_scalar_form(Op, Tensor, capsys):
    # a compile-time value takes the scalar forms, first or second
    sub = Op("OpsSub", Tensor([1], [2.0]), Tensor([2, 3]))
    assert (sub.cmd_op, sub._is_rscalar, sub._is_expand_scalar) == ("TensorRScalar", True, False)
    sub = Op("OpsSub", Tensor([2, 3]), Tensor([1], [2.0]))
    assert (sub.cmd_op, sub._is_rscalar, sub._is_expand_scalar) == ("TensorScalar", False, False)
    # a run-time value of another last dimension is expanded to a vector
    add = Op("OpsAdd", Tensor([1]), Tensor([2, 5, 7]))
    assert (add.cmd_op, add._is_expand_scalar, add._shape, add._size) == ("TensorVector", True, [2, 5, 7], 140)
    add.update_weights()
    add.acquire_tmp_size()
    assert (add.tmp_size, add.ro_size, list(add.ro_value)) == (14, 14, [1.0] * 7)
    assert add._compress_info is None and list(add.ro_hard_value) == [0x3C00] * 7
    # ... and one of the same last dimension is a vector of one element, slow once large
    for n, warned in [(1024, False), (1025, True)]:
        capsys.readouterr()
        add = Op("OpsAdd", Tensor([1, n, 1], name="big"), Tensor([1], name="one"))
        assert (add.cmd_op, add._is_expand_scalar) == ("TensorVector", False)
        out = capsys.readouterr().out
        assert ("[WARN] Add: big [1, %d, 1] and one [1] in NPU may be slow" % n in out) == warned
    # a smaller operand of several values, [k, 1, ...], is expanded to an ElementWise operand
    mul = Op("OpsMul", Tensor([2, 8, 8, 16]), Tensor([2, 1, 1, 1], [1.0, 2.0]))
    assert (mul.cmd_op, mul._is_expand_scalar) == ("ElementWise", True)
    assert mul._get_matmul_batch_out("ElementWise", mul.input_ops[1]) == (2, 1024)
    mul.update_weights()
    mul.acquire_tmp_size()
    assert (mul.tmp_size, len(mul.ro_value)) == (4096, 1024)
    mul = Op("OpsMul", Tensor([1, 3, 8, 16]), Tensor([1, 3, 1, 1]))
    assert mul._get_matmul_batch_out("ElementWise", mul.input_ops[1]) == (3, 128)


def test_expansion_sizes_and_refusals(gl, Op, Tensor, tracker):
    add = Op("OpsAdd", Tensor([1, 5, 5, 32]), Tensor([1]))
    assert add._get_matmul_batch_out("TensorVector", add.input_ops[1]) == (1, 32)
    with pytest.raises(AssertionError, match=r"^\[BUG\] op Add shape \[1, 5, 5, 32\] error$"):
        add._get_matmul_batch_out("TensorVector", add.input_ops[0])
    with pytest.raises(AssertionError, match=r"^\[BUG\] op Add shape \[1, 4, 1, 3\] error$"):
        add._get_matmul_batch_out("ElementWise", Tensor([1, 4, 1, 3]))
    ones = Op("OpsAdd", Tensor([1, 1]), Tensor([1]))
    assert ones._get_matmul_batch_out("TensorVector", ones.input_ops[1]) == (1, 1)
    # the fc command counts the expansion's rows in 8 bits: 256 values do not fit
    assert Op("OpsMul", Tensor([255, 4]), Tensor([255, 1]))._is_expand_scalar
    with pytest.raises(AssertionError, match=r"^\[ERROR\] op Mul: the smaller operand \[256, 1\] has 256 values, "
                                             r"more than the 255 rows one expansion command takes$"):
        Op("OpsMul", Tensor([256, 4]), Tensor([256, 1]))


def test_shape_pass_waits_and_counts_inputs(gl, tracker, Tensor):
    add = gl.OpsAdd("add_1", {}, tracker)
    add.input_ops = [Tensor(None), Tensor([2])]
    assert add.gen_shape() is False and add._shape is None and add.cmd_op == ""
    add.input_ops = [Tensor([2])] * 3
    with pytest.raises(AssertionError, match=r"^\[ERROR\] add_1 input num of Add must be 2, but it's 3$"):
        add.gen_shape()
    fresh = gl.OpsDiv("d", {}, tracker)
    assert (fresh.cmd_op, fresh._is_expand_scalar, fresh._is_rscalar, fresh.input_num, fresh.device) == (
        "", False, False, 2, "npu")


@pytest.mark.parametrize("a, calc, b, expected", [
    ([7], "Div", [2], [3.5]),
    ([1.0], "Div", [0.0], [np.inf]),
    ([-7], "FloorDiv", [2], [-4.0]),
    ([-7], "FloorMod", [2], [1.0]),
    ([7], "FloorMod", [-2], [-1.0]),
    ([1, 2], "Equal", [1, 3], [True, False]),
    ([[5]], "Sub", [[1, 2], [3, 4]], [4, 3, 2, 1]),
    ([1, 5, 3], "Maximum", [4], [4, 5, 4]),
])
def test_calc_binary(gl, a, calc, b, expected):
    assert gl.OpsArithBase.calc_binary(np.array(a), np.array(b), calc) == expected


def test_calc_binary_refuses_unknown_types(gl):
    with pytest.raises(AssertionError, match=r"^\[ERROR\] Pow not supported$"):
        gl.OpsArithBase.calc_binary(np.array([1]), np.array([2]), "Pow")


@pytest.mark.parametrize("cls, fn, a_shape, b_shape", [
    ("OpsAdd", lambda tf, a, b: tf.add(a, b), [2, 3], [3]),
    ("OpsAddV2", lambda tf, a, b: tf.raw_ops.AddV2(x=a, y=b), [1, 3], [1]),
    ("OpsSub", lambda tf, a, b: tf.subtract(a, b), [1], [2, 2]),
    ("OpsMul", lambda tf, a, b: tf.multiply(a, b), [1, 4], [2, 3, 4]),
    ("OpsMul", lambda tf, a, b: tf.multiply(a, b), [2, 3, 4], [2, 1, 1]),
    ("OpsDiv", lambda tf, a, b: tf.divide(a, b), [2, 3], [2, 3]),
    ("OpsRealDiv", lambda tf, a, b: tf.realdiv(a, b), [4], [1]),
    ("OpsPow", lambda tf, a, b: tf.pow(a, b), [2, 2], [1]),
])
def test_folding_equals_tensorflow(tf, Op, Tensor, tf_value, cls, fn, a_shape, b_shape):
    rng = np.random.default_rng(7)
    a = rng.uniform(0.5, 4.0, a_shape).astype(np.float32)
    b = rng.uniform(-3.0, 3.0, b_shape).astype(np.float32)
    b[b == 0] = 1.0
    op = Op(cls, Tensor(a_shape, a), Tensor(b_shape, b))
    op.prepare_content()
    assert op.is_content_prepared and op._is_resident
    np.testing.assert_allclose(list(op.value), tf_value(lambda x, y: fn(tf, x, y), a, b), rtol=1e-6)
    assert op.size == 2 * len(op.value)
    op.write_op_cmd()
    assert op.cmd == [] and op.cmd_type == []


def test_folding_division_by_zero_and_waiting(tf, Op, Tensor, tf_value):
    div = Op("OpsDiv", Tensor([3], [1.0, -1.0, 0.0]), Tensor([1], [0.0]))
    div.prepare_content()
    expected = tf_value(lambda x, y: tf.divide(x, y), [1.0, -1.0, 0.0], [0.0])
    assert list(div.value)[:2] == list(expected[:2]) == [np.inf, -np.inf]
    assert np.isnan(div.value[2]) and np.isnan(expected[2])
    add = Op("OpsAdd", Tensor([3], [1.0, 2.0, 3.0]), Tensor([1]))
    add.prepare_content()
    assert add.value is None and not add.is_content_prepared


def words_of(op):
    return list(op.cmd_type), list(op.cmd)


def test_command_writing_of_each_form(Op, Tensor, expected_commands, space, f16):
    DATA, CMD, DATA_IN = space["DATA"], space["CMD"], space["DATA_IN"]
    # ElementWise: equal counts keep the graph order
    a, b = Tensor([1, 16, 16, 8], io_type="in", data_addr=0x40), Tensor([1, 16, 16, 8], data_addr=0x80)
    add = Op("OpsAdd", a, b)
    add._cmd_attrs["kept"] = 1
    add.write_op_cmd()
    request = {"kept": 1, "data0_addr": DATA_IN | 0x40, "data1_addr": DATA | 0x80, "calc_type": "Add",
               "shape": [1, 16, 16, 8], "out_addr": DATA | 0x400, "cmd_addr": CMD | 0x100}
    assert add._cmd_attrs == request
    assert words_of(add) == expected_commands(("ElementWise", request))
    # TensorVector with the vector first: the main command, then 0 - result in place
    sub = Op("OpsSub", Tensor([8], data_addr=0x40), Tensor([1, 4, 4, 8], data_addr=0x80), io_type="separate_out")
    sub.write_op_cmd()
    main = {"data0_addr": DATA | 0x80, "data1_addr": DATA | 0x40, "calc_type": "Sub", "shape": [1, 4, 4, 8],
            "out_addr": space["DATA_OUT"] | 0x400, "cmd_addr": CMD | 0x100}
    main_kinds, main_words = expected_commands(("TensorVector", main))
    fix = {"data_addr": space["DATA_OUT"] | 0x400, "scalar": 0, "calc_type": "RSub", "shape": [1, 4, 4, 8],
           "out_addr": space["DATA_OUT"] | 0x400, "cmd_addr": CMD | (0x100 + 4 * len(main_words))}
    assert words_of(sub) == expected_commands(("TensorVector", main), ("TensorRScalar", fix))
    sub.write_op_cmd()  # written again: the same commands, not appended to the first ones
    assert words_of(sub) == expected_commands(("TensorVector", main), ("TensorRScalar", fix))
    # TensorScalar and TensorRScalar carry the value's fp16 code
    mul = Op("OpsMul", Tensor([1, 4, 4, 8], data_addr=0x80), Tensor([], [2.0]))
    mul.write_op_cmd()
    assert mul._cmd_attrs["scalar"] == f16(2.0) == 0x4000
    assert words_of(mul) == expected_commands(("TensorScalar", {
        "data_addr": DATA | 0x80, "scalar": 0x4000, "calc_type": "Mul", "shape": [1, 4, 4, 8],
        "out_addr": DATA | 0x400, "cmd_addr": CMD | 0x100}))
    div = Op("OpsDiv", Tensor([1], [3.0]), Tensor([2, 8], data_addr=0x80))
    div.write_op_cmd()
    assert words_of(div) == expected_commands(("TensorRScalar", {
        "data_addr": DATA | 0x80, "scalar": f16(3.0), "calc_type": "Div", "shape": [2, 8],
        "out_addr": DATA | 0x400, "cmd_addr": CMD | 0x100}))


def test_command_writing_of_the_expanded_form(Op, Tensor, expected_commands, space, f16):
    DATA, CMD = space["DATA"], space["CMD"]
    div = Op("OpsDiv", Tensor([1], data_addr=0x40), Tensor([1, 8, 8, 16], data_addr=0x80))
    assert (div.cmd_op, div._is_expand_scalar, div._is_rscalar) == ("TensorVector", True, True)
    div.update_weights()
    div.acquire_tmp_size()
    div.ro_type, div.ro_addr, div.tmp_addr = "const", 0x20, 0x800
    div.write_op_cmd()
    expansion = {"weight_addr": space["WEIGHT"] | 0x20, "data_addr": DATA | 0x40, "out_addr": DATA | 0x800,
                 "cmd_addr": CMD | 0x100, "weight_len": 16, "data_shape": [1, 1], "weight_shape": [1, 16],
                 "out_shape": [1, 16], "bias_value": None, "compress_enable": False, "frozen_weight": True,
                 "weight_format": "IO"}
    n0 = len(expected_commands(("MatMul", expansion))[1])
    main = {"data0_addr": DATA | 0x80, "data1_addr": DATA | 0x800, "calc_type": "Div", "shape": [1, 8, 8, 16],
            "out_addr": DATA | 0x400, "cmd_addr": CMD | (0x100 + 4 * n0)}
    n1 = len(expected_commands(("TensorVector", main))[1])
    fix = {"data_addr": DATA | 0x400, "scalar": f16(1.0), "calc_type": "RDiv", "shape": [1, 8, 8, 16],
           "out_addr": DATA | 0x400, "cmd_addr": CMD | (0x100 + 4 * (n0 + n1))}
    assert words_of(div) == expected_commands(("MatMul", expansion), ("TensorVector", main), ("TensorRScalar", fix))
    assert div.cmd_type[0] == "fc"


def test_compressed_expansion_row(config, Op, Tensor):
    config.COMPRESS_ENABLE = True
    add = Op("OpsAdd", Tensor([1, 4, 16]), Tensor([1]))
    add.update_weights()
    add.acquire_tmp_size()
    info = add._compress_info
    assert info is not None and info.mask_len > 0
    assert add.ro_size == 2 * len(add.ro_hard_value) == info.mask_len + info.compress_len


@pytest.mark.parametrize("compress", [False, True])
@pytest.mark.parametrize("large, small, n", [([2, 8, 8, 16], [2, 1, 1, 1], 1024),  # a row of many MAC-array tiles
                                              ([2, 5, 7], [1], 7)])
def test_expansion_row_is_the_generators_layout(gl, config, Op, Tensor, compress, large, small, n):
    """The row of ones as the generator's host entries lay it out and compress it."""
    config.COMPRESS_ENABLE = compress
    mul = Op("OpsMul", Tensor(large), Tensor(small))
    assert mul._is_expand_scalar and mul._get_matmul_batch_out(mul.cmd_op, mul.input_ops[1])[1] == n
    mul.update_weights()
    values, codes = gl.instr_gen.layout_weights("MatMul", dict(
        weight_shape=[1, n], weight_value=np.ones(n), bias_value=None, weight_format="int16",
        bias_format="int16", weight_scale=None, bias_scale=None, data_format="int16", out_format="int16"))
    np.testing.assert_array_equal(np.asarray(mul.ro_value), values)
    if not compress:
        assert mul._compress_info is None and list(mul.ro_hard_value) == codes.tolist()
        return
    scale, bias, mask, words = gl.instr_gen.compress(list(values))
    info = mul._compress_info
    assert list(mul.ro_hard_value) == mask + words and (info.scale_f16, info.bias_f16) == (scale, bias)
    assert (info.mask_len, info.compress_len) == (2 * len(mask), 2 * len(words))


def test_bias_add(gl, tracker, Tensor, graph_nodes, capsys):
    nodes = graph_nodes(lambda tf: [tf.nn.bias_add(tf.placeholder(tf.float32, s), tf.ones([32]), data_format=f,
                                                   name=n)
                                    for s, f, n in [([1, 7, 7, 32], "NHWC", "nhwc"), ([1, 32, 7, 7], "NCHW", "bias_1")]])
    bias = gl.OpsBiasAdd("b", nodes["nhwc"].attr, tracker)
    assert bias._data_format == b"NHWC"
    bias.input_ops = [Tensor(None), Tensor([32])]
    assert bias.gen_shape() is False
    bias.input_ops = [Tensor([1, 7, 7, 32]), Tensor([32])]
    assert bias.gen_shape() is True
    assert (bias._shape, bias._size, bias.cmd_op, bias.get_weights_num(), bias.get_flops()) == (
        [1, 7, 7, 32], 3136, "TensorVector", 32, 1568)
    bias.input_ops = [Tensor([1, 7, 7, 32]), Tensor([16])]
    with pytest.raises(ValueError) as info:
        bias.gen_shape()
    assert str(info.value) == "[ERROR] b BiasAdd: shapes [1, 7, 7, 32] and [16] do not broadcast"
    nchw = gl.OpsBiasAdd("bias_1", nodes["bias_1"].attr, tracker)
    with pytest.raises(AssertionError, match=r"^\[ERROR\] bias_1 data format error$"):
        nchw.gen_shape()
    bare = gl.OpsBiasAdd("bare", {}, tracker)
    assert capsys.readouterr().out.startswith("parse error: ")
    with pytest.raises(AssertionError, match=r"^\[ERROR\] bare data format error$"):
        bare.gen_shape()


def test_pow_shape_pass(Op, Tensor, gl, tracker):
    pow_ = Op("OpsPow", Tensor([1, 4, 4, 3]), Tensor([1, 1], [2.0]))
    assert (pow_._shape, pow_._size) == ([1, 4, 4, 3], 96)
    for exponent, message in [(Tensor([3], [1, 2, 3]), r"^\[ERROR\] op Pow only supports Tensor with Scalar$"),
                              (Tensor([3]), r"^\[ERROR\] op Pow input_ops type error!: its exponent '\S+' is computed "
                                            r"when the model runs, not known when it compiles$")]:
        with pytest.raises(AssertionError, match=message):
            Op("OpsPow", Tensor([2]), exponent)
    waiting = gl.OpsPow("p", {}, tracker)
    waiting.input_ops = [Tensor(None), Tensor([3])]
    assert waiting.gen_shape() is False


def test_squared_difference(Op, Tensor, expected_commands, space):
    with pytest.raises(AssertionError, match=r"^\[ERROR\] op SquaredDifference input shape must be equal$"):
        Op("OpsSquaredDifference", Tensor([1, 4]), Tensor([4]))
    sd = Op("OpsSquaredDifference", Tensor([2, 3], io_type="in", data_addr=0x10), Tensor([2, 3], data_addr=0x20),
            io_type="separate_out")
    sd.prepare_content()
    sd.acquire_tmp_size()
    assert (sd._shape, sd._size, sd.tmp_size, sd.is_content_prepared) == ([2, 3], 12, 12, False)
    assert (sd.get_flops(), sd.get_weights_num()) == (12, 0)
    sd.tmp_addr = 0x200
    sd.write_op_cmd()
    assert words_of(sd) == expected_commands(("SquaredDifference", {
        "data0_addr": space["DATA_IN"] | 0x10, "data1_addr": space["DATA"] | 0x20, "shape": [2, 3],
        "tmp_addr": space["DATA"] | 0x200, "out_addr": space["DATA_OUT"] | 0x400, "cmd_addr": space["CMD"] | 0x100}))
    constants = Op("OpsSquaredDifference", Tensor([2], [1, 2]), Tensor([2], [3, 4]))
    with pytest.raises(AssertionError, match=r"^\[ERROR\] \S+ SquaredDifference prepare content: every input \(.*\) is a constant"):
        constants.prepare_content()


def test_costs(Op, Tensor):
    assert (Op("OpsAdd", Tensor([1, 8, 8, 16]), Tensor([16])).get_flops(),
            Op("OpsAdd", Tensor([1, 8, 8, 16]), Tensor([16])).get_weights_num()) == (1024, 0)
    assert Op("OpsDiv", Tensor([1, 8, 8, 16]), Tensor([16], np.ones(16))).get_weights_num() == 0
    assert Op("OpsSub", Tensor([]), Tensor([])).get_flops() == 1
    assert Op("OpsPow", Tensor([2, 3]), Tensor([1], [2.0])).get_flops() == 6
