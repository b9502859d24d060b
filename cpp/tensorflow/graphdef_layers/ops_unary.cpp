// One-input math: Exp, Log, Sqrt, Square, Reciprocal, Neg, Rsqrt.
#include "family_support.hpp"

namespace npu::ops {
namespace {

class OpsUnitaryBase : public Operator {
public:
    OpsUnitaryBase(const OpArgs& args) : Operator(args) {
        input_num_ = 1;
        device_ = "npu";
        is_resident_ = false;
    }
    NPU_PENDING_HOOK(bool, OpsUnitaryBase, gen_shape)
    NPU_PENDING_HOOK(void, OpsUnitaryBase, write_op_cmd)
    int64_t get_weights_num() override { return 0; }
};

// Writes: the class has its own command writer; Scratch: it sizes a scratch buffer;
// Counts: it counts operations (else 0).
template <const char* Type, bool Writes, bool Scratch, bool Counts>
class Unary : public OpsUnitaryBase {
public:
    Unary(const OpArgs& args, const char* command) : OpsUnitaryBase(args) {
        type_ = Type;
        if (command) cmd_op = command;
    }
    void prepare_content() override { pending(own("prepare_content")); }
    void acquire_tmp_size() override {
        if (Scratch) pending(own("acquire_tmp_size"));
    }
    void write_op_cmd() override {
        if (Writes) pending(own("write_op_cmd"));
        OpsUnitaryBase::write_op_cmd();
    }
    int64_t get_flops() override {
        if (Counts) pending(own("get_flops"));
        return 0;
    }

private:
    static std::string own(const char* member) { return std::string("Ops") + Type + "." + member; }
};

constexpr char EXP[] = "Exp", LOG[] = "Log", SQRT[] = "Sqrt", SQUARE[] = "Square", RECIPROCAL[] = "Reciprocal",
               NEG[] = "Neg", RSQRT[] = "Rsqrt";

#define NPU_UNARY(Name, Type, Command, Writes, Scratch, Counts)                                   \
    struct Name : Unary<Type, Writes, Scratch, Counts> {                                          \
        Name(const OpArgs& args) : Unary(args, Command) {}               \
    };
NPU_UNARY(OpsExp, EXP, "TensorScalar", false, false, false)
NPU_UNARY(OpsLog, LOG, "TensorScalar", false, false, false)
NPU_UNARY(OpsSqrt, SQRT, "TensorScalar", true, false, true)
NPU_UNARY(OpsSquare, SQUARE, nullptr, true, false, true)
NPU_UNARY(OpsReciprocal, RECIPROCAL, "TensorRScalar", true, false, true)
NPU_UNARY(OpsNeg, NEG, "TensorRScalar", true, false, true)
NPU_UNARY(OpsRsqrt, RSQRT, nullptr, true, true, true)
#undef NPU_UNARY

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

    bind_unary_op<OpsExp>(m, "OpsExp", false, false);
    bind_unary_op<OpsLog>(m, "OpsLog", false, false);
    bind_unary_op<OpsSqrt>(m, "OpsSqrt", true, false);
    bind_unary_op<OpsSquare>(m, "OpsSquare", true, false);
    bind_unary_op<OpsReciprocal>(m, "OpsReciprocal", true, false);
    bind_unary_op<OpsNeg>(m, "OpsNeg", true, false);
    bind_unary_op<OpsRsqrt>(m, "OpsRsqrt", true, true);
}

}  // namespace npu::ops
