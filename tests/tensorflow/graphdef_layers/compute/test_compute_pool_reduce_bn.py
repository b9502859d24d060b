"""Pooling, reductions and batch norm: shapes and limits against TensorFlow, their
requests and scratch layout, compile-time reductions and the batch-norm folding."""
import numpy as np
import pytest

CMD, DATA, DATA_IN, DATA_OUT, WEIGHT = 0x20000000, 0x10000000, 0x30000000, 0x40000000, 0x60000000


def rand(*shape, seed=0):
    return np.random.default_rng(seed).standard_normal(shape).astype(np.float32)


# ---- pooling ------------------------------------------------------------------------

def pool(kind, k, s=None, padding="VALID"):
    def build(tf, x):
        getattr(tf.nn, kind)(x, [1, *k, 1], [1, *(s or k), 1], padding, name="op")
    return build


POOL_SHAPES = [  # data, window, padding -> flops
    ([1, 8, 8, 16], (2, 2), "VALID", 1024),
    ([1, 8, 8, 16], (2, 2), "SAME", 1024),
    ([1, 9, 9, 3], (3, 3), "VALID", 243),
    ([2, 4, 4, 8], (1, 1), "VALID", 256),
    ([1, 30, 30, 2], (15, 15), "SAME", 1800),
]


@pytest.mark.parametrize("kind", ["max_pool", "avg_pool"])
@pytest.mark.parametrize("data, k, padding, flops", POOL_SHAPES)
def test_pool_shapes_against_tensorflow(wire, tf_run, kind, data, k, padding, flops):
    cls = "OpsMaxPool" if kind == "max_pool" else "OpsAvgPool"
    op, _ = wire(cls, [("x", data)], pool(kind, k, padding=padding))
    assert op.gen_shape() is True
    assert op.shape == list(tf_run(lambda tf: pool(kind, k, padding=padding)(tf, tf.zeros(data)), "op").shape)
    assert [op._pad_top, op._pad_bottom, op._pad_left, op._pad_right] == [0, 0, 0, 0]
    assert (op.get_flops(), op.get_weights_num()) == (flops, 0)


POOL_REFUSALS = [  # data, window, strides, padding, message
    ([1, 7, 7, 16], (2, 2), None, "VALID",
     r"^\[ERROR\] op pool input shape \[1, 7, 7, 16\] ksize \[1, 2, 2, 1\] not supported, input h/w must be divisible "
     r"by ksize: its input's 7 x 7 is no whole number of 2 x 2 windows; give the pooling an input of whole windows "
     r"\(in a Keras model, padding=\"same\" in the convolutions before it keeps their sizes\)$"),
    ([1, 9, 9, 16], (3, 3), (2, 2), "VALID", r"^\[ERROR\] op ksize is not equal to strides$"),
    ([1, 32, 32, 8], (16, 16), None, "VALID", r"^\[ERROR\] op ksize must in range \[1, 15\]$"),
]


@pytest.mark.parametrize("data, k, s, padding, message", POOL_REFUSALS)
def test_pool_refusals(wire, data, k, s, padding, message):
    op, _ = wire("OpsMaxPool", [("x", data)], pool("max_pool", k, s, padding))
    with pytest.raises(AssertionError, match=message):
        op.gen_shape()


def placed(op, x, out_role=""):
    x._io_type, x.data_addr = "in", 0
    op._io_type, op.data_addr, op.cmd_addr = out_role, 0x200, 0x100


POOL_REQUESTS = [  # kind, data, window -> request kind, checked keys
    ("max_pool", [1, 8, 8, 16], (1, 1), "Copy", dict(shape=[1, 64, 16], data_channel_bias_width=16,
                                                     out_channel_bias_width=16, data_width_bias_width=1,
                                                     out_width_bias_width=1)),
    ("max_pool", [2, 4, 4, 8], (1, 1), "Copy", dict(shape=[1, 32, 8])),
    ("max_pool", [1, 8, 8, 16], (1, 2), "Pool", dict(pool_mode="MaxPool", out_width_bias_width=4)),
    ("max_pool", [1, 8, 8, 16], (2, 2), "Pool", dict(pool_height=2, pool_width=2, shape=[1, 8, 8, 16],
                                                     data_channel_bias_width=16, data_width_bias_width=8,
                                                     out_channel_bias_width=16, out_width_bias_width=4)),
    ("avg_pool", [1, 8, 8, 16], (2, 2), "Pool", dict(pool_mode="AvgPool", pool_h_w=0x4400)),
    ("avg_pool", [1, 9, 9, 3], (3, 3), "Pool", dict(pool_h_w=0x4880, out_width_bias_width=3)),
    ("avg_pool", [1, 30, 30, 2], (15, 15), "Pool", dict(pool_h_w=0x5B08)),
    ("avg_pool", [1, 8, 8, 16], (1, 2), "Pool", dict(pool_h_w=0x4000)),
    ("avg_pool", [1, 8, 8, 16], (1, 1), "Pool", dict(pool_h_w=0x3C00, out_width_bias_width=8)),
]


