// The copy operators the compile driver inserts: a plain copy, and a copy into float32.
// Each gives its one input's tensor a buffer of its own (never a view, never a
// compile-time value, no scratch) and writes one command for it.
#include "bind_command_requests.hpp"
#include "bind_op_class.hpp"
#include "bind_ops.hpp"

namespace npu::torch_ops {
namespace {

constexpr char kCopy[] = "Copy";
constexpr char kFp16ToFp32[] = "Fp16ToFp32";

// The input's shape list itself becomes the output's; the size counts `element_setting`
// bytes per element; the output is held in the source layout.
void copy_shape(Operation& op, const char* element_setting) {
    py::object shape = op.input(0).shape_list();
    const Shape dims = to_int_vector(shape, "shape dimension");
    const int64_t bytes = checked_mul(shape_count(dims), to_int(config_attr(element_setting), element_setting));
    op.set_own_shape(shape);
    op.size_ = bytes;
    op.attrs_["transpose_dim"] = py::none();
}

// The output's dimensions as commands read them: each at least 1 (a scalar is one element).
Shape command_dims(Operation& op) {
    Shape dims = to_int_vector(op.shape_obj_, "shape dimension");
    for (int64_t d : dims)
        if (d < 1) fail("[ERROR] " + op.type_ + " operator " + op.name_ + " has an empty tensor to copy");
    if (dims.empty()) dims.push_back(1);
    return dims;
}

class Copy : public CommonOp<Operation, GEN_SHAPE|WRITE_OP_CMD, kCopy, SPEC_FORBIDDEN> {
public:
    using CommonOp::CommonOp;
    bool gen_shape() override {
        copy_shape(*this, "FLOAT_SIZE");
        return true;
    }
    // One contiguous block: every position but the last axis is a pixel of `channel` elements.
    void write_op_cmd() override {
        Operation& data = input(0);
        const Shape dims = command_dims(*this);
        const int64_t channel = dims.back();
        const int64_t width = shape_count(Shape(dims.begin(), dims.end() - 1));
        py::dict attrs;
        attrs["data_channel_bias_width"] = channel;
        attrs["data_width_bias_width"] = 1;
        attrs["out_channel_bias_width"] = channel;
        attrs["out_width_bias_width"] = 1;
        attrs["data_addr"] = input_addr(data);
        attrs["out_addr"] = output_addr(*this);
        attrs["cmd_addr"] = command_addr(*this);
        attrs["shape"] = to_list(Shape{1, width, channel});
        request_commands(*this, "Copy", attrs);
    }
};

class Fp16ToFp32 : public CommonOp<Operation, GEN_SHAPE|WRITE_OP_CMD, kFp16ToFp32, SPEC_FORBIDDEN> {
public:
    using CommonOp::CommonOp;
    bool gen_shape() override {
        copy_shape(*this, "FLOAT32_SIZE");
        return true;
    }
    // The request is the operator's own dictionary, refilled on every call.
    void write_op_cmd() override {
        Operation& data = input(0);
        command_dims(*this);
        py::object attrs = _cmd_attrs;
        attrs["data_addr"] = input_addr(data);
        attrs["out_addr"] = output_addr(*this);
        attrs["cmd_addr"] = command_addr(*this);
        attrs["shape"] = shape_obj_;
        request_commands(*this, "Fp16ToFp32", attrs);
    }

    py::object _cmd_attrs = py::dict();

protected:
    void for_each_family_field(const std::function<void(py::object&)>& f) override { f(_cmd_attrs); }
};

}  // namespace

void bind_copies(py::module_& m) {
    auto cls_Copy = op_class<Copy, Operation>(m, "Copy");
    def_common_constructor(cls_Copy);
    def_members(cls_Copy, {{"gen_shape"}, {"write_op_cmd"}});
    auto cls_Fp16ToFp32 = op_class<Fp16ToFp32, Operation>(m, "Fp16ToFp32");
    def_common_constructor(cls_Fp16ToFp32);
    def_members(cls_Fp16ToFp32, {{"gen_shape"}, {"write_op_cmd"}});
    cls_Fp16ToFp32.def_readwrite("_cmd_attrs", &Fp16ToFp32::_cmd_attrs);
}

}  // namespace npu::torch_ops
