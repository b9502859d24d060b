// The host members of the source, alias, view and compile-time shape families beyond the
// hooks (which the catalogue binds through the base): properties that read through an
// alias, the graph input's shape step with its data, attribute decoding, and the fields
// of their own. Host edge.
#pragma once

#include "host/python_host.hpp"

namespace npu::firstgen {

// A property `name` on an existing host class, from a getter (and a setter).
template <class Get>
void def_host_property(py::object cls, const char* name, Get get) {
    py::cpp_function fget(get, py::is_method(cls));
    py::setattr(cls, name, import("builtins").attr("property")(fget));
}
template <class Get, class Set>
void def_host_property(py::object cls, const char* name, Get get, Set set) {
    py::cpp_function fget(get, py::is_method(cls)), fset(set, py::is_method(cls));
    py::setattr(cls, name, import("builtins").attr("property")(fget, fset));
}


void bind_alias_members(py::module_& m);
void bind_input_members(py::module_& m);
void bind_view_members(py::module_& m);
void bind_shape_value_members(py::module_& m);
void bind_conv_members(py::module_& m);
void bind_matmul_members(py::module_& m);
void bind_slice_members(py::module_& m);
void bind_join_split_members(py::module_& m);
void bind_arith_members(py::module_& m);
void bind_series_members(py::module_& m);
void bind_mcu_binary_members(py::module_& m);
void bind_reduce_members(py::module_& m);
void bind_softmax_members(py::module_& m);
void bind_control_members(py::module_& m);
void bind_tensor_array_members(py::module_& m);

// The operation types whose families are built: a compile refuses any other type.
inline constexpr const char* BUILT_FAMILY_TYPES[] = {
    "Placeholder", "Const", "Identity", "Print", "Assert", "StopGradient", "ExpandDims", "Squeeze", "Reshape",
    "Shape", "Rank", "Fill", "Range", "Cast", "ListDiff", "Select",
    "Conv2D", "DepthwiseConv2dNative", "Pad", "MaxPool", "AvgPool", "MatMul",
    "BatchMatMul", "Conv2DBackpropInput",
    // slicing, joining and splitting
    "StridedSlice", "Slice", "Concat", "ConcatV2", "Split", "Pack", "Unpack",
    // data rearrangement
    "Transpose", "Tile", "ReverseV2", "Gather", "GatherV2", "SpaceToBatchND", "BatchToSpaceND",
    // element-wise arithmetic
    "Add", "AddV2", "Sub", "Mul", "BiasAdd", "AddN",
    // series-fitted activations and unary math
    "Exp", "Sigmoid", "Tanh", "Relu", "Relu6", "Abs", "Selu", "Rsqrt", "Log", "Sqrt", "Square", "Neg", "Reciprocal",
    // the MCU's two-input operators, the division and Pow
    "Less", "LessEqual", "GreaterEqual", "Equal", "LogicalAnd", "LogicalOr", "LogicalXor", "LogicalNot", "Maximum",
    "Minimum", "SquaredDifference", "FloorDiv", "FloorMod", "Div", "RealDiv", "Pow",
    // reductions
    "Sum", "Mean", "Max", "Min", "All", "Any", "Prod",
    // the softmax family
    "LogSoftmax", "Softmax",
    // conditionals and while loops
    "Enter", "Exit", "NextIteration", "LoopCond", "Switch", "Merge",
    // TensorArrays
    "TensorArrayV3", "TensorArrayWriteV3", "TensorArrayReadV3", "TensorArrayScatterV3", "TensorArraySizeV3",
    "TensorArrayGatherV3"};

// Every family's members, once the catalogue's classes exist, and `BUILT_OP_TYPES`.
inline void bind_source_families(py::module_& m) {
    bind_alias_members(m);
    bind_input_members(m);
    bind_view_members(m);
    bind_shape_value_members(m);
    bind_conv_members(m);
    bind_matmul_members(m);
    bind_slice_members(m);
    bind_join_split_members(m);
    bind_arith_members(m);
    bind_series_members(m);
    bind_mcu_binary_members(m);
    bind_reduce_members(m);
    bind_softmax_members(m);
    bind_control_members(m);
    bind_tensor_array_members(m);
    py::list built;
    for (const char* type : BUILT_FAMILY_TYPES) built.append(type);
    m.attr("BUILT_OP_TYPES") = py::module_::import("builtins").attr("frozenset")(built);
}

}  // namespace npu::firstgen
