"""The module namespace: its names in binding order, the class tree and the calling rules."""
import inspect
import re

import pytest

IMPORTED = ["torch", "random", "np", "itertools", "math", "u", "b", "reduce", "PrettyTable", "instr_gen", "Config",
            "UINT_SIZE", "F16_SIZE", "F32_SIZE", "need_broadcast", "get_broadcast_shape", "get_shape_num",
            "simplify_shape", "float32_to_float16", "save_histgram", "ceil_align", "nhwc_to_nchw", "nchw_to_nhwc",
            "nxc_to_ncx", "ncx_to_nxc", "get_large_small_shape_value", "is_tensor", "is_vector", "RefMode",
            "get_relative_addr", "get_addr_type", "OpsDataFormatManager"]
CLASSES = {  # class: base, in creation order
    "CompressInfo": "object", "Operation": "Operator", "Placeholder": "Operation", "Const": "Operation",
    "ZerosLike": "Operation", "Conv2d": "Operation", "DepthwiseConv2d": "Operation", "TransposedConv2d": "Operation",
    "Conv1d": "Operation", "DepthwiseConv1d": "Operation", "Relu": "Operation", "Relu6": "Operation",
    "PRelu": "Operation", "Selu": "Operation", "Silu": "Operation", "HardTanh": "Operation", "Sigmoid": "Operation",
    "Tanh": "Operation", "MaxPool2d": "Operation", "AvgPool2d": "Operation", "AdaptiveAvgPool2d": "Operation",
    "Flatten": "Operation", "MatMulBase": "Operation", "MatMul": "MatMulBase", "MatMulBiasAdd": "MatMulBase",
    "Linear": "Operation", "Permute": "Operation", "Copy": "Operation", "Fp16ToFp32": "Operation",
    "TempBatchNorm": "Operation", "FusedBatchNorm": "Operation", "Pad": "Operation", "Reshape": "Operation",
    "Squeeze": "Operation", "UnSqueeze": "Operation", "UpSampleNearest": "Operation", "SubSplit": "Operation",
    "Split": "Operation", "Concat": "Operation", "ArithBase": "Operation", "Add": "ArithBase", "Mul": "ArithBase",
    "Sub": "ArithBase", "Div": "ArithBase", "ReduceBase": "Operation", "ReduceSum": "ReduceBase",
    "ReduceMean": "ReduceBase", "Pow": "Operation", "UnitaryBase": "Operation", "Exp": "UnitaryBase",
    "Log": "UnitaryBase", "Sqrt": "UnitaryBase", "Square": "UnitaryBase", "Reciprocal": "UnitaryBase",
    "Negative": "UnitaryBase", "Rsqrt": "UnitaryBase", "Abs": "UnitaryBase", "TempSlice": "Operation",
    "FusedSlice": "Operation", "Select": "Operation", "SubGru": "Operation", "Gru": "Operation"}
CONVERTERS = ["_convolution", "_relu", "_relu6", "_prelu", "_selu", "_silu", "_hardtanh", "_sigmoid", "_tanh",
              "_max_pool2d", "_avg_pool2d", "_adaptive_avg_pool2d", "_flatten", "_linear", "_matmul", "_permute",
              "_transpose", "_batch_norm", "_pad", "_reshape", "_squeeze", "_unsqueeze", "_num_to_tensor", "_cat",
              "get_arith_instr_gen", "arith_operator_preprocess", "_add", "_mul", "_sub", "_div", "_slice",
              "_select", "_reduce_sum", "_reduce_mean", "_exp", "_log", "_sqrt", "_square", "_reciprocal",
              "_negative", "_rsqrt", "_abs", "_pow", "_zeros_like", "_zeros", "_upsample_nearest2d",
              "_split_with_sizes", "_split", "_gru", "_rsub", "_narrow", "_chunk", "_t"]
