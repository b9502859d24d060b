import numpy as np
import pytest

# class, base, type, device, input count, command kind
CONSTRUCTED = [
    ("OpsMaximum", "OpsMcuTwoInputs", "Maximum", "mcu", 2, "MCU"),
    ("OpsMinimum", "OpsMcuTwoInputs", "Minimum", "mcu", 2, "MCU"),
    ("OpsPow", "OpsBase", "Pow", "npu", 2, "TensorScalar"),
    ("OpsMatMul", "OpsMatMulBase", "MatMul", "npu", 2, ""),
    ("OpsBatchMatMulV2", "OpsMatMulBase", "BatchMatMulV2", "npu", 2, ""),
    ("OpsMatMulBiasAdd", "OpsMatMulBase", "MatMulBiasAdd", "npu", 3, ""),
    ("OpsAddV2", "OpsArithBase", "AddV2", "npu", 2, ""),
    ("OpsRealDiv", "OpsArithBase", "RealDiv", "npu", 2, ""),
    ("OpsRelu6", "OpsActiveBase", "Relu6", "npu", 1, ""),
    ("OpsConcat", "OpsConcatBase", "Concat", "npu", 2, "Copy"),
    ("OpsSlice", "OpsSliceBase", "Slice", "npu", 3, ""),
    ("OpsShape", "OpsBase", "Shape", "ignore", 1, ""),
    ("OpsReshape", "OpsBase", "Reshape", "ignore", 2, ""),
    ("OpsExpandDims", "OpsBase", "ExpandDims", "ignore", 2, ""),
    ("OpsTranspose", "OpsBase", "Transpose", "cpu", 2, ""),
    ("OpsExp", "OpsUnitaryBase", "Exp", "npu", 1, "TensorScalar"),
    ("OpsSquare", "OpsUnitaryBase", "Square", "npu", 1, ""),
    ("OpsReciprocal", "OpsUnitaryBase", "Reciprocal", "npu", 1, "TensorRScalar"),
    ("OpsFp16ToFp32", "OpsBase", "Fp16ToFp32", "npu", 1, ""),
    ("OpsCopy", "OpsBase", "copy", "npu", 1, ""),
    ("OpsAbs", "OpsBase", "Abs", "npu", 1, ""),
    ("OpsSpaceToBatchND", "OpsBase", "SpaceToBatchND", "ignore", 3, ""),
    ("OpsPad", "OpsBase", "Pad", "npu", 2, "Copy"),
    ("OpsFusedBatchNorm", "OpsBase", "FusedBatchNorm", "npu", 5, "BN"),
    ("OpsSquaredDifference", "OpsBase", "SquaredDifference", "npu", 2, "SquaredDifference"),
]


@pytest.mark.parametrize("name, base, op_type, device, inputs, cmd_op", CONSTRUCTED)
def test_constructor_values(gl, tracker, name, base, op_type, device, inputs, cmd_op):
    cls = getattr(gl, name)
    assert cls.__bases__ == (getattr(gl, base),)
    op = cls(name, {}, tracker)
    assert (op.type, op.device, op.input_num, op.cmd_op, op.is_resident) == (op_type, device, inputs, cmd_op, False)


def test_family_fields(gl, tracker):
    assert gl.OpsMaximum("m", {}, tracker)._scalar_op is None
    assert gl.OpsMatMul("m", {}, tracker)._frozen_weight is True
    assert gl.OpsBatchMatMulV2("b", {}, tracker)._data_shape is None
    arith = gl.OpsMul("m", {}, tracker)
    assert (arith._is_expand_scalar, arith._is_rscalar) == (False, False)
    t = gl.OpsTranspose("t", {}, tracker)
    assert (t._batch, t._row, t._col, t._transpose_hwc_2_whc, t._channel) == (0, 0, 0, False, 1)
    pad = gl.OpsPad("p", {}, tracker)
    assert pad._dim4_batch == 1 and [getattr(pad, "_pad_" + k) for k in ("h0", "h1", "w0", "w1", "c0", "c1")] == [0] * 6
    s1, s2 = gl.OpsSlice("a", {}, tracker), gl.OpsSlice("b", {}, tracker)
    for field in ("_begin", "_end", "_stride", "_axis"):
        assert getattr(s1, field) == [] and getattr(s1, field) is not getattr(s2, field)


