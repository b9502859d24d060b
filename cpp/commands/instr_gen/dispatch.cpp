/*
 * Gives a Python module three functions that take an operation name and its attributes and pass
 * the work to a command class. Each looks the name up in its own table, creates a new instance of
 * the class found and calls one method on it. Only gen_op_cmd does more: it completes the request
 * before the call and records the traffic after it.
 */
#include "dispatch.hpp"

#include <string_view>
#include <utility>

#include "request_completion.hpp"
#include "traffic.hpp"

namespace npu::instr::dispatch {
namespace {

using Entry = std::pair<std::string_view, const char*>;  // request key, class name

// Request key -> command class, in table order.
constexpr Entry GEN_OP_CMD[] = {
    {"MatMul", "MatMulCmd"},
    {"Conv2D", "Conv2DCmd"},
    {"DepthwiseConv2d", "DepthwiseConv2dCmd"},
    {"DeConv", "DeConvCmd"},
    {"Transpose", "TransposeCmd"},
    {"ElementWise", "ElementWiseCmd"},
    {"TensorVector", "TensorVectorCmd"},
    {"TensorScalar", "TensorScalarCmd"},
    {"TensorRScalar", "TensorRScalarCmd"},
    {"Active", "ActiveCmd"},
    {"Pool", "PoolCmd"},
    {"Copy", "CopyCmd"},
    {"Reduce", "ReduceCmd"},
    {"SquaredDifference", "SquaredDifferenceCmd"},
    {"Fp16ToFp32", "Fp16ToFp32Cmd"},
    {"Fp32ToInt16", "Fp32ToInt16Cmd"},
    {"Fp32ToInt8", "Fp32ToInt8Cmd"},
    {"Int16ToFp32", "Int16ToFp32Cmd"},
    {"Int8ToFp32", "Int8ToFp32Cmd"},
    {"Fp16ToInt16", "Fp16ToInt16Cmd"},
    {"Fp16ToInt8", "Fp16ToInt8Cmd"},
    {"Int16ToFp16", "Int16ToFp16Cmd"},
    {"Int8ToFp16", "Int8ToFp16Cmd"},
    {"MCU", "MCUCmd"},
    {"TIME", "TimeCmd"},
    {"FILL", "FillCmd"},
    {"BN", "BNCmd"},
};

// Only these operations accept update_weights; another name fails there even if gen_op_cmd knows
// it.
constexpr Entry UPDATE_WEIGHTS[] = {
    {"MatMul", "MatMulCmd"},
    {"Conv2D", "Conv2DCmd"},
    {"DepthwiseConv2d", "DepthwiseConv2dCmd"},
    {"DeConv", "DeConvCmd"},
};

constexpr Entry GET_TMP_SIZE[] = {
    {"MatMul", "MatMulCmd"},
    {"Reduce", "ReduceCmd"},
};

// The class for `op_name` as the module holds it now, or None.
template <size_t N>
py::object find_class(const py::module_& m, const Entry (&table)[N], py::handle op_name) {
    // A key that is not a str counts as not found instead of failing in the cast, so the caller
    // reports it with its own "can't find op" message.
    if (!PyUnicode_Check(op_name.ptr())) return py::none();
    const std::string name = op_name.cast<std::string>();
    for (const Entry& e : table)
        if (e.first == name) return m.attr(e.second);
    return py::none();
}

}  // namespace

// The lambdas capture m by value because they outlive this call; a captured reference would dangle
// once bind returns.
void bind(py::module_& m) {
    m.def("get_tmp_size", [m](py::object op_name, py::object attrs) {
        py::object cls = find_class(m, GET_TMP_SIZE, op_name);
        if (cls.is_none()) fail("[BUG] get_tmp_size can't find op: " + str_of(op_name));
        return cls().attr("get_tmp_size")(attrs);
    }, py::arg("op_name"), py::arg("attrs"));

    m.def("gen_op_cmd", [m](py::object op_name, py::object attrs) {
        py::object cls = find_class(m, GEN_OP_CMD, op_name);
        if (cls.is_none()) fail("[BUG] gen_op_cmd can't find op: " + str_of(op_name));
        // find_class has already turned away keys that are not str, so this cast sees a str.
        const std::string name = op_name.cast<std::string>();
        // The completed request, not the caller's attrs, goes to both gen_cmd and the traffic
        // record, so the two work from the same values. If gen_cmd raises, nothing is recorded.
        py::object request = complete_request(name, attrs);
        py::object result = cls().attr("gen_cmd")(request);
        traffic::record(name, request, result);
        return result;
    }, py::arg("op_name"), py::arg("attrs"));

    m.def("update_weights", [m](py::object op_name, py::object attrs) {
        py::object cls = find_class(m, UPDATE_WEIGHTS, op_name);
        if (cls.is_none()) fail("[BUG] update_weights can't find op: " + str_of(op_name));
        return cls().attr("update_weights")(attrs);
    }, py::arg("op_name"), py::arg("attrs"));
}

}  // namespace npu::instr::dispatch
