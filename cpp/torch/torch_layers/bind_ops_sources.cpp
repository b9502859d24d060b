// The graph-source operators: Placeholder (a model input), Const (a parameter or other
// constant tensor) and ZerosLike (zeros shaped like its one input). None of them writes
// commands: the inputs arrive at run time, the constants' and zeros' values are known now.
#include <cstring>
#include <string>

#include "bind_axes.hpp"
#include "bind_op_class.hpp"
#include "bind_ops.hpp"

namespace npu::torch_ops {
namespace {

constexpr char PLACEHOLDER[] = "Placeholder";
constexpr char CONST[] = "Const";
constexpr char ZEROS_LIKE[] = "ZerosLike";

class Placeholder : public CommonOp<Operation, 0, PLACEHOLDER, SPEC_FORBIDDEN> {
public:
    Placeholder(py::object name, py::object input_names, py::object attrs, py::object tracker)
        : CommonOp(std::move(name), std::move(input_names), std::move(attrs), std::move(tracker)) {
        is_resident_ = true;
    }

    // A model input's layout is the host's: the factory gives it in the attribute map.
    LayoutAxes layout_axes() const override { return host_layout_axes(*this); }

    // The shape the compile driver feeds for this model input.
    void gen_shape_from(py::handle fed) { Placeholder::feed_shape(to_int_vector(fed, "shape dimension")); }
    bool feed_shape(const std::optional<Shape>& fed) override {
        if (!fed) fail_type("[BUG] no shape is fed to the model input " + name_);
        const Shape& shape = *fed;
        if (layout_axes() && shape.size() != 3 && shape.size() != 4)
            fail("[ERROR] The transpose_dim attribute of the model's input placeholder " + name_ +
                 " is not supported! The shape is " + list_text(shape) +
                 ". When transposing the input placeholder, the NPU compiler only supports input "
                 "placeholders with 3 or 4 dimensions.");
        const int64_t bytes = tensor_bytes(*this, shape);
        set_own_shape(shape);
        size_ = bytes;
        return true;
    }
};

class Const : public CommonOp<Operation, 0, CONST, SPEC_FORBIDDEN> {
public:
    using CommonOp::CommonOp;
    // The model's order, as shape inference records it; a host that lays a constant out
    // otherwise says so in the attribute map.
    LayoutAxes layout_axes() const override { return host_layout_axes(*this); }
    bool gen_shape() override {
        py::object given = item(attrs_, "value");
        py::array tensor = import("numpy").attr("asarray")(given);
        // numbers alone: a value of None or of objects is no constant's value
        if (!std::strchr("biuf", tensor.dtype().kind()))
            fail_type("Const " + name_ + ": its attribute 'value' must hold numbers, not '" + type_name(given) + "'" +
                      (given.is_none() ? "" : " of " + str_of(tensor.dtype().attr("name"))));
        Shape shape(tensor.shape(), tensor.shape() + tensor.ndim());
        const int64_t bytes = tensor_bytes(*this, shape);
        set_own_shape(shape);
        set_own_value(tensor.attr("reshape")(-1));  // the elements in row-major order, one flat buffer
        size_ = bytes;
        record_layout(std::nullopt);
        return true;
    }
    void prepare_content() override { update_prepared_info(); }

    bool hard_value_has_generated = false;
};

class ZerosLike : public CommonOp<Operation, 0, ZEROS_LIKE, LAYOUT_INDEPENDENT> {
public:
    using CommonOp::CommonOp;
    bool gen_shape() override {
        const Shape shape = input_shape();
        const int64_t bytes = tensor_bytes(*this, shape);
        set_own_shape(shape);
        size_ = bytes;
        follow_input_layout(*this, 0);
        return true;
    }
    // Zeros whatever the input holds: prepared now, even for a model input.
    void prepare_content() override {
        update_prepared_info();
        int64_t n = 1;
        for (int64_t d : input_shape()) n = checked_mul(n, d);
        set_value(zeros<float>(static_cast<py::ssize_t>(n)));
    }

private:
    Shape input_shape() const { return input(0).held_dims(); }
};

}  // namespace

void bind_graph_sources(py::module_& m) {
    auto placeholder = op_class<Placeholder, Operation>(m, "Placeholder");
    def_common_constructor(placeholder);
    placeholder.def("gen_shape", &Placeholder::gen_shape_from, py::arg("shape"));

    auto constant = op_class<Const, Operation>(m, "Const");
    def_common_constructor(constant);
    def_hooks(constant, {"gen_shape", "prepare_content"});
    constant.def_readwrite("_weights_processed", &Const::weights_processed_);
    def_flag(constant, "hard_value_has_generated", &Const::hard_value_has_generated);
    def_compression(constant, "_weights_compress_info");

    auto zeros_like = op_class<ZerosLike, Operation>(m, "ZerosLike");
    def_common_constructor(zeros_like);
    def_hooks(zeros_like, {"gen_shape", "prepare_content"});
}

}  // namespace npu::torch_ops