@pytest.mark.parametrize("name, members", [
    ("OpsMaximum", ["__init__", "acquire_mcu_struct_content"]),
    ("OpsAdd", ["__init__", "get_weights_num", "get_flops"]),
    ("OpsBiasAdd", ["_parse_attrs", "__init__", "gen_shape", "get_weights_num", "get_flops"]),
    ("OpsRelu", ["__init__", "prepare_content", "write_op_cmd", "get_weights_num", "get_flops"]),
    ("OpsRsqrt", ["__init__", "prepare_content", "acquire_tmp_size", "write_op_cmd", "get_weights_num", "get_flops"]),
    ("OpsSqueeze", ["_parse_attrs", "__init__", "gen_shape", "prepare_content", "write_op_cmd", "get_weights_num",
                    "get_flops"]),
])
def test_member_order(gl, name, members):
    # fields are C++ members, seen on the class as properties; the members are its methods
    cls = getattr(gl, name)
    assert [k for k, v in vars(cls).items()
            if not (k.startswith("__") and k != "__init__") and not isinstance(v, property)] == members


HOOKS = ("gen_shape", "prepare_content", "write_op_cmd", "update_weights", "acquire_tmp_size",
         "acquire_mcu_struct_content", "get_weights_num", "get_flops")


@pytest.mark.parametrize("hook", HOOKS)
def test_a_listed_hook_is_the_one_function_of_opsbase(gl, hook):
    # A class that lists a hook holds OpsBase's function object, not a binding of its own;
    # a class's own variant of the hook (other parameters) is a function apart.
    shared = vars(gl.OpsBase)[hook]
    listing = [cls for cls in vars(gl).values()
               if isinstance(cls, type) and issubclass(cls, gl.OpsBase) and cls is not gl.OpsBase and hook in vars(cls)]
    assert listing
    for cls in listing:
        own = vars(cls)[hook]
        assert (own is shared) == (own.__doc__ == shared.__doc__), cls.__name__

def test_documentation_strings(gl):
    assert gl.OpsSigmoid.__doc__ == "result = 1 / (1 + exp(-x))"
    assert gl.OpsExpandDims.__doc__.startswith("Inserts a axisension of 1 into a tensor's shape.")
    assert gl.OpsConcatBase.__doc__ == "Concatenates tensors along one dimension."
    assert gl.OpsSplit.__doc__.rstrip().endswith("input_ops[0]: 指定哪个dim被分隔\n    input_ops[1]: 待分隔的数据")
    assert gl.OpsRelu.__doc__ is None


def test_class_methods_work_on_the_class(gl):
    assert gl.OpsArithBase.calc_binary(1, 2, "Add") == [3]
    assert gl.OpsSub.calc_binary(1, 2, "Sub") == [-1]
    assert gl.OpsReduceBase.calc_reduce(np.ones((2, 3)), [1], "Sum").tolist() == [3.0, 3.0]


def nodes_of(tf, build):
    with tf.Graph().as_default() as graph:
        build()
    return {n.name: n for n in graph.as_graph_def().node}


