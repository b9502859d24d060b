// One-input math on the host: OpsUnitaryBase and its classes over the hook bodies of
// unary.cpp.
#include "bind_lowered_records.hpp"
#include "unary.hpp"
#include "bind_family_support.hpp"
#include "lowering/stream_keys.hpp"

namespace npu::ops {
namespace {

// Common part of the one-input operators. It can write a command through the general body, while
// Unary replaces that body with one that knows the operator's type.
class OpsUnitaryBase : public Operator {
public:
    OpsUnitaryBase(const OpArgs& args) : Operator(args) {
        input_num_ = 1;
        device_ = "npu";
        is_resident_ = false;
    }
    bool gen_shape() override { return unary_gen_shape(*this); }
    // A constant input computed at run time on is read as its values lie, by its key.
    void update_weights() override { lower::claim_read_inputs(*this, graphdef_weights()); }
    void write_op_cmd() override {
        write_if_run([&](lower::RequestRecord& r) { unary_base_write_op_cmd(*this, r); });
    }
    int64_t get_weights_num() override { return 0; }

protected:
    // The record goes into `_cmd_attrs` only from an operator that writes a command.
    template <class Body>
    void write_if_run(Body body) {
        // Both write_op_cmd versions pass through here with their own body, so the test is made in
        // one place. When nothing is to be written the body does not run at all.
        if (!lower::writes_nothing(*this)) records::write_recorded(*this, body);
    }
};

template <const char* Type>
class Unary : public OpsUnitaryBase {
public:
    Unary(const OpArgs& args) : OpsUnitaryBase(args) {
        type_ = Type;
        // A type without a command of its own yields null, and cmd_op then keeps the value it had.
        // Assigning the null pointer to a string would be undefined behaviour.
        if (const char* command = unary_command(Type)) cmd_op = command;
    }
    void prepare_content() override { unary_prepare_content(*this, Type); }
    void write_op_cmd() override {
        write_if_run([&](lower::RequestRecord& r) { unary_write_op_cmd(*this, Type, r); });
    }
    int64_t get_flops() override { return unary_flops(*this, Type); }
};

constexpr char EXP[] = "Exp", EXP_TEMP[] = "ExpTemp", LOG[] = "Log", SQRT[] = "Sqrt", SQUARE[] = "Square",
               RECIPROCAL[] = "Reciprocal", NEG[] = "Neg", RSQRT[] = "Rsqrt";

// The one class here with an acquire_tmp_size of its own; the others keep Operator's.
class OpsRsqrt : public Unary<RSQRT> {
public:
    using Unary::Unary;
    void acquire_tmp_size() override { rsqrt_acquire_tmp_size(*this); }
};

// `writes` and `scratch` decide only which hooks the Python class lists itself. Unary overrides
// write_op_cmd in C++ either way; with `writes` false, Python finds the entry bound on
// OpsUnitaryBase.
template <class T>
void bind_unary_op(py::module_& m, const char* name, bool writes, bool scratch) {
    auto cls = op_class<T, OpsUnitaryBase>(m, name);
    def_constructor(cls);
    def_hooks(cls, {"prepare_content"});
    if (scratch) def_hooks(cls, {"acquire_tmp_size"});
    if (writes) def_hooks(cls, {"write_op_cmd"});
    def_hooks(cls, {"get_weights_num", "get_flops"});
}

}  // namespace

void bind_unary(py::module_& m) {
    auto base = op_class<OpsUnitaryBase, Operator>(m, "OpsUnitaryBase", " exp, log ");
    def_constructor(base);
    def_hooks(base, {"gen_shape", "write_op_cmd", "get_weights_num"});

    // The template argument picks the C++ behaviour, while the string is just the Python name, so
    // the two must be kept in step by hand.
    bind_unary_op<Unary<EXP>>(m, "OpsExp", false, false);
    bind_unary_op<Unary<EXP_TEMP>>(m, "OpsExpTemp", false, false);
    bind_unary_op<Unary<LOG>>(m, "OpsLog", false, false);
    bind_unary_op<Unary<SQRT>>(m, "OpsSqrt", true, false);
    bind_unary_op<Unary<SQUARE>>(m, "OpsSquare", true, false);
    bind_unary_op<Unary<RECIPROCAL>>(m, "OpsReciprocal", true, false);
    bind_unary_op<Unary<NEG>>(m, "OpsNeg", true, false);
    // Bound through OpsRsqrt, not Unary<RSQRT>, because `scratch` is true and the scratch-size
    // override lives in that subclass.
    bind_unary_op<OpsRsqrt>(m, "OpsRsqrt", true, true);
}

}  // namespace npu::ops