@pytest.mark.parametrize("out_role, out_space", [("", DATA), ("separate_out", DATA_OUT)])
@pytest.mark.parametrize("kind, data, k, request_kind, keys", POOL_REQUESTS)
def test_pool_requests(wire, gl, kind, data, k, request_kind, keys, out_role, out_space):
    op, (x,) = wire("OpsMaxPool" if kind == "max_pool" else "OpsAvgPool", [("x", data)], pool(kind, k))
    op.gen_shape()
    placed(op, x, out_role)
    op.write_op_cmd()
    r = op._cmd_attrs
    assert set(op.cmd_type) == {"op"} and len(op.cmd) == 17 * len(op.cmd_type)
    assert (r["data_addr"], r["out_addr"], r["cmd_addr"]) == (DATA_IN, out_space | 0x200, CMD | 0x100)
    assert {key: r[key] for key in keys} == keys
    assert ("pool_mode" in r) == (request_kind == "Pool")
    # the lowered words are those the generator's host entry gives for the record
    assert (list(op.cmd_type), list(op.cmd)) == tuple(map(list, gl.instr_gen.gen_op_cmd(request_kind, dict(r))))


def test_pool_of_constants_and_aliases(wire, gl, RefMode):
    op, _ = wire("OpsMaxPool", [("x", rand(1, 4, 4, 2))], pool("max_pool", (2, 2)))
    with pytest.raises(AssertionError, match=r"^\[ERROR\] \S+ MaxPool prepare content is not supported: every input \(x\) is a constant"):
        op.prepare_content()
    alias, (x,) = wire("OpsAvgPool", [("x", [1, 4, 4, 2])], pool("avg_pool", (2, 2)))
    alias.gen_shape()
    placed(alias, x)
    alias.ref_mode = RefMode.OptiValueRef
    alias.write_op_cmd()
    assert list(alias.cmd) == []


def test_pools_compile(compile_graph):
    def build(tf):
        x = tf.placeholder(tf.float32, [1, 8, 8, 16], name="input")
        y = tf.nn.max_pool(x, [1, 2, 2, 1], [1, 2, 2, 1], "VALID", name="mp")
        tf.identity(tf.nn.avg_pool(y, [1, 2, 2, 1], [1, 2, 2, 1], "SAME", name="ap"), name="output")
    driver, ops, _ = compile_graph(build, {"input": [1, 8, 8, 16]}, ["output"])
    assert ops["mp"].shape == [1, 4, 4, 16] and ops["ap"].shape == [1, 2, 2, 16]
    assert ops["mp"].cmd_type == ["op"] and ops["ap"].cmd_type == ["op"]


# ---- reductions -----------------------------------------------------------------------

FOLDING = [  # input, axes -> shape, keep_dims shape, reduce shape, reduce indices
    ([1, 8, 8, 16], [1, 2], [1, 16], [1, 1, 1, 16], [1, 64, 16], [1]),
    ([1, 8, 8, 16], [3], [1, 8, 8], [1, 8, 8, 1], [1, 8, 8, 16, 1], [3]),
    ([1, 8, 8, 16], [-1], [1, 8, 8], [1, 8, 8, 1], [1, 8, 8, 16, 1], [3]),
    ([1, 8, 8, 16], [0, 1, 2, 3], [], [1, 1, 1, 1], [1024, 1], [0]),
    ([1, 8, 8, 16], [1, 3], [1, 8], [1, 1, 8, 1], [1, 8, 8, 16, 1], [3, 1]),
    ([2, 3, 4, 5], [0, 2], [3, 5], [1, 3, 1, 5], [2, 3, 4, 5], [2, 0]),
    ([2, 3, 4, 5], [0], [3, 4, 5], [1, 3, 4, 5], [2, 60], [0]),
    ([2, 3, 4, 5], [2, 1], [2, 5], [2, 1, 1, 5], [2, 12, 5], [1]),
    ([2, 3, 4, 5], [-3, -1], [2, 4], [2, 1, 4, 1], [2, 3, 4, 5, 1], [3, 1]),
    ([6], [0], [], [1], [6, 1], [0]),
]


