// The permute, transpose and t nodes: their inference functions, which record the result of
// PyTorch's own operation on the example tensor, and their converters, which describe
// each node as one Permute with the full axis list `dims`.
#include <string>

#include "bind_node_functions.hpp"
#include "common/shape_math.hpp"

namespace npu::torch_ops {
namespace {

py::dict permute_info(py::object node, py::object outputs) {
    return one_tensor_info(node, outputs, 1, [](py::object x, py::list args) {
        return x.attr("permute")(**py::dict(py::arg("dims") = args[0]));
    });
}

py::dict transpose_info(py::object node, py::object outputs) {
    return one_tensor_info(node, outputs, 2, [](py::object x, py::list args) {
        return import("torch").attr("transpose")(x, args[0], args[1]);
    });
}

// A new Permute of the node with the axis list `dims` and the output shape PyTorch recorded.
py::object new_permute(const OneInputNode& n, py::handle outputs, py::object tracker, py::object dims) {
    py::dict attrs;
    attrs["dims"] = std::move(dims);
    attrs["op_torch_shape"] = item(item(outputs, str_of(n.op_name).c_str()), "shape");
    return import_module("torch_layers").attr("Permute")(n.op_name, n.input_names, py::arg("attrs") = attrs,
                                                        py::arg("reference_tracker") = tracker);
}

py::object convert_permute(py::object node, py::object outputs, py::object tracker) {
    OneInputNode n = read_one_input_node(node, outputs);
    return new_permute(n, outputs, tracker, item(input_record(n.inputs[1], outputs), "value"));
}

// The position a transpose dimension names in a list of `rank` entries (negative from the end).
size_t transposed_position(py::handle dim, size_t rank) {
    const int64_t d = to_int(dim, "transpose dimension");
    const int64_t position = d < 0 ? d + static_cast<int64_t>(rank) : d;
    if (position < 0 || position >= static_cast<int64_t>(rank)) fail_index("list assignment index out of range");
    return static_cast<size_t>(position);
}

// The identity axis list with the two transposed positions each holding the other's number,
// the numbers written as recorded.
py::object convert_transpose(py::object node, py::object outputs, py::object tracker) {
    OneInputNode n = read_one_input_node(node, outputs);
    py::object dim0 = item(input_record(n.inputs[1], outputs), "value");
    py::object dim1 = item(input_record(n.inputs[2], outputs), "value");
    const size_t rank = py::len(item(input_record(n.inputs[0], outputs), "shape"));
    py::list dims(rank);
    for (size_t i = 0; i < rank; ++i) dims[i] = py::int_(i);
    dims[transposed_position(dim0, rank)] = py::int_(to_int(dim1, "transpose dimension"));
    dims[transposed_position(dim1, rank)] = py::int_(to_int(dim0, "transpose dimension"));
    return new_permute(n, outputs, tracker, dims);
}

py::dict t_info(py::object node, py::object outputs) {
    return one_tensor_info(node, outputs, 0, [](py::object x, py::list) { return x.attr("t")(); });
}

// "aten::t" (x): a matrix's axes exchanged, [1, 0]; a tensor of rank 0 or 1 stays as it is
// (its identity axis list), as torch's t leaves it. Inference ran torch's own t, which
// refused a higher rank.
py::object convert_t(py::object node, py::object outputs, py::object tracker) {
    OneInputNode n = read_one_input_node(node, outputs);
    const size_t rank = py::len(item(input_record(n.inputs[0], outputs), "shape"));
    py::list dims;
    for (size_t i = rank; i-- > 0;) dims.append(py::int_(i));
    return new_permute(n, outputs, tracker, dims);
}

const NodeFunctionBody permute_info_body("_permute_info", [](py::module_& m, const char* n) { bind_info(m, n, permute_info); });
const NodeFunctionBody transpose_info_body("_transpose_info",
                                           [](py::module_& m, const char* n) { bind_info(m, n, transpose_info); });
const NodeFunctionBody permute_body("_permute", [](py::module_& m, const char* n) { bind_converter(m, n, convert_permute); });
const NodeFunctionBody transpose_body("_transpose",
                                      [](py::module_& m, const char* n) { bind_converter(m, n, convert_transpose); });
const NodeFunctionBody t_info_body("_t_info", [](py::module_& m, const char* n) { bind_info(m, n, t_info); });
const NodeFunctionBody t_body("_t", [](py::module_& m, const char* n) { bind_converter(m, n, convert_t); });

}  // namespace
}  // namespace npu::torch_ops