INFERENCE = ["_convolution_info", "_relu_info", "_relu6_info", "_prelu_info", "_selu_info", "_silu_info",
             "_hardtanh_info", "_sigmoid_info", "_tanh_info", "_max_pool2d_info", "_avg_pool2d_info",
             "_adaptive_avg_pool2d_info", "_flatten_info", "_linear_info", "_matmul_info", "_permute_info",
             "_transpose_info", "_batch_norm_info", "_pad_info", "_reshape_info", "_squeeze_info", "_unsqueeze_info",
             "_slice_info", "_select_info", "_cat_info", "_split_with_sizes_info", "_split_info", "_gru_info",
             "_dropout_info", "_contiguous_info", "_detach_info", "_reduce_sum_info", "_reduce_mean_info",
             "_exp_info", "_log_info", "_sqrt_info", "_square_info", "_reciprocal_info", "_negative_info",
             "_rsqrt_info", "_abs_info", "_pow_info", "_size_info", "_num_to_tensor_info", "_int_info", "_to_info",
             "_floor_info", "_zeros_like_info", "_zeros_info", "_upsample_nearest2d_info", "_add_info", "_mul_info",
             "_status_info", "_div_info", "_rsub_info", "_narrow_info", "_chunk_info", "_t_info"]
SPECIAL_PARAMS = {
    "get_op_by_name": ["model_ops", "name"], "real_name_search": ["op_name", "outputs"],
    "_whether_has_biasadd": ["input_ops", "outputs"],
    "get_arith_instr_gen": ["in0_shape", "in1_shape", "small_shape", "large_shape", "small_value",
                            "small_op_index", "cmd_type"],
    "arith_operator_preprocess": ["op_name", "op_type", "input_names", "outputs"],
}
COMMON = ["name", "input_names", "attrs", "reference_tracker"]
CONSTRUCTOR_FORMS = {
    **{c: COMMON + ["has_biasadd"] for c in ("Conv2d", "DepthwiseConv2d", "TransposedConv2d", "Conv1d",
                                              "DepthwiseConv1d", "Linear")},
    **{c: ["name", "input_names", "attrs", "cmd_op", "need_expand_cmd", "large_small_input_index",
           "reference_tracker"] for c in ("Add", "Mul", "Sub", "Div")},
    **{c: ["op_type"] + COMMON for c in ("Operation", "MatMulBase", "ArithBase", "ReduceBase", "UnitaryBase")},
    "CompressInfo": ["mask_len", "compress_len", "scale_f16", "bias_f16"],
}
MEMBER_PARAMS = {
    ("Placeholder", "gen_shape"): ["shape"], ("PRelu", "inference_attrs"): ["input_tensor", "output_tensor"],
    **{("MatMulBase", f"matmul_{step}"): ["has_biasadd"] for step in ("gen_shape", "prepare_content", "update_weights")},
    ("Permute", "transpose_omit"): ["shape", "dims"],
    ("Permute", "inference_attrs"): ["tensor0", "tensor1"],
    ("Permute", "transpose_2dim"): ["dims", "orig_shape", "permute_shape"],
    ("Permute", "transpose_hwc_2_whc"): ["dims", "data_op_shape"],
    ("FusedBatchNorm", "get_reverse_transpose_dim"): ["input_tensor", "output_tensor"],
    ("ArithBase", "_get_matmul_batch_out"): ["cmd_op", "small_op"], ("ReduceBase", "calc_reduce"): ["op_type"],
    ("UnitaryBase", "calc_unitary"): ["calc_type"],
    ("FusedSlice", "get_slice_length"): ["dim_length", "begin", "end", "x"],
    ("FusedSlice", "transform_to_positive_index"): ["value", "shape"],
    ("Operation", "input_content_prepared"): ["input_ops"],
}


def signature(fn):
    """The parameter list of a bound function: names and whether any has a default."""
    first = fn.__doc__.splitlines()[0]
    params = re.search(r"\((.*)\)", first).group(1)
    names = [p.split(":")[0].strip() for p in params.split(", ") if p]
    return names, "=" in params


def test_namespace_binds_every_name_once_in_order(tl):
    names = [n for n in vars(tl) if not n.startswith("__")]
    functions = ["real_name_search", "_whether_has_biasadd"] + CONVERTERS + INFERENCE
    assert len(functions) == 113
    # after the factories: the engines' limits and the node kinds whose functions are pending
    assert names == IMPORTED + ["get_op_by_name"] + list(CLASSES) + functions + ["OpsFactory", "NpuOpsFactory",
                                                                                 "_HARDWARE_LIMITS",
                                                                                 "_UNBUILT_NODE_KINDS"]
    for cls, base in CLASSES.items():
        assert getattr(tl, cls).__bases__[0].__name__ == base, cls