def reduce_build(kind, axes, keep):
    def build(tf, x, a):
        getattr(tf, kind)(x, a, keepdims=keep, name="op")
    return build


@pytest.mark.parametrize("keep", [False, True])
@pytest.mark.parametrize("data, axes, shape, keep_shape, reduce_shape, indices", FOLDING)
def test_reduction_shapes_and_folding(wire, tf_run, data, axes, shape, keep_shape, reduce_shape, indices, keep):
    op, _ = wire("OpsSum", [("x", data), ("a", np.array(axes, np.int32))], reduce_build("reduce_sum", axes, keep))
    assert op.gen_shape() is True
    expected = list(tf_run(lambda tf: tf.reduce_sum(tf.zeros(data), axes, keepdims=keep, name="op"), "op").shape)
    assert op.shape == expected == (keep_shape if keep else shape)
    assert op.size == 2 * max(1, int(np.prod(expected)))
    assert (op._reduce_shape, op._reduce_indices) == (reduce_shape, indices)


@pytest.mark.parametrize("kind, cls", [("reduce_sum", "OpsSum"), ("reduce_mean", "OpsMean")])
@pytest.mark.parametrize("axes", [[1], [0, 1], [-1], [0]])
@pytest.mark.parametrize("keep", [False, True])
def test_constant_reductions_equal_tensorflow(wire, tf_run, kind, cls, axes, keep):
    data = rand(3, 4, seed=4)
    op, _ = wire(cls, [("x", data), ("a", np.array(axes, np.int32))], reduce_build(kind, axes, keep))
    op.gen_shape()
    op.prepare_content()
    expected = tf_run(lambda tf: getattr(tf, kind)(tf.constant(data), axes, keepdims=keep, name="op"), "op")
    np.testing.assert_allclose(np.asarray(op.value), np.ravel(expected), rtol=1e-6)
    assert op.is_content_prepared and op.shape == list(np.shape(expected))


@pytest.mark.parametrize("kind, cls", [(np.sum, "OpsSum"), (np.mean, "OpsMean")])
@pytest.mark.parametrize("shape, axes", [
    ((3, 300), [1]),             # pairwise along the innermost axis, in halves above 128
    ((300, 3), [0]),             # added in turn along an outer axis
    ((2, 3, 40, 50), [1, -1]),   # both at once
    ((1, 7, 7, 96), [1, 2]),     # a global average pool's mean
    ((4, 30, 30), [0, 1, 2]),
    ((5, 1, 9), [1]),            # over a dimension of 1 only
    ((2, 9), [1, 1, -1]),        # an axis named twice counts once
])
def test_constant_reductions_equal_numpy_bit_for_bit(wire, kind, cls, shape, axes):
    # values over twelve decades: their double-precision sums round, so the order of the
    # additions shows in them
    rng = np.random.default_rng(7)
    data = (rng.standard_normal(shape) * 10.0 ** rng.integers(-6, 7, shape)).astype(np.float32)
    op, _ = wire(cls, [("x", data), ("a", np.array(axes, np.int32))], lambda tf, x, a: None)
    op.gen_shape()
    op.prepare_content()
    expected = kind(data.astype(np.float64), axis=tuple(sorted({a % len(shape) for a in axes})))
    np.testing.assert_array_equal(np.asarray(op.value, np.float64), np.ravel(expected))


def test_reductions_of_negative_zeros_are_positive_zeros_as_in_numpy(wire):
    data = np.full((2, 3), -0.0, np.float32)
    for axes in ([], [0], [0, 1]):
        op, _ = wire("OpsSum", [("x", data), ("a", np.array(axes, np.int32))], lambda tf, x, a: None)
        op.gen_shape()
        op.prepare_content()
        expected = np.sum(data.astype(np.float64), axis=tuple(axes))
        assert np.array_equal(np.signbit(np.asarray(op.value, np.float64)), np.signbit(np.ravel(expected))), axes