def test_attributes_of_graph_nodes(gl, tf, tracker):
    def build():
        x = tf.placeholder(tf.float32, [1, 8, 8, 4], name="x")
        w = tf.constant(np.ones([3, 3, 4, 2], np.float32), name="w")
        conv = tf.nn.conv2d(x, w, [1, 2, 2, 1], "SAME", name="conv")
        tf.nn.bias_add(conv, tf.constant([1.0, 2.0]), name="bias")
        tf.nn.max_pool(x, [1, 2, 2, 1], [1, 2, 2, 1], "VALID", name="pool")
        tf.reduce_sum(x, axis=[1], keepdims=True, name="sum")
        tf.squeeze(tf.placeholder(tf.float32, [1, 3, 1]), axis=[2], name="squeeze")
        tf.stack([x, x], axis=1, name="pack")
        tf.split(x, 2, axis=3, name="split")
        x[:, 1:3]
    nodes = nodes_of(tf, build)
    conv = gl.OpsConv2D("conv", nodes["conv"].attr, tracker)
    assert (conv._padding, conv._strides, conv._data_format, conv._dilations) == (b"SAME", [1, 2, 2, 1], b"NHWC",
                                                                                 [1, 1, 1, 1])
    assert gl.OpsBiasAdd("bias", nodes["bias"].attr, tracker)._data_format == b"NHWC"
    pool = gl.OpsMaxPool("pool", nodes["pool"].attr, tracker)
    assert (pool._padding, pool._ksize, pool._strides, pool.cmd_op) == (b"VALID", [1, 2, 2, 1], [1, 2, 2, 1], "Pool")
    sum_op = gl.OpsSum("sum", nodes["sum"].attr, tracker)
    assert (sum_op._keep_dims, sum_op.cmd_op) == (True, "Reduce")
    assert gl.OpsSqueeze("squeeze", nodes["squeeze"].attr, tracker)._squeeze_dims == [2]
    assert gl.OpsPack("pack", nodes["pack"].attr, tracker)._axis == 1
    assert gl.OpsSplit("split", nodes["split"].attr, tracker)._num_split == 2
    sliced = gl.OpsStridedSlice("ss", nodes["strided_slice"].attr, tracker)
    assert (sliced._begin_mask, sliced._end_mask, sliced._shrink_axis_mask) == (1, 1, 0)


def test_strided_slice_refuses_ellipsis_with_new_axis(gl, tf, tracker):
    nodes = nodes_of(tf, lambda: tf.placeholder(tf.float32, [2, 3])[..., tf.newaxis])
    with pytest.raises(AssertionError, match=r"^\[ERROR\] strided StridedSlic ellipsis_mask and new_axis_mask can not "
                                             r"be set at the same time$"):
        gl.OpsStridedSlice("strided", nodes["strided_slice"].attr, tracker)


@pytest.mark.parametrize("name, key", [("OpsConv2D", "padding"), ("OpsMaxPool", "padding"), ("OpsSplit", "num_split"),
                                       ("OpsPack", "axis")])
def test_unreadable_attributes_are_reported(gl, tracker, capsys, name, key):
    # The line carries the error's representation, its kind and quoted message.
    op = getattr(gl, name)("n", {}, tracker)
    assert capsys.readouterr().out == "parse error: %r\n" % KeyError(key)
    assert op.type


@pytest.mark.parametrize("name, port", [("s", 0), ("s:2", 2), ("scope/split:13", 13)])
def test_sub_split_port(gl, tracker, name, port):
    op = gl.OpsSubSplit(name, None, tracker)
    assert (op.aux, op.type, op.device, op.input_num) == (port, "SubSplit", "ignore", 1)
    assert op.write_op_cmd() is None and op.get_flops() == 0


@pytest.mark.parametrize("name", ["OpsSpaceToBatchND", "OpsBatchToSpaceND"])
def test_dilation_helpers_are_not_supported_alone(gl, tracker, name):
    op = getattr(gl, name)("n", {}, tracker)
    for hook in ("write_op_cmd", "get_weights_num", "get_flops"):
        with pytest.raises(NotImplementedError, match="^\\[ERROR\\] n %s not supported: it compiles only as the " % name[3:]):
            getattr(op, hook)()


@pytest.mark.parametrize("name, message", [
    ("OpsMaxPool", "MaxPool prepare content is not supported"),
    ("OpsAvgPool", "AvgPool prepare content is not supported"),
    ("OpsFusedBatchNorm", "FusedBatchNorm prepare content"),
    ("OpsSquaredDifference", "SquaredDifference prepare content"),
])
def test_constant_inputs_are_refused(gl, tracker, name, message):
    op = getattr(gl, name)("n", {}, tracker)
    data = gl.OpsPlaceholder("d", {}, tracker)
    op.input_ops = [data]
    assert op.prepare_content() is None
    data._update_prepared_info()
    # one line naming the node, the operator's words and why
    with pytest.raises(AssertionError, match=r"^\[ERROR\] n %s: every input \(d\) is a constant, and the NPU computes "
                                             r"\w+ of run-time data alone$" % message):
        op.prepare_content()


