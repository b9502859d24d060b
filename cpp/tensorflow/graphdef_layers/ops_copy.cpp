// One-input operators on the NPU: the fp16-to-fp32 conversion, the copy the compile
// driver puts behind every model output, and Abs.
#include "family_support.hpp"
#include "tensor_decode.hpp"

namespace npu::ops {
namespace {

template <const char* Type>
class SingleInput : public Operator {
public:
    SingleInput(const OpArgs& args, const char* type) : Operator(args) {
        NPU_NPU_OP(1, type);
        is_resident_ = false;
    }
    bool gen_shape() override { pending(own("gen_shape")); }
    void prepare_content() override { pending(own("prepare_content")); }
    // only Abs sizes a scratch buffer of its own; the others have none
    void acquire_tmp_size() override {
        if (std::string(Type) == "OpsAbs") pending(own("acquire_tmp_size"));
    }
    void write_op_cmd() override { pending(own("write_op_cmd")); }
    int64_t get_weights_num() override { return 0; }
    int64_t get_flops() override { return 0; }

protected:
    static std::string own(const char* member) { return std::string(Type) + "." + member; }
};

constexpr char FP16_TO_FP32[] = "OpsFp16ToFp32", COPY[] = "OpsCopy", ABS[] = "OpsAbs";

struct OpsFp16ToFp32 : SingleInput<FP16_TO_FP32> {
    OpsFp16ToFp32(const OpArgs& args) : SingleInput(args, "Fp16ToFp32") {}
};
struct OpsAbs : SingleInput<ABS> {
    OpsAbs(const OpArgs& args) : SingleInput(args, "Abs") {}
};

// The relative address of `offset` in the space of the role `io_type`.
py::object relative(const std::string& io_type, int64_t offset) {
    return module_name("get_relative_addr")(module_name("get_addr_type")(io_type), offset);
}

class OpsCopy : public SingleInput<COPY> {
public:
    OpsCopy(const OpArgs& args) : SingleInput(args, "copy") {}

    // The input's shape, in a list of the copy's own.
    bool gen_shape() override {
        if (!every_input_shaped(*this)) return false;
        const int64_t actual = static_cast<int64_t>(input_count());
        if (actual != input_num_)
            fail("[ERROR] " + name_ + " input num of Copy must be " + std::to_string(input_num_) + ", but it's " +
                 std::to_string(actual));
        Shape shape = *input(0).shape();
        size_ = tensor::checked_tensor_bytes(shape, F16_BYTES, name_);
        shape_ = std::move(shape);
        return true;
    }
    // The copy never computes a compile-time value: a constant input is refused.
    void prepare_content() override {
        if (inputs_prepared(*this)) fail("");
    }
    // One Copy request: the input buffer into the operator's own buffer, channel by
    // channel. A scalar output (no dimensions) is copied as one element of one channel.
    void write_op_cmd() override {
        Shape dims = shape_ ? *shape_ : Shape{};
        if (dims.empty()) dims.push_back(1);
        const int64_t channels = dims.back();
        Operator& source = input(0);

        py::dict request;
        request["shape"] = to_list(dims);
        request["data_channel_bias_width"] = channels;
        request["data_width_bias_width"] = 1;
        request["out_channel_bias_width"] = channels;
        request["out_width_bias_width"] = 1;
        request["data_addr"] = relative(source.io_type(), source.data_addr);
        request["out_addr"] = relative(io_type_, data_addr);
        request["cmd_addr"] = module_name("get_relative_addr")("CMD", cmd_addr);
        py::tuple result = module_name("instr_gen").attr("gen_op_cmd")("Copy", request);
        if (result.size() != 2) fail("[BUG] gen_op_cmd must return (command kinds, words)");
        cmd_type = result[0];
        cmd = result[1];
    }
};

template <class T>
void bind_single_input_op(py::module_& m, const char* name, bool scratch) {
    auto cls = op_class<T, Operator>(m, name);
    def_constructor(cls);
    def_hooks(cls, {"gen_shape", "prepare_content"});
    if (scratch) def_hooks(cls, {"acquire_tmp_size"});
    def_hooks(cls, {"write_op_cmd", "get_weights_num", "get_flops"});
}

}  // namespace

void bind_copy(py::module_& m) {
    bind_single_input_op<OpsFp16ToFp32>(m, "OpsFp16ToFp32", false);
    bind_single_input_op<OpsCopy>(m, "OpsCopy", false);
    bind_single_input_op<OpsAbs>(m, "OpsAbs", true);
}

}  // namespace npu::ops
