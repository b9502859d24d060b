// Graph sources: inputs (Placeholder), constants (Const) and the operators that
// alias their single input (Identity through OpsRefSkipBase).
#include <cstring>

#include "attr_parsers.hpp"
#include "host/content_store_host.hpp"
#include "bind_family_support.hpp"
#include "ir/tensor_decode.hpp"
#include "memory/reference_tracker/reference_interface.hpp"

namespace npu::ops {

namespace tensor = ir::tensor;
namespace {

// Sets the shape and the fp16 size of a tensor the graph feeds or holds.
void take_shape(Operator& op, Shape shape) {
    op.size_ = tensor::checked_tensor_bytes(shape, F16_BYTES, op.name_);
    op.shape_ = std::move(shape);
}

class OpsPlaceholder : public Operator {
public:
    OpsPlaceholder(const OpArgs& args) : Operator(args) {
        input_num_ = 0;
        device_ = "cpu";
        type_ = "Placeholder";
    }
    // The driver feeds the input shape it looks up by the operator's name; None counts one element.
    bool gen_shape_of(const std::optional<Shape>& shape) { return OpsPlaceholder::feed_shape(shape); }
    bool feed_shape(const std::optional<Shape>& shape) override {
        if (shape) {
            take_shape(*this, *shape);
        } else {
            shape_.reset();
            size_ = F16_BYTES;
        }
        return true;
    }
    void write_op_cmd() override {}
    int64_t get_weights_num() override { return 0; }
    int64_t get_flops() override { return 0; }
};

class OpsConst : public Operator {
public:
    OpsConst(const OpArgs& args) : Operator(args) {
        input_num_ = 0;
        device_ = "ignore";
        type_ = "Const";
        parse_attrs();
    }
    // Decodes the node's "value" tensor into the shape and the value. The declared
    // shape is checked first, so a huge constant is refused before anything is decoded.
    void parse_attrs() {
        py::str key("value");
        if (attrs_.is_none() || PySequence_Contains(attrs_.ptr(), key.ptr()) != 1) {
            PyErr_Clear();
            fail_value("[ERROR] " + name_ + " Const has no \"value\" tensor attribute");
        }
        py::object tensor = attrs_[key].attr("tensor");
        py::object tensor_shape = tensor.attr("tensor_shape");  // kept alive while its dimensions are read
        Shape dims;
        for (py::handle dim : tensor_shape.attr("dim")) dims.push_back(to_int(dim.attr("size"), "dimension"));
        const int64_t count = tensor::checked_tensor_bytes(dims, F16_BYTES, name_ + " Const") / F16_BYTES;
        shape_ = dims;

        const int64_t dtype = to_int(tensor.attr("dtype"), "dtype");
        const contents::Content content = npu::tensor_content(tensor);
        if (dtype == tensor::DT_FLOAT && take_float_content(content)) return;
        std::vector<double> values;
        if (dtype == tensor::DT_STRING) {
            warn(name_ + " Const dtype is string");
            values = {1.0};
        } else if (!tensor::is_numeric(dtype)) {
            fail_value("[ERROR] " + name_ + " Const dtype is not supportted");
        } else {
            if (content.size > 0) {
                const contents::Content bytes = contents::in_memory(content);
                values = tensor::decode_packed(dtype, bytes.data, bytes.size, name_);
            } else {
                py::object typed = tensor.attr(tensor::typed_list_name(dtype));
                if (static_cast<int64_t>(py::len(typed)) > count)
                    fail_value("[ERROR] " + name_ + " Const holds " + std::to_string(py::len(typed)) +
                               " values for " + std::to_string(count) + " elements");
                values = tensor::expand_typed(to_double_vector(typed, "typed tensor value"), count, name_);
            }
        }
        set_values(std::move(values));
    }
    // Packed float32 content becomes the value as it is: a view of the content (the store's
    // entry, or the immutable bytes object the tensor gave), without a copy, unless
    // misaligned; a content left in the model file is read when the value is first used.
    // False when the tensor has no packed content.
    bool take_float_content(const contents::Content& content) {
        if (!tensor::FLOAT_CONTENT_IS_NATIVE || content.size == 0) return false;
        const size_t count = tensor::packed_count(tensor::DT_FLOAT, content.size, name_);
        if (content.deferred()) {
            assign_value(ir::Bulk(Float32Values(content.source, count)));
        } else if (reinterpret_cast<uintptr_t>(content.data) % alignof(float) == 0) {
            assign_value(ir::Bulk(Float32Values(content.keeper, reinterpret_cast<const float*>(content.data), count)));
        } else {
            std::vector<float> copy(count);
            std::memcpy(copy.data(), content.data, count * sizeof(float));
            assign_value(ir::Bulk(std::move(copy)));
        }
        return true;
    }
    bool gen_shape() override {
        if (!shape_) shape_ = Shape{};
        take_shape(*this, own_shape(*this));
        return true;
    }
    void prepare_content() override { is_content_prepared_ = is_resident_ = true; }
    void write_op_cmd() override {}
    int64_t get_weights_num() override { return 0; }
    int64_t get_flops() override { return 0; }
};

class OpsRefSkipBase : public Operator {
public:
    using Operator::Operator;
    // Registers the operator as an alias of its first input once every input has a shape.
    bool gen_shape() override {
        if (!every_input_shaped(*this)) return false;
        if (input_count() == 0) fail("[ERROR] " + name_ + " has no input to alias");
        reference::add_alias(reference_tracker_, *this, input(0));
        ref_mode = RefMode::ShapeValueRef;
        ref_addr_offset = 0;
        return true;
    }
    void prepare_content() override {}
    void write_op_cmd() override {}
    int64_t get_weights_num() override { return 0; }
    int64_t get_flops() override { return 0; }
};

class OpsIdentity : public OpsRefSkipBase {
public:
    OpsIdentity(const OpArgs& args) : OpsRefSkipBase(args) {
        input_num_ = 1;
        device_ = "skip";
        type_ = "Identity";
    }
};

}  // namespace

void bind_graph_sources(py::module_& m) {
    auto placeholder = op_class<OpsPlaceholder, Operator>(m, "OpsPlaceholder");
    def_constructor(placeholder);
    placeholder.def("gen_shape", &OpsPlaceholder::gen_shape_of, py::arg("shape"));
    def_hooks(placeholder, {"write_op_cmd", "get_weights_num", "get_flops"});

    auto constant = op_class<OpsConst, Operator>(m, "OpsConst");
    constant.def("_parse_attrs", &OpsConst::parse_attrs);
    def_constructor(constant);
    def_hooks(constant, {"gen_shape", "prepare_content", "write_op_cmd", "get_weights_num", "get_flops"});

    auto ref_skip = op_class<OpsRefSkipBase, Operator>(m, "OpsRefSkipBase");
    def_constructor(ref_skip);
    def_hooks(ref_skip, {"gen_shape", "prepare_content", "write_op_cmd", "get_weights_num", "get_flops"});

    auto identity = op_class<OpsIdentity, OpsRefSkipBase>(m, "OpsIdentity");
    def_constructor(identity);
    def_hooks(identity, {"get_weights_num", "get_flops"});
}

}  // namespace npu::ops
