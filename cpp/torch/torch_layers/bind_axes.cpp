#include "bind_axes.hpp"

#include <optional>

namespace npu::torch_ops {
namespace {

// A zero-stride tensor of `shape`: what PyTorch checks an axis list against, holding one element.
py::object probe_of(const Shape& shape) {
    return import("torch").attr("empty_strided")(to_list(shape), to_list(Shape(shape.size(), 0)));
}

}  // namespace

permute::Axes permutation_for(py::handle dims, const Shape& shape) {
    std::optional<permute::Axes> axes;
    try {
        axes = lower::normalized_axes(to_int_vector(dims, "axis"), shape.size());
    } catch (const Error&) {
        // not a list of integers: PyTorch names the fault below
    }
    if (axes) return *axes;
    probe_of(shape).attr("permute")(**py::dict(py::arg("dims") = dims));
    fail("[BUG] the axis list " + repr_of(dims) + " is no permutation of the axes of " + list_text(shape));
}

permute::Axes permutation_for(const LayoutAxes& dims, const Shape& shape) {
    if (dims)
        if (std::optional<permute::Axes> axes = lower::normalized_axes(*dims, shape.size())) return *axes;
    return permutation_for(dims ? py::object(to_list(*dims)) : py::none(), shape);  // PyTorch's refusal
}

permute::Axes permutation_of(py::handle dims) {
    const bool sized = py::isinstance<py::sequence>(dims) && !is_str_like(dims);
    return permutation_for(dims, Shape(sized ? py::len(dims) : 0, 1));
}

permute::Axes permutation_of(const LayoutAxes& dims) { return permutation_for(dims, Shape(dims ? dims->size() : 0, 1)); }

LayoutAxes host_layout_axes(const Operation& op) {
    const py::object entry = op.layout_entry();
    if (entry.is_none()) return std::nullopt;
    try {
        return to_int_vector(entry, "transpose_dim");
    } catch (const Error&) {
        fail_type("the transpose_dim of " + op.name_ + " must be None or a list of integers, not " + repr_of(entry));
    }
}

py::object value_tensor(Operation& op) {
    py::module_ torch = import("torch");
    py::object value = op.value();
    // A value the compile holds is a read-only array over its buffer, which torch would
    // share only with a warning that it cannot keep the tensor read-only: it is copied.
    const bool read_only = py::isinstance<py::array>(value) && !py::reinterpret_borrow<py::array>(value).writeable();
    py::object t = torch.attr(read_only ? "tensor" : "as_tensor")(value, py::arg("dtype") = torch.attr("float32"));
    return t.attr("contiguous")().attr("view")(to_list(op.held_dims()));
}

py::object flat_value(py::handle tensor) {
    return tensor.attr("contiguous")().attr("view")(-1).attr("numpy")();
}

py::list input_layout_permute_dims(Operation& op) {
    Operation& data = op.input(0);
    const Shape rank_probe(data.held_dims().size(), 1);
    return to_list(lower::inverse_axes(permutation_for(data.layout_axes(), rank_probe)));
}

}  // namespace npu::torch_ops