def test_empty_axis_list_is_a_copy(wire, tf_run, gl):
    data = [1, 4, 4, 8]
    op, (x, a) = wire("OpsMean", [("x", data), ("a", np.array([], np.int32))], reduce_build("reduce_mean", [], False))
    assert op.gen_shape() is True
    assert op.shape == list(tf_run(lambda tf: tf.reduce_mean(tf.zeros(data), [], name="op"), "op").shape) == data
    op.acquire_tmp_size()
    assert op.tmp_size == 0 and op.get_flops() == 0
    x._io_type, x.data_addr, op.data_addr, op.cmd_addr = "in", 0, 0x100, 0
    op.write_op_cmd()
    copy = dict(data_addr=DATA_IN, out_addr=DATA | 0x100, cmd_addr=CMD, shape=[1, 16, 8], data_channel_bias_width=8,
                out_channel_bias_width=8, data_width_bias_width=1, out_width_bias_width=1)
    assert (list(op.cmd_type), list(op.cmd)) == tuple(map(list, gl.instr_gen.gen_op_cmd("Copy", copy)))
    const, _ = wire("OpsSum", [("x", rand(2, 3)), ("a", np.array([], np.int32))], reduce_build("reduce_sum", [], False))
    const.gen_shape()
    const.prepare_content()
    np.testing.assert_array_equal(np.asarray(const.value), rand(2, 3).ravel().astype(np.float64))


REDUCE_REFUSALS = [
    (dict(data=[1, 2, 3, 4, 5], axes=[1]), r"^\[ERROR\] op Reduce shape \[1, 2, 3, 4, 5\] error, dim num greater than 4"),
    (dict(data=[1, 2], axes=[2]), r"^\[ERROR\] op Reduce axis 2 is outside the input's 2 dimensions$"),
]


@pytest.mark.parametrize("case, message", REDUCE_REFUSALS)
def test_reduction_refusals(wire, case, message):
    op, _ = wire("OpsSum", [("x", case["data"]), ("a", np.array(case["axes"], np.int32))], lambda tf, x, a: None)
    with pytest.raises(AssertionError, match=message):
        op.gen_shape()


def test_run_time_axes_are_refused(wire):
    op, _ = wire("OpsSum", [("x", rand(2, 3)), ("a", [1])], lambda tf, x, a: None)
    with pytest.raises(AssertionError, match=r"^\[ERROR\] op Reduce input_ops\[1\] error!: its axes 'a' are computed when the model runs, "
                                             r"not known when it compiles$"):
        op.gen_shape()


