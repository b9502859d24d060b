// One-input math: Exp, Log, Sqrt, Square, Reciprocal, Neg, Rsqrt. Each is one arithmetic
// request on the NPU (Rsqrt two, through a temporary buffer), or its value at compile
// time when its input's value is known.
#include <cmath>

#include "elementwise_support.hpp"
#include "bind_lowered_records.hpp"
#include "lowering/flops.hpp"

namespace npu::ops {
namespace {

using namespace elementwise;

// The FLOPs of a one-input operator by its input's shape; none without a formula.
int64_t flops_of_one_input(Operator& op, int64_t (*count)(const lower::Shape&)) {
    return count ? count(shape_of(op.input(0))) : 0;
}

class OpsUnitaryBase : public Operator {
public:
    OpsUnitaryBase(const OpArgs& args) : Operator(args) {
        input_num_ = 1;
        device_ = "npu";
        is_resident_ = false;
    }
    bool gen_shape() override {
        if (!every_input_shaped(*this)) return false;
        if (static_cast<int64_t>(input_count()) != input_num_) fail("[ERROR] " + name_ + " " + type_ + " input_ops error!");
        shape_ = shape_of(input(0));
        size_ = checked_mul(shape_count(own_shape(*this)), F16_BYTES);
        return true;
    }
    // The shared writer: the type names the calculation, the scalar is 0.
    void write_op_cmd() override { write_scalar_request(0, type_); }
    int64_t get_weights_num() override { return 0; }

protected:
    // One tensor-with-scalar request of the kind `cmd_op` over the input.
    void write_scalar_request(int64_t scalar, const std::string& calc_type) {
        if (writes_nothing(*this)) return;
        lower::ScalarForm f;
        f.scalar_first = cmd_op == "TensorRScalar";
        f.calc_type = calc_type;
        f.data_addr = input_addr(input(0));
        f.scalar = scalar;
        f.shape = own_shape(*this);
        f.out_addr = output_addr(*this);
        records::store_scalar_command(*this, cmd_addr, f);
    }
};

// What one member of the family computes and how it reaches the NPU.
struct UnaryKind {
    const char* command;       // cmd_op after construction (null: set by the writer)
    double (*fold)(double);    // the compile-time value of one element
    int64_t (*flops)(const lower::Shape&);  // its FLOPs by the input's shape, or null for none
    bool own_writer;           // a scalar constant and calculation of its own
    double scalar;             // that constant
    const char* calc_type;     // that calculation
};

namespace unary_calc {

double exponential(double x) { return std::exp(x); }
double logarithm(double x) { return std::log(x); }
double square_root(double x) { return std::sqrt(x); }
double square(double x) { return x * x; }
double reciprocal(double x) { return 1.0 / x; }
double negative(double x) { return -x; }
double reciprocal_square_root(double x) { return 1.0 / std::sqrt(x); }

}  // namespace unary_calc
using namespace unary_calc;

template <class Kind>
class Unary : public OpsUnitaryBase {
public:
    Unary(const OpArgs& args) : OpsUnitaryBase(args) {
        type_ = Kind::type;
        if (Kind::kind.command) cmd_op = Kind::kind.command;
    }
    void prepare_content() override { fold_unary(*this, Kind::kind.fold); }
    void write_op_cmd() override {
        if (!Kind::kind.own_writer) return OpsUnitaryBase::write_op_cmd();
        write_scalar_request(fp16_code(Kind::kind.scalar), Kind::kind.calc_type);
    }
    int64_t get_flops() override { return flops_of_one_input(*this, Kind::kind.flops); }
};

#define NPU_UNARY_KIND(Name, Type, ...)                       \
    struct Name##Kind {                                        \
        static constexpr const char* type = Type;              \
        static constexpr UnaryKind kind = {__VA_ARGS__};       \
    };
NPU_UNARY_KIND(Exp, "Exp", "TensorScalar", exponential, nullptr, false, 0.0, nullptr)
// The exponential step of a split SELU's negative branch: Exp under a type of its own.
NPU_UNARY_KIND(ExpTemp, "ExpTemp", "TensorScalar", exponential, nullptr, false, 0.0, nullptr)
NPU_UNARY_KIND(Log, "Log", "TensorScalar", logarithm, nullptr, false, 0.0, nullptr)
NPU_UNARY_KIND(Sqrt, "Sqrt", "TensorScalar", square_root, lower::per_element_flops, true, 0.5, "Pow")
NPU_UNARY_KIND(Reciprocal, "Reciprocal", "TensorRScalar", reciprocal, lower::per_element_flops, true, 1.0, "RDiv")
NPU_UNARY_KIND(Neg, "Neg", "TensorRScalar", negative, lower::per_element_flops, true, 0.0, "RSub")
#undef NPU_UNARY_KIND

using OpsExp = Unary<ExpKind>;
using OpsExpTemp = Unary<ExpTempKind>;
using OpsLog = Unary<LogKind>;
using OpsSqrt = Unary<SqrtKind>;
using OpsReciprocal = Unary<ReciprocalKind>;
using OpsNeg = Unary<NegKind>;

// x · x as one ElementWise Mul with the input as both operands.
class OpsSquare : public OpsUnitaryBase {
public:
    OpsSquare(const OpArgs& args) : OpsUnitaryBase(args) { type_ = "Square"; }
    void prepare_content() override { fold_unary(*this, square); }
    void write_op_cmd() override {
        if (writes_nothing(*this)) return;
        cmd_op = "ElementWise";
        lower::BinaryForm f;
        f.calc_type = "Mul";
        f.data0_addr = f.data1_addr = input_addr(input(0));
        f.shape = own_shape(*this);
        f.out_addr = output_addr(*this);
        lower::CommandRun run(cmd_addr);
        lower::tensor_binary(run, f, lowering_settings(*this));
        py::dict attrs = records::command_attrs(*this);
        records::record(attrs, f);
        store_run(*this, run);
    }
    int64_t get_flops() override { return flops_of_one_input(*this, lower::per_element_flops); }
};

// 1 / sqrt(x): the square roots into the temporary buffer (Pow 0.5), then 1.0 divided by them.
class OpsRsqrt : public OpsUnitaryBase {
public:
    OpsRsqrt(const OpArgs& args) : OpsUnitaryBase(args) { type_ = "Rsqrt"; }
    void prepare_content() override { fold_unary(*this, reciprocal_square_root); }
    void acquire_tmp_size() override { tmp_size = checked_mul(input(0).element_count(), F16_BYTES); }
    void write_op_cmd() override {
        if (writes_nothing(*this)) return;
        lower::CommandRun run(cmd_addr);
        lower::ScalarForm root;
        root.calc_type = "Pow";
        root.data_addr = input_addr(input(0));
        root.scalar = fp16_code(0.5);
        root.shape = own_shape(*this);
        root.out_addr = relative_in("DATA", tmp_addr);
        lower::tensor_scalar(run, root);
        lower::ScalarForm reciprocal;
        reciprocal.scalar_first = true;
        reciprocal.calc_type = "RDiv";
        reciprocal.data_addr = root.out_addr;
        reciprocal.scalar = fp16_code(1.0);
        reciprocal.shape = root.shape;
        reciprocal.out_addr = output_addr(*this);
        lower::tensor_scalar(run, reciprocal);
        // Written anew on every call; the record keeps the last request.
        store_run(*this, run);
        py::dict attrs = records::command_attrs(*this);
        records::record(attrs, reciprocal);
        cmd_op = reciprocal.kind();
    }
    int64_t get_weights_num() override { return 0; }
    int64_t get_flops() override { return flops_of_one_input(*this, lower::rsqrt_flops); }
};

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
    bind_unary_op<OpsExpTemp>(m, "OpsExpTemp", false, false);
    bind_unary_op<OpsLog>(m, "OpsLog", false, false);
    bind_unary_op<OpsSqrt>(m, "OpsSqrt", true, false);
    bind_unary_op<OpsSquare>(m, "OpsSquare", true, false);
    bind_unary_op<OpsReciprocal>(m, "OpsReciprocal", true, false);
    bind_unary_op<OpsNeg>(m, "OpsNeg", true, false);
    bind_unary_op<OpsRsqrt>(m, "OpsRsqrt", true, true);
}

}  // namespace npu::ops
