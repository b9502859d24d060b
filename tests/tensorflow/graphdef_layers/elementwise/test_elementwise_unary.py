import numpy as np
import pytest

VALUES = [-1000.0, -2.0, -1.0, -0.25, 0.0, 0.5, 1.0, 2.0, 3.0, 7.25, 20.0, 1000.0, -np.inf, np.inf, np.nan]
POSITIVE = [0.0, 0.25, 1.0, 2.0, 4.0, 9.5, 1e4, np.inf, -1.0, np.nan]


@pytest.mark.parametrize("cls, fn, values", [
    ("OpsRelu", "nn.relu", VALUES),
    ("OpsRelu6", "nn.relu6", VALUES),
    ("OpsSelu", "nn.selu", VALUES),
    ("OpsSigmoid", "sigmoid", VALUES),
    ("OpsTanh", "tanh", VALUES),
    ("OpsExp", "exp", VALUES),
    ("OpsExpTemp", "exp", VALUES),  # a split Selu's exponential, folded at compile time
    ("OpsLog", "math.log", POSITIVE),
    ("OpsSqrt", "sqrt", POSITIVE),
    ("OpsSquare", "square", VALUES),
    ("OpsReciprocal", "math.reciprocal", VALUES + [-0.0]),
    ("OpsNeg", "negative", VALUES),
    ("OpsRsqrt", "math.rsqrt", POSITIVE),
    ("OpsAbs", "abs", VALUES),
])
def test_folding_equals_tensorflow(tf, Op, Tensor, tf_value, cls, fn, values):
    shape = [len(values)] if len(values) % 3 else [3, len(values) // 3]
    op = Op(cls, Tensor(shape, values))
    op.prepare_content()
    assert op.is_content_prepared and op._is_resident and op.size == 2 * len(values)
    func = tf
    for part in fn.split("."):
        func = getattr(func, part)
    expected = tf_value(func, np.reshape(values, shape))
    # double precision here, float32 in TensorFlow
    np.testing.assert_allclose(list(op.value), expected, rtol=2e-6, atol=1e-30)
    numbers = ~np.isnan(expected)
    assert np.array_equal(np.signbit(np.asarray(list(op.value))[numbers]), np.signbit(expected[numbers]))
    op.write_op_cmd()
    assert op.cmd == [] and op.cmd_type == []


def test_published_folds(Op, Tensor):
    cases = [("OpsSigmoid", [0.0, 2.0, -1000.0, 1000.0, -np.inf, np.inf], [0.5, 0.8807970780, 0.0, 1.0, 0.0, 1.0]),
             ("OpsSelu", [0.0, 1.0, -1.0, -np.inf], [0.0, 1.0507009874, -1.1113307378, -1.7580993408]),
             ("OpsRelu6", [-1.5, 0.0, 3.0, 6.0, 7.25], [0.0, 0.0, 3.0, 6.0, 6.0]),
             ("OpsTanh", [0.0, 20.0], [0.0, 1.0]),
             ("OpsRsqrt", [4.0, 0.25, 1.0, 0.0], [0.5, 2.0, 1.0, np.inf]),
             ("OpsAbs", [-1.5, 0.0, 2.5, -7.0], [1.5, 0.0, 2.5, 7.0])]
    for cls, values, expected in cases:
        op = Op(cls, Tensor([len(values)], values))
        op.prepare_content()
        np.testing.assert_allclose(list(op.value), expected, rtol=1e-9, err_msg=cls)


def test_folding_adds_nothing_to_tensorflow_s_default_graph(tf, Op, Tensor):
    graph = tf.get_default_graph()
    before = len(graph.get_operations())
    for _ in range(3):
        Op("OpsSelu", Tensor([2], [-1.0, 1.0])).prepare_content()
    assert len(graph.get_operations()) == before


def test_unprepared_inputs_wait(Op, Tensor):
    for cls in ["OpsRelu", "OpsSelu", "OpsExp", "OpsRsqrt", "OpsAbs"]:
        op = Op(cls, Tensor([2]))
        op.prepare_content()
        assert op.value is None and not op.is_content_prepared and not op._is_resident


@pytest.mark.parametrize("cls, shape, size", [
    ("OpsRelu", [], 2), ("OpsRelu6", [2, 0, 3], 2), ("OpsTanh", [1, 4, 4, 8], 256),
    ("OpsExp", [0, 3], 2), ("OpsRsqrt", [1, 4, 4, 8], 256), ("OpsAbs", [1, 8, 8, 3], 384),
    ("OpsFp16ToFp32", [1, 8, 8, 3], 768), ("OpsFp16ToFp32", [], 4),
])
def test_shapes_and_sizes(Op, Tensor, cls, shape, size):
    source = Tensor(shape)
    op = Op(cls, source)
    assert (op._shape, op._size) == (shape, size)
    assert op._shape is not source.shape or shape == []


@pytest.mark.parametrize("cls, message", [
    ("OpsRelu6", r"^\[ERROR\] op Relu6 input_ops error: 2 inputs \(\S+, \S+\), where Relu6 reads 1 input; a control "
                 r"input of the node counts as an input$"),
    ("OpsLog", r"^\[ERROR\] op Log input_ops error: 2 inputs \(\S+, \S+\), where Log reads 1 input; a control input of "
               r"the node counts as an input$"),
    ("OpsAbs", r"^\[ERROR\] op input num of Abs must be 1, but it's 2$"),
    ("OpsFp16ToFp32", r"^\[ERROR\] op input num of Fp16ToFp32 must be 1, but it's 2$"),
])
def test_input_count(Op, Tensor, cls, message):
    with pytest.raises(AssertionError, match=message):
        Op(cls, Tensor([2]), Tensor([2]))


@pytest.mark.parametrize("cls, kind, calc, extra", [
    ("OpsRelu", "Active", "Relu", {"relu_max_value": 0}),
    ("OpsRelu6", "Active", "Relu", {"relu_max_value": 6}),
    ("OpsSelu", "Active", "Selu", {}),
    ("OpsSigmoid", "Active", "Sigmoid", {}),
    ("OpsTanh", "Active", "Tanh", {}),
])
def test_activation_requests(Op, Tensor, expected_commands, space, cls, kind, calc, extra):
    op = Op(cls, Tensor([1, 4, 4, 8], io_type="in", data_addr=0x20), io_type="separate_out")
    op.write_op_cmd()
    request = {"data_addr": space["DATA_IN"] | 0x20, "out_addr": space["DATA_OUT"] | 0x400,
               "cmd_addr": space["CMD"] | 0x100, "calc_type": calc, **extra, "shape": [1, 4, 4, 8]}
    assert op._cmd_attrs == request and op.cmd_op == kind
    assert (list(op.cmd_type), list(op.cmd)) == expected_commands((kind, request))


@pytest.mark.parametrize("cls, kind, calc, scalar", [
    ("OpsExp", "TensorScalar", "Exp", 0),
    ("OpsLog", "TensorScalar", "Log", 0),
    ("OpsSqrt", "TensorScalar", "Pow", 0x3800),
    ("OpsReciprocal", "TensorRScalar", "RDiv", 0x3C00),
    ("OpsNeg", "TensorRScalar", "RSub", 0),
])
def test_unary_requests(Op, Tensor, expected_commands, space, cls, kind, calc, scalar):
    op = Op(cls, Tensor([2, 3], io_type="const", data_addr=0x20))
    op.update_weights()  # a constant input is read by the key its weights step asks for
    op.write_op_cmd()
    request = {"data_addr": space["WEIGHT"] | 0x20, "scalar": scalar, "calc_type": calc, "shape": [2, 3],
               "out_addr": space["DATA"] | 0x400, "cmd_addr": space["CMD"] | 0x100}
    assert op._cmd_attrs == request
    assert (list(op.cmd_type), list(op.cmd)) == expected_commands((kind, request))


def test_unfused_exp_temp_is_refused_by_its_name(Op, Tensor):
    """A split Selu's exponential has no command mode of its own: at run time it is refused,
    naming the operator, before any command or record is written."""
    op = Op("OpsExpTemp", Tensor([2, 3], data_addr=0x20), name="act/exp")
    assert op.cmd_op == "TensorScalar"
    with pytest.raises(AssertionError, match=r"^\[ERROR\] act/exp ExpTemp has no command of its own: it is the "
                       r"exponential of a split Selu, which runs only as the SeluNeg operator the SELU fold makes of "
                       r"the negative branch$"):
        op.write_op_cmd()
    assert op.cmd == [] and op.cmd_type == [] and not op._cmd_attrs


def test_square_request(Op, Tensor, expected_commands, space):
    op = Op("OpsSquare", Tensor([2, 3], data_addr=0x20))
    assert op.cmd_op == ""
    op.write_op_cmd()
    request = {"data0_addr": space["DATA"] | 0x20, "data1_addr": space["DATA"] | 0x20, "calc_type": "Mul",
               "shape": [2, 3], "out_addr": space["DATA"] | 0x400, "cmd_addr": space["CMD"] | 0x100}
    assert op.cmd_op == "ElementWise" and op._cmd_attrs == request
    assert (list(op.cmd_type), list(op.cmd)) == expected_commands(("ElementWise", request))


@pytest.mark.parametrize("shape, commands", [([2048], None), ([1, 16, 16, 8], None)])
def test_rsqrt_commands(Op, Tensor, expected_commands, space, shape, commands):
    op = Op("OpsRsqrt", Tensor(shape, io_type="in", data_addr=0x20), io_type="separate_out")
    op.acquire_tmp_size()
    assert (op.tmp_size, op.get_flops(), op.get_weights_num()) == (4096, 4096, 0)
    op.tmp_addr = 0x800
    op.write_op_cmd()
    first = {"data_addr": space["DATA_IN"] | 0x20, "scalar": 0x3800, "calc_type": "Pow", "shape": shape,
             "out_addr": space["DATA"] | 0x800, "cmd_addr": space["CMD"] | 0x100}
    n = len(expected_commands(("TensorScalar", first))[1])
    second = {"data_addr": space["DATA"] | 0x800, "scalar": 0x3C00, "calc_type": "RDiv", "shape": shape,
              "out_addr": space["DATA_OUT"] | 0x400, "cmd_addr": space["CMD"] | (0x100 + 4 * n)}
    want = expected_commands(("TensorScalar", first), ("TensorRScalar", second))
    assert (list(op.cmd_type), list(op.cmd)) == want
    assert op.cmd_op == "TensorRScalar" and op._cmd_attrs == second
    op.write_op_cmd()  # written again: the same commands, not twice
    assert (list(op.cmd_type), list(op.cmd)) == want


def test_rsqrt_and_abs_command_addresses(Op, Tensor, space):
    # each command of 17 words puts the next 68 bytes behind it; the record is the last one's
    for cls, kinds, operand in [("OpsRsqrt", 2, "data_addr"), ("OpsAbs", 3, "data0_addr")]:
        op = Op(cls, Tensor([3]))
        op.acquire_tmp_size()
        op.tmp_addr = 0x40
        op.write_op_cmd()
        assert len(op.cmd) == 17 * kinds and op.cmd_type == ["op"] * kinds, cls
        assert op._cmd_attrs["cmd_addr"] == space["CMD"] | (0x100 + 68 * (kinds - 1)), cls
        assert op._cmd_attrs[operand] == space["DATA"] | 0x40, cls


def test_abs_commands(Op, Tensor, expected_commands, space):
    """|x| = max(x, 0) - min(x, 0): the maxima and minima in the two halves of the temporary
    buffer, their difference into the output (exact for every fp16 value)."""
    op = Op("OpsAbs", Tensor([2, 3, 4], io_type="in", data_addr=0x20), io_type="separate_out")
    op._cmd_attrs["stale"] = 1
    op.acquire_tmp_size()
    assert (op.tmp_size, op.get_flops(), op.get_weights_num()) == (2 * 48, 0, 0)
    op.tmp_addr = 0x800
    op.write_op_cmd()
    x, shape = space["DATA_IN"] | 0x20, [2, 3, 4]
    maxima = {"data_addr": x, "scalar": 0, "calc_type": "Maximum", "shape": shape, "out_addr": space["DATA"] | 0x800,
              "cmd_addr": space["CMD"] | 0x100}
    n = len(expected_commands(("TensorScalar", maxima))[1])
    minima = dict(maxima, calc_type="Minimum", out_addr=space["DATA"] | (0x800 + 48),
                  cmd_addr=space["CMD"] | (0x100 + 4 * n))
    difference = {"data0_addr": space["DATA"] | 0x800, "data1_addr": space["DATA"] | (0x800 + 48), "calc_type": "Sub",
                  "shape": shape, "out_addr": space["DATA_OUT"] | 0x400, "cmd_addr": space["CMD"] | (0x100 + 8 * n)}
    assert (list(op.cmd_type), list(op.cmd)) == expected_commands(("TensorScalar", maxima), ("TensorScalar", minima),
                                                                  ("ElementWise", difference))
    assert op._cmd_attrs == difference


def test_prepared_or_aliasing_operators_write_nothing(Op, Tensor, RefMode):
    for cls in ["OpsAbs", "OpsFp16ToFp32", "OpsRelu", "OpsExp", "OpsRsqrt", "OpsSquare"]:
        op = Op(cls, Tensor([2]))
        op._is_content_prepared = True
        op.write_op_cmd()
        aliasing = Op(cls, Tensor([2]))
        aliasing.ref_mode = RefMode.OptiValueRef
        aliasing.write_op_cmd()
        assert op.cmd == [] and aliasing.cmd == [], cls


def test_fp16_to_fp32(Op, Tensor, expected_commands, space):
    op = Op("OpsFp16ToFp32", Tensor([1, 8, 8, 3], io_type="in", data_addr=256), data_addr=8192, cmd_addr=64)
    op.write_op_cmd()
    request = {"data_addr": space["DATA_IN"] | 256, "out_addr": space["DATA"] | 8192, "cmd_addr": space["CMD"] | 64,
               "shape": [1, 8, 8, 3]}
    assert (list(op.cmd_type), list(op.cmd)) == expected_commands(("Fp16ToFp32", request)) and len(op.cmd) == 17
    with pytest.raises(AssertionError, match=r"^\[ERROR\] op Fp16ToFp32 reads a tensor computed at run time, "
                                             r"but its input c is known at compile time$"):
        Op("OpsFp16ToFp32", Tensor([2], [1.0, 2.0], name="c")).prepare_content()


def test_costs(Op, Tensor):
    assert [Op(c, Tensor([2, 3])).get_flops() for c in ["OpsExp", "OpsLog", "OpsSqrt", "OpsSquare", "OpsReciprocal",
                                                         "OpsNeg", "OpsRelu", "OpsSigmoid"]] == [0, 0, 6, 6, 6, 6, 0, 0]
    assert Op("OpsNeg", Tensor([])).get_flops() == 1
    assert {Op(c, Tensor([2, 3])).get_weights_num() for c in ["OpsExp", "OpsSquare", "OpsRelu6", "OpsAbs"]} == {0}


# What the requests of one element-wise kind compute, by calc type and scalar, in fp64.
SELU = lambda v: np.where(v > 0, 1.0507009873554805 * v, 1.7580993408473768 * np.expm1(v))
REQUEST_MEANING = {
    ("TensorScalar", "Minimum"): lambda v, s: np.minimum(v, s),
    ("TensorRScalar", "RSub"): lambda v, s: s - v,
    ("Active", "Selu"): lambda v, s: SELU(v),
}


def test_selu_neg_commands_compute_the_negative_branch(Op, Tensor, expected_commands, space, tf):
    """Three requests through one temporary buffer, none reading its own output; run in
    order over the input they give the branch TensorFlow computes."""
    x = np.array([-6.0, -1.5, -0.25, 0.0, 0.5, 3.0], np.float32).reshape(1, 2, 3)
    op = Op("OpsSeluNeg", Tensor(list(x.shape), io_type="in", data_addr=0x20), Tensor(list(x.shape), name="move"),
            io_type="separate_out")
    op.acquire_tmp_size()
    assert op.tmp_size == x.size * 2
    op.tmp_addr = 0x800
    out, tmp = space["DATA_OUT"] | 0x400, space["DATA"] | 0x800
    requests, words = [], 0
    for kind, calc, data, result in [("TensorScalar", "Minimum", space["DATA_IN"] | 0x20, out),
                                     ("Active", "Selu", out, tmp), ("TensorRScalar", "RSub", tmp, out)]:
        attrs = {"data_addr": data, "out_addr": result, "calc_type": calc, "shape": list(x.shape),
                 "cmd_addr": space["CMD"] | (0x100 + 4 * words)}  # chained behind the words before it
        if kind != "Active":
            attrs["scalar"] = 0
        requests.append((kind, attrs))
        words += len(expected_commands((kind, attrs))[1])
    for _ in range(2):  # written anew each time
        op.write_op_cmd()
        assert (list(op.cmd_type), list(op.cmd)) == expected_commands(*requests)
    assert op.cmd_op == "TensorRScalar" and op._cmd_attrs == requests[-1][1]
    buffers = {space["DATA_IN"] | 0x20: x.astype(np.float64)}
    for kind, attrs in requests:
        assert attrs["data_addr"] != attrs["out_addr"] and attrs["data_addr"] in buffers
        scalar = np.array(attrs.get("scalar", 0), np.uint16).view(np.float16).astype(np.float64)
        buffers[attrs["out_addr"]] = REQUEST_MEANING[kind, attrs["calc_type"]](buffers[attrs["data_addr"]], scalar)
    assert requests[-1][1]["out_addr"] == space["DATA_OUT"] | 0x400
    assert {a["out_addr"] for _, a in requests} == {space["DATA_OUT"] | 0x400, space["DATA"] | 0x800}
    with tf.Graph().as_default(), tf.Session() as session:
        neg_scale_alpha = np.float32(-1.0507009873554805 * 1.6732632423543772)
        want = session.run(neg_scale_alpha * (tf.exp(-tf.nn.relu(-tf.constant(x))) - 1.0))
    np.testing.assert_allclose(buffers[space["DATA_OUT"] | 0x400], want, rtol=1e-6, atol=1e-6)


def test_prepared_selu_neg_writes_nothing_and_needs_no_scratch(Op, Tensor):
    op = Op("OpsSeluNeg", Tensor([3], [-1.0, 0.0, 2.0]), Tensor([3], [0.0, 0.0, 0.0], name="move"))
    op.prepare_content()
    op.acquire_tmp_size()
    op.write_op_cmd()
    assert op.is_content_prepared and op.tmp_size == 0 and op.cmd == []