@pytest.mark.parametrize("data, axes, passes", [
    # each pass: its shape and axis; the first reads the input, the last writes the output
    ([2, 3, 4, 5], [1, 3], [([2, 3, 4, 5, 1], 3), ([2, 3, 4, 1, 1], 1)]),
    ([2, 300, 4, 5], [0, 2], [([2, 300, 4, 5], 2), ([2, 300, 1, 5], 0)]),
    ([4, 200], [0, 1], [([800, 1], 0)]),  # 13 partial results of up to 64 values in scratch
    ([1, 8, 8, 16], [1, 2], [([1, 64, 16], 1)]),
])
def test_reduction_passes_share_the_scratch_layout(wire, gl, data, axes, passes):
    op, (x, a) = wire("OpsSum", [("x", data), ("a", np.array(axes, np.int32))], reduce_build("reduce_sum", axes, False))
    op.gen_shape()
    op.acquire_tmp_size()
    tmp = [gl.instr_gen.get_tmp_size("Reduce", dict(reduce_type="Sum", shape=s, axis=k, out_format="fp16"))
           for s, k in passes]
    results = [2 * int(np.prod(s)) // s[k] for s, k in passes[:-1]]  # what every pass but the last leaves
    assert op.tmp_size == sum(tmp) + sum(results)
    x._io_type, x.data_addr = "in", 0x10
    op._io_type, op.data_addr, op.tmp_addr, op.cmd_addr = "separate_out", 0x400, 0x1000, 0x80
    op.write_op_cmd()
    kinds, words, used, source = [], [], 0x1000, DATA_IN | 0x10
    for i, (s, k) in enumerate(passes):
        out = DATA_OUT | 0x400 if i + 1 == len(passes) else DATA | (used + tmp[i])
        request = dict(reduce_type="Sum", shape=s, axis=k, data_addr=source, tmp_addr=DATA | used, out_addr=out,
                       cmd_addr=CMD | (0x80 + 4 * len(words)))
        pass_kinds, pass_words = gl.instr_gen.gen_op_cmd("Reduce", request)
        kinds, words = kinds + list(pass_kinds), words + list(pass_words)
        used, source = used + tmp[i] + (results[i] if i < len(results) else 0), out
    assert (list(op.cmd_type), list(op.cmd)) == (kinds, words)


def test_reduction_flops_follow_the_axes(wire):
    op, _ = wire("OpsMean", [("x", [1, 4, 4, 8]), ("a", np.array([1, 2], np.int32))],
                 reduce_build("reduce_mean", [1, 2], False))
    op.gen_shape()
    assert (op.get_flops(), op.get_weights_num()) == (120, 0)


@pytest.mark.parametrize("kind", ["reduce_sum", "reduce_mean"])
def test_reductions_compile(compile_graph, kind):
    def build(tf):
        x = tf.placeholder(tf.float32, [1, 8, 8, 16], name="input")
        tf.identity(getattr(tf, kind)(x, [1, 2], keepdims=True, name="r"), name="output")
    driver, ops, _ = compile_graph(build, {"input": [1, 8, 8, 16]}, ["output"])
    assert ops["r"].shape == [1, 1, 1, 16] and set(ops["r"].cmd_type) == {"op"}


# ---- batch norm -------------------------------------------------------------------------

def batch_norm(tf, x, scale, offset, mean, variance, epsilon=0.001, training=False):
    return tf.nn.fused_batch_norm(x, scale, offset, mean, variance, epsilon=epsilon, is_training=training,
                                  name="op")[0]


def bn_inputs(c=8):
    rng = np.random.default_rng(5)
    return [("x", [1, 4, 4, c]), ("scale", rng.random(c).astype(np.float32) + 0.5),
            ("offset", rng.standard_normal(c).astype(np.float32)), ("mean", rng.standard_normal(c).astype(np.float32)),
            ("variance", rng.random(c).astype(np.float32) + 0.1)]


@pytest.mark.parametrize("epsilon", [0.001, 0.5])
def test_batch_norm_folds_all_four_parameters(wire, tf_run, epsilon):
    inputs = bn_inputs()
    op, ins = wire("OpsFusedBatchNorm", inputs, lambda tf, *t: batch_norm(tf, *t, epsilon=epsilon))
    assert op.gen_shape() is True and op.shape == [1, 4, 4, 8] and op.size == 256
    assert (op.get_flops(), op.get_weights_num()) == (128, 0)
    op.update_weights()
    # the fold lays its factors and addends as the scale's and offset's streams (fp16 codes),
    # and leaves their values as the model gave them
    for given, (_, model_value) in zip(ins[1:5], inputs[1:5]):
        np.testing.assert_array_equal(np.asarray(given.value, np.float32), model_value)
    factor, addend = (np.asarray(c.hard_value, np.uint16).view(np.float16).astype(np.float32) for c in ins[1:3])
    x = rand(1, 4, 4, 8, seed=9)
    expected = tf_run(lambda tf: batch_norm(tf, tf.constant(x), *[tf.constant(v) for _, v in inputs[1:]],
                                            epsilon=epsilon), "op")
    np.testing.assert_allclose(x * factor + addend, expected, rtol=2e-3, atol=2e-3)


def test_batch_norm_refusals(wire, RefMode):
    op, _ = wire("OpsFusedBatchNorm", bn_inputs()[:3], lambda tf, x, s, o: batch_norm(tf, x, s, o, None, None,
                                                                                       training=True))
    with pytest.raises(AssertionError, match=r"^\[ERROR\] op FusedBatchNorm input_ops error: 3 inputs \(x, scale, offset\), "
                                             r"where FusedBatchNorm reads 5 inputs$"):
        op.gen_shape()
    trained, _ = wire("OpsFusedBatchNorm", bn_inputs(), lambda tf, *t: batch_norm(tf, *t, training=True))
    trained.gen_shape()
    with pytest.raises(AssertionError, match=r"^\[ERROR\] op FusedBatchNorm in training mode is not supported$"):
        trained.update_weights()
    inputs = bn_inputs()
    inputs[0] = ("x", rand(1, 4, 4, 8))
    const, _ = wire("OpsFusedBatchNorm", inputs, batch_norm)
    with pytest.raises(AssertionError, match=r"^\[ERROR\] \S+ FusedBatchNorm prepare content: every input \(.*\) is a constant"):
        const.prepare_content()


def test_batch_norm_request(wire, gl):
    op, ins = wire("OpsFusedBatchNorm", bn_inputs(), batch_norm)
    op.gen_shape()
    op.update_weights()
    ins[0]._io_type, ins[0].data_addr = "in", 0
    for i, c in enumerate(ins[1:3]):
        c._io_type, c.data_addr = "const", 0x10 * (i + 1)
    op._io_type, op.data_addr, op.cmd_addr = "separate_out", 0x80, 0x40
    for _ in range(2):  # written anew each time
        op.write_op_cmd()
        r = op._cmd_attrs
        assert set(op.cmd_type) == {"op"}
        assert (r["data0_addr"], r["data1_addr"], r["data2_addr"], r["out_addr"], r["cmd_addr"]) == \
            (DATA_IN, WEIGHT | 0x10, WEIGHT | 0x20, DATA_OUT | 0x80, CMD | 0x40)
        assert r["shape"] == [1, 4, 4, 8]
        # the lowered words are those the generator's host entry gives for the record
        assert (list(op.cmd_type), list(op.cmd)) == tuple(map(list, gl.instr_gen.gen_op_cmd("BN", dict(r))))


def test_batch_norm_compiles(compile_graph):
    inputs = bn_inputs()

    def build(tf):
        x = tf.placeholder(tf.float32, [1, 4, 4, 8], name="input")
        tf.identity(batch_norm(tf, x, *[v for _, v in inputs[1:]]), name="output")
    driver, ops, parcel = compile_graph(build, {"input": [1, 4, 4, 8]}, ["output"])
    bn = next(op for op in driver._ops if op.type == "FusedBatchNorm")
    assert bn.shape == [1, 4, 4, 8] and set(bn.cmd_type) == {"op"}


def fp16_at(weight_content, addr, count):
    """`count` fp16 values of the image's weight content at a WEIGHT address."""
    offset = addr & 0x0FFFFFFF
    return np.frombuffer(weight_content[offset:offset + 2 * count], np.float16).astype(np.float32)


@pytest.mark.parametrize("shared_with", ["Mul", "second batch norm", "offset"])
def test_batch_norm_folds_a_shared_constant_into_values_of_its_own(compile_graph, tf_run, shared_with):
    """The batch norm's multiplier and addend, read where its command reads them, give
    TensorFlow's result, and the shared constant still holds its own values for its
    other reader."""
    inputs = dict(bn_inputs())
    x = rand(1, 4, 4, 8, seed=3)
    scale = np.full(8, 2.0, np.float32)
    offset = scale if shared_with == "offset" else inputs["offset"]

    def build(tf, data):
        s = tf.constant(scale, name="scale")
        o = s if shared_with == "offset" else tf.constant(offset)
        y = tf.identity(batch_norm(tf, data, s, o, inputs["mean"], inputs["variance"]), name="output")
        if shared_with == "Mul":
            tf.multiply(data, s, name="other")
        elif shared_with == "second batch norm":
            tf.nn.fused_batch_norm(data, s, tf.constant(offset + 1), inputs["mean"], inputs["variance"],
                                   epsilon=0.5, is_training=False, name="bn2")[0]
        return y
    outputs = ["output"] + {"Mul": ["other"], "second batch norm": ["bn2"], "offset": []}[shared_with]
    driver, ops, parcel = compile_graph(lambda tf: build(tf, tf.placeholder(tf.float32, x.shape, name="input")),
                                        {"input": list(x.shape)}, outputs)
    content = parcel.head["weight_content"]
    assert np.array_equal(fp16_at(content, ops["scale"].data_addr, 8), scale)  # the constant keeps its values
    norms = [n for n in ("op", "bn2") if n in ops]
    written = [op for op in driver._ops if op.cmd_op == "BN" and len(op.cmd)]
    assert len(written) == len(norms) == (2 if shared_with == "second batch norm" else 1)
    requests = [next(op for op in written if op.name == name)._cmd_attrs for name in norms]
    for name, r in zip(norms, requests):
        assert r["out_addr"] & 0x0FFFFFFF == ops[name].data_addr
        folded = x * fp16_at(content, r["data1_addr"], 8) + fp16_at(content, r["data2_addr"], 8)
        expected = tf_run(lambda tf: build(tf, tf.constant(x)), name)
        np.testing.assert_allclose(folded, expected, rtol=2e-3, atol=2e-3)