def test_calling_rules_over_the_namespace(tl):
    """Every function and method: the documented parameter names, no defaults, a surplus argument refused."""
    def check(fn, expected, call):
        names, has_default = signature(fn)
        assert names[len(names) - len(expected):] == expected, (fn, names)
        assert not has_default, fn
        with pytest.raises(TypeError):
            call(*range(len(expected) + 1))

    for name in ["get_op_by_name", "real_name_search", "_whether_has_biasadd"] + CONVERTERS + INFERENCE:
        expected = SPECIAL_PARAMS.get(name, ["node", "outputs"] + (["reference_tracker"] if name in CONVERTERS else []))
        check(getattr(tl, name), expected, getattr(tl, name))
    for cls in CLASSES:
        klass = getattr(tl, cls)
        check(klass.__init__, CONSTRUCTOR_FORMS.get(cls, COMMON), klass)
        for member, fn in vars(klass).items():
            if isinstance(fn, classmethod):
                fn = getattr(klass, member)
                names, has_default = signature(fn)
                assert names[1:] == MEMBER_PARAMS[(cls, member)]  # after the class itself
                with pytest.raises(TypeError):
                    fn(*([object()] * (len(names) + 1)))
            elif callable(fn) and not member.startswith("__") and not isinstance(fn, type):
                names, has_default = signature(fn)
                assert not has_default, (cls, member)
                assert names[1:] == MEMBER_PARAMS.get((cls, member), []), (cls, member)
                with pytest.raises(TypeError):  # one argument beyond self and the parameters
                    fn(*([object()] * (len(names) + 1)))
    for factory in (tl.OpsFactory, tl.NpuOpsFactory):
        for member, fn in vars(factory).items():
            if isinstance(fn, classmethod):
                bound = getattr(factory, member)
                names, has_default = signature(bound)
                assert not has_default
                with pytest.raises(TypeError):
                    bound(*range(len(names)))  # `cls` is bound: one more than the parameters


@pytest.mark.parametrize("cls, doc", [
    ("Conv2d", " NPU Conv2d 对标 torch.nn.Conv2d (groups = 1) "),
    ("DepthwiseConv2d", " NPU DepthwiseConv2d 对标 torch.nn.Conv2d (groups = in_channel) "),
    ("Conv1d", " NPU Conv1d 对标 torch.nn.Conv1d (groups = 1)        "),
    ("DepthwiseConv1d", " NPU DepthwiseConv1d 对标 torch.nn.Conv1d (groups = in_channel)    "),
    ("TempBatchNorm", "       NPU TempBatchNorm 用于BN融合至卷积以及转换为FusedBatchNorm时使用     "),
    ("TempSlice", "       NPU TempSlice 用于转换为FusedSlice时使用     "),
    ("Relu", None), ("Operation", None), ("OpsFactory", None), ("Linear", None),
])
def test_class_documentation(tl, cls, doc):
    assert getattr(tl, cls).__doc__ == doc


def test_import_brings_in_no_tensorflow(python):
    out = python("import sys\nimport npu_compiler.v150.torch_layers as t\nimport npu_compiler.v150 as pkg\n"
                 "print(sorted(m for m in sys.modules if m.startswith('tensorflow') or 'graphdef' in m))\n"
                 "print(pkg.torch_layers is t)")
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["[]", "True"]


def test_a_missing_numeric_name_fails_the_import(python):
    out = python("import sys\nimport npu_compiler.v150.numeric_support as ns\ndel ns.nxc_to_ncx, ns.is_vector\n"
                 "try:\n    import npu_compiler.v150.torch_layers\nexcept ImportError as e:\n    print(e)\n"
                 "print(any(m.endswith('torch_layers') for m in sys.modules))")
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == ["cannot import name 'nxc_to_ncx' from 'npu_compiler.v150.numeric_support'",
                                       "False"]
