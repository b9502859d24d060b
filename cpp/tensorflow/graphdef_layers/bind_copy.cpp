// One-input operators on the host: OpsFp16ToFp32, OpsCopy and OpsAbs over the hook bodies
// of copies.cpp.
#include "copies.hpp"
#include "bind_lowered_records.hpp"
#include "bind_family_support.hpp"
#include "lowering/stream_keys.hpp"

namespace npu::ops {
namespace {

// Holds three one-input operators over a base that does the shape step and reports zero weights
// and operations. Each passes the base its type, a word for the shape and refusal bodies, and an
// element size in bytes: 4 for Fp16ToFp32, F16_BYTES for the others. Fp16ToFp32 and Copy refuse a
// constant input and write commands with the weight store at hand, while Abs has its own value
// step, a temporary buffer and a request record.
constexpr int64_t F32_BYTES = 4;

class SingleInput : public Operator {
public:
    SingleInput(const OpArgs& args, const char* type, const char* word, int64_t element_bytes)
        : Operator(args), word_(word), element_bytes_(element_bytes) {
        NPU_NPU_OP(1, type);
        is_resident_ = false;
    }
    bool gen_shape() override { return single_input_gen_shape(*this, word_, element_bytes_); }
    int64_t get_weights_num() override { return 0; }
    int64_t get_flops() override { return 0; }

protected:
    // A bare pointer, not a copy, so the text must outlive the operator; the classes here pass
    // string literals, which do.
    const char* word_;
    int64_t element_bytes_;
};

class OpsFp16ToFp32 : public SingleInput {
public:
    OpsFp16ToFp32(const OpArgs& args) : SingleInput(args, "Fp16ToFp32", "Fp16ToFp32", F32_BYTES) {}
    void prepare_content() override { refuse_constant_input(*this, word_); }
    void update_weights() override { copy_update_weights(*this, graphdef_weights()); }
    void write_op_cmd() override { fp16_to_fp32_write_op_cmd(*this, graphdef_weights()); }
};

class OpsAbs : public SingleInput {
public:
    OpsAbs(const OpArgs& args) : SingleInput(args, "Abs", "Abs", F16_BYTES) {}
    void prepare_content() override { abs_prepare_content(*this); }
    void acquire_tmp_size() override { abs_acquire_tmp_size(*this); }
    // A constant input is read as its values lie, by its key.
    void update_weights() override { lower::claim_read_inputs(*this, graphdef_weights()); }
    void write_op_cmd() override {
        lower::RequestRecord request;
        abs_write_op_cmd(*this, request);
        // Leaves the record of an earlier call in place when there is nothing to write.
        if (request.empty()) return;
        // The record keeps the last request alone.
        request_record = std::move(request);
    }
};

class OpsCopy : public SingleInput {
public:
    // The type is the lower-case copy, while the word given to the bodies is Copy; the two are not
    // interchangeable.
    OpsCopy(const OpArgs& args) : SingleInput(args, "copy", "Copy", F16_BYTES) {}
    void prepare_content() override { refuse_constant_input(*this, word_); }
    void update_weights() override { copy_update_weights(*this, graphdef_weights()); }
    void write_op_cmd() override { copy_write_op_cmd(*this, graphdef_weights()); }
};

template <class T>
void bind_single_input_op(py::module_& m, const char* name, bool scratch, bool weights = false) {
    // Names Operator as the Python base, so SingleInput is not registered and its hooks are listed
    // for each class instead.
    auto cls = op_class<T, Operator>(m, name);
    def_constructor(cls);
    def_hooks(cls, {"gen_shape", "prepare_content"});
    if (weights) def_hooks(cls, {"update_weights"});
    if (scratch) def_hooks(cls, {"acquire_tmp_size"});
    def_hooks(cls, {"write_op_cmd", "get_weights_num", "get_flops"});
}

}  // namespace

void bind_copy(py::module_& m) {
    bind_single_input_op<OpsFp16ToFp32>(m, "OpsFp16ToFp32", false, true);
    bind_single_input_op<OpsCopy>(m, "OpsCopy", false, true);
    // scratch is true for Abs alone, the one class here that overrides acquire_tmp_size.
    bind_single_input_op<OpsAbs>(m, "OpsAbs", true, true);
}

}  // namespace npu::ops
