// One-input operators on the NPU: the fp16-to-fp32 conversion, the copy the compile
// driver puts behind every model output, and Abs.
#include <cmath>

#include "elementwise_support.hpp"
#include "lowered_records.hpp"
#include "lowering/copy.hpp"
#include "ir/tensor_decode.hpp"
#include "tensor_support.hpp"

namespace npu::ops {

namespace tensor = ir::tensor;
namespace {

using namespace elementwise;

constexpr int64_t F32_BYTES = 4;

// One input, one output of the input's shape; `word` names the class in the input-count
// message, `element_bytes` is the output's element size.
class SingleInput : public Operator {
public:
    SingleInput(const OpArgs& args, const char* type, const char* word, int64_t element_bytes)
        : Operator(args), word_(word), element_bytes_(element_bytes) {
        NPU_NPU_OP(1, type);
        is_resident_ = false;
    }
    bool gen_shape() override {
        if (!every_input_shaped(*this)) return false;
        const int64_t actual = static_cast<int64_t>(input_count());
        if (actual != input_num_)
            fail("[ERROR] " + name_ + " input num of " + word_ + " must be " + std::to_string(input_num_) +
                 ", but it's " + std::to_string(actual));
        Shape shape = shape_of(input(0));
        size_ = tensor::checked_tensor_bytes(shape, element_bytes_, name_);
        shape_ = std::move(shape);
        return true;
    }
    int64_t get_weights_num() override { return 0; }
    int64_t get_flops() override { return 0; }

protected:
    // Copies and conversions move a tensor computed at run time; a constant input has no
    // buffer of its own to read, so it is refused with the reason.
    void refuse_constant_input() {
        if (inputs_prepared(*this))
            fail("[ERROR] " + name_ + " " + word_ + " reads a tensor computed at run time, but its input " +
                 input(0).name_ + " is known at compile time");
    }

private:
    std::string word_;
    int64_t element_bytes_;
};

class OpsFp16ToFp32 : public SingleInput {
public:
    OpsFp16ToFp32(const OpArgs& args)
        : SingleInput(args, "Fp16ToFp32", "Fp16ToFp32", F32_BYTES) {}
    void prepare_content() override { refuse_constant_input(); }
    // One conversion: the fp16 input into the operator's own fp32 buffer.
    void write_op_cmd() override {
        if (writes_nothing(*this)) return;
        Operator& source = input(0);
        lower::Fp16ToFp32Form f;
        f.data_addr = input_addr(source);
        f.out_addr = output_addr(*this);
        f.shape = shape_of(source);
        lower::CommandRun run(cmd_addr);
        lower::fp16_to_fp32(run, f);
        store_run(*this, run);
    }
};

// |x| as the square root of x · x: an ElementWise Mul into the temporary buffer, then
// a TensorScalar Pow 0.5 into the output.
class OpsAbs : public SingleInput {
public:
    OpsAbs(const OpArgs& args) : SingleInput(args, "Abs", "Abs", F16_BYTES) {}
    void prepare_content() override { fold_unary(*this, [](double x) { return std::fabs(x); }); }
    void acquire_tmp_size() override { tmp_size = checked_mul(shape_count(own_shape(*this)), F16_BYTES); }
    void write_op_cmd() override {
        if (writes_nothing(*this)) return;
        lower::CommandRun run = records::continued_run(*this);
        lower::BinaryForm square;
        square.calc_type = "Mul";
        square.data0_addr = square.data1_addr = input_addr(input(0));
        square.shape = own_shape(*this);
        square.out_addr = relative_in("DATA", tmp_addr);
        lower::tensor_binary(run, square, lowering_settings(*this));
        lower::ScalarForm root;
        root.calc_type = "Pow";
        root.data_addr = square.out_addr;
        root.scalar = fp16_code(0.5);
        root.shape = square.shape;
        root.out_addr = output_addr(*this);
        lower::tensor_scalar(run, root);
        records::append_run(*this, run);
        // The record keeps the last request, in a dict of its own.
        py::dict attrs;
        records::record(attrs, root);
        cmd_attrs_ = attrs;
    }
};

class OpsCopy : public SingleInput {
public:
    OpsCopy(const OpArgs& args) : SingleInput(args, "copy", "Copy", F16_BYTES) {}

    void prepare_content() override { refuse_constant_input(); }
    // The input buffer into the operator's own buffer: one Copy request of the tensor's
    // shape, channel by channel, when the copy command takes it (a scalar output, no
    // dimensions, is one element of one channel); else the copy planner's requests,
    // each fitting the command (a last dimension beyond the channel stride, a pixel
    // count with no height × width factoring). A tensor that holds nothing writes nothing.
    void write_op_cmd() override {
        Shape dims = shape_ ? own_shape(*this) : Shape{};
        if (dims.empty()) dims.push_back(1);
        const int64_t channels = dims.back();
        copy_plan::Block whole;
        whole.shape = dims;
        whole.data_channel = whole.out_channel = channels;
        const copy_plan::Rows rows{channels == 0 ? 0 : product_of(dims, 0, dims.size() - 1), channels, channels,
                                   channels};
        lower::CommandRun run(cmd_addr);
        lower::copy_rows(run, rows, whole, source_addr(input(0)), own_addr(*this), lowering_settings(*this));
        store_run(*this, run);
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