def test_family_members_with_a_flag_require_it(gl, tracker):
    op = gl.OpsConv2D("c", {}, tracker)
    with pytest.raises(TypeError):
        gl.OpsMatMulBase.get_flops(op)  # has_biasadd is required


def test_matmul_weights_count_the_bias(gl, tracker):
    a, b = gl.OpsPlaceholder("a", {}, tracker), gl.OpsPlaceholder("b", {}, tracker)
    a.gen_shape([4, 3])
    b.gen_shape([3])
    mm = gl.OpsMatMulBiasAdd("mm", {}, tracker)
    mm.input_ops = [a, a, b]
    assert mm.get_weights_num() == 15 and gl.OpsMatMulBase.get_weights_num(mm, False) == 12


def test_host_subclass_of_a_family_overrides_its_hooks(gl, tracker):
    class Counted(gl.OpsMatMul):
        def get_flops(self):
            return 9

    op = Counted("m", {}, tracker)
    op.input_ops = [gl.OpsPlaceholder("a", {}, tracker), gl.OpsPlaceholder("b", {}, tracker)]
    assert op.profiler() == 9 and "flops:  0x9 " in str(op)


def test_cost_members(gl, tracker):
    a, b = gl.OpsPlaceholder("a", {}, tracker), gl.OpsPlaceholder("b", {}, tracker)
    a.gen_shape([2, 3])
    b.gen_shape([3])
    add = gl.OpsAdd("add", {}, tracker)
    add.input_ops, add._shape = [a, b], [2, 3]
    # the operator's count is the cost statistics' own formula on its shapes
    assert add.get_flops() == gl.flops_arithmetic([[2, 3], [3]], [2, 3], {}) == 6 and add.get_weights_num() == 0
    bias = gl.OpsBiasAdd("bias", {"data_format": type("Attr", (), {"s": b"NHWC"})()}, tracker)
    bias.input_ops = [a, b]
    assert bias.get_weights_num() == 3
    mm = gl.OpsMatMulBiasAdd("mm", {}, tracker)
    mm.input_ops = [a, a, b]
    assert mm.get_weights_num() == 9
    assert gl.OpsArithBase("x", {}, tracker)._get_large_small_op([b, a]) == (a, b)
    assert gl.OpsArithBase("x", {}, tracker)._get_large_small_op([a, a]) == (a, a)


def test_late_names_are_bound_at_first_use(gl):
    for name in ("RefMode", "instr_gen", "flops_pool"):
        try:
            value = getattr(gl, name)
        except AttributeError as missing:
            assert "could not be imported" in str(missing)
        else:
            assert getattr(gl, name) is value
    with pytest.raises(AttributeError, match="no attribute 'no_such_name'$"):
        gl.no_such_name


def test_module_setup(gl):
    import os
    assert os.environ["CUDA_VISIBLE_DEVICES"] == "-1"
    assert gl.tf.executing_eagerly() is False
    assert gl.F16_SIZE == 2 and gl.UINT_SIZE == 4 and callable(gl.get_relative_addr)


@pytest.mark.parametrize("shape, error, message", [
    ([2 ** 40, 2 ** 40], OverflowError, "does not fit 64 bits"),
    ([-1, 3], ValueError, r"^\[ERROR\] w has a negative dimension in its shape$"),
])
def test_weight_counts_are_checked(gl, tracker, shape, error, message):
    a, w = gl.OpsPlaceholder("a", {}, tracker), gl.OpsPlaceholder("w", {}, tracker)
    w._shape = shape  # set directly: gen_shape refuses such shapes before they are taken
    mm = gl.OpsMatMul("mm", {}, tracker)
    mm.input_ops = [a, w]
    with pytest.raises(error, match=message):
        mm.get_weights_num()
