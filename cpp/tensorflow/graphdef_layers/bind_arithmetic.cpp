// Two-input arithmetic on the host: OpsPow, OpsArithBase and its element-wise classes,
// OpsBiasAdd and OpsSquaredDifference over the hook bodies of arithmetic.cpp, and the
// host's own element-wise evaluation with numpy (calc_binary).
#include "arithmetic.hpp"
#include "attr_parsers.hpp"
#include "bind_lowered_records.hpp"
#include "lowering/stream_keys.hpp"

namespace npu::ops {
namespace {

// Gives the host its two-input arithmetic operators, whose hooks pass the operator to plain C++
// bodies. The shape step has to come first: it picks the command form and sets the ArithFields
// that the weights, temporary-buffer and command steps take. Pow and SquaredDifference have no
// such choice and fix their command in the constructor. calc_binary stands apart and evaluates
// values with numpy. The bind functions register a base before its subclasses, as pybind11
// requires.
class OpsPow : public Operator {
public:
    OpsPow(const OpArgs& args) : Operator(args) {
        NPU_NPU_OP(2, "Pow");
        cmd_op = "TensorScalar";
    }
    bool gen_shape() override { return pow_gen_shape(*this); }
    void prepare_content() override { pow_prepare_content(*this); }
    void write_op_cmd() override {
        records::write_recorded(*this, [&](lower::RequestRecord& r) { pow_write_op_cmd(*this, r); });
    }
    int64_t get_weights_num() override { return 0; }
    int64_t get_flops() override { return binary_flops(*this); }
};

// Calls such as arith_gen_shape(*this, *this, ...) pass one object twice: the first argument binds
// to its operator part, the second to its ArithFields part. What one hook writes to the fields is
// there for the next without copying.
class OpsArithBase : public Operator, public ArithFields {
public:
    OpsArithBase(const OpArgs& args) : Operator(args) {
        NPU_NPU_OP(2, "");
        // Left empty here; Arithmetic and OpsBiasAdd set their own type once this constructor has
        // run.
        type_.clear();
        is_resident_ = false;
    }
    bool gen_shape() override {
        std::string warning;
        // The body only fills in the text, which keeps it free of Python; printing happens here.
        // The line appears whether or not shaping succeeded.
        const bool shaped = arith_gen_shape(*this, *this, warning);
        if (!warning.empty()) print_line(warning);
        return shaped;
    }
    void prepare_content() override { arith_prepare_content(*this); }
    void update_weights() override { arith_update_weights(*this, *this, graphdef_weights()); }
    void acquire_tmp_size() override { arith_acquire_tmp_size(*this, *this); }
    void write_op_cmd() override {
        records::write_recorded(*this, [&](lower::RequestRecord& r) { arith_write_op_cmd(*this, *this, graphdef_weights(), r); });
    }
    int64_t get_weights_num() override { return 0; }
};

// The shared bodies take no type argument, so type_ on the operator is what tells Sub from Add. A
// new operation of this family needs a name array and a bind line, not a new class.
template <const char* Type>
class Arithmetic : public OpsArithBase {
public:
    Arithmetic(const OpArgs& args) : OpsArithBase(args) {
        device_ = "npu";
        type_ = Type;
    }
    int64_t get_flops() override { return binary_flops(*this); }
};

class OpsBiasAdd : public OpsArithBase {
public:
    OpsBiasAdd(const OpArgs& args) : OpsArithBase(args) {
        device_ = "npu";
        type_ = "BiasAdd";
        // Has to come before gen_shape, which passes data_format on.
        parse_attrs();
    }
    std::string data_format;
    void parse_attrs() {
        // A missing key raises a KeyError before the assignment, so data_format then keeps its
        // earlier value, which is empty in a new operator.
        reading_reported([this] { data_format = attr_bytes(*this, "data_format"); });
    }
    bool gen_shape() override { return bias_add_gen_shape(*this, data_format); }
    // The bias counts as weights, while the other arithmetic classes report 0: a bias of shape
    // [16] gives 16.
    int64_t get_weights_num() override { return input(1).element_count(); }
    int64_t get_flops() override { return binary_flops(*this); }
};

class OpsSquaredDifference : public Operator {
public:
    OpsSquaredDifference(const OpArgs& args) : Operator(args) {
        type_ = "SquaredDifference";
        cmd_op = "SquaredDifference";
        input_num_ = 2;
        device_ = "npu";
        is_resident_ = false;
    }
    bool gen_shape() override { return squared_difference_gen_shape(*this); }
    void prepare_content() override { squared_difference_prepare_content(*this); }
    // A constant operand is read as its values lie, by its key.
    void update_weights() override { lower::claim_read_inputs(*this, graphdef_weights()); }
    void acquire_tmp_size() override { squared_difference_acquire_tmp_size(*this); }
    void write_op_cmd() override {
        records::write_recorded(*this, [&](lower::RequestRecord& r) { squared_difference_write_op_cmd(*this, r); });
    }
    int64_t get_weights_num() override { return 0; }
    int64_t get_flops() override { return squared_difference_flops(*this); }
};

constexpr char ADD_V2[] = "AddV2", ADD[] = "Add", SUB[] = "Sub", MUL[] = "Mul", DIV[] = "Div", REAL_DIV[] = "RealDiv";

template <const char* Type>
void bind_arithmetic_op(py::module_& m, const char* name) {
    auto cls = op_class<Arithmetic<Type>, OpsArithBase>(m, name);
    def_constructor(cls);
    def_hooks(cls, {"get_weights_num", "get_flops"});
}

// The host's element-wise evaluation with numpy: its type rules, its broadcasting.
py::list calc_binary(py::object data_a, py::object data_b, const std::string& calc_type) {
    py::object np = module_name("np");
    // inf and nan are results here (1 / 0 is inf), not warnings
    py::object quiet = np.attr("errstate")(py::arg("all") = "ignore");
    quiet.attr("__enter__")();
    // Restores numpy's error state on each way out, including the throw for an unknown calc_type
    // and errors raised by numpy. It is built only after __enter__ succeeded, so a state that was
    // not entered is not exited.
    struct Leave {
        py::object state;
        ~Leave() { state.attr("__exit__")(py::none(), py::none(), py::none()); }
    } leave{quiet};
    // A lambda, so the division runs only in the branches that use it. np.divide is true division
    // even for integers: 7 and 2 give 3.5.
    auto divide = [&] { return np.attr("divide")(data_a, data_b); };
    py::object result;
    // Floor division and modulo round toward minus infinity. For -7 and 3 the quotient is about
    // -2.33, FloorDiv gives -3.0 and FloorMod gives -7 - (-3 * 3) = 2, so the remainder takes the
    // divisor's sign. Comparisons and logical operations give booleans.
    if (calc_type == "Less") result = np.attr("less")(data_a, data_b);
    else if (calc_type == "Equal") result = np.attr("equal")(data_a, data_b);
    else if (calc_type == "Add" || calc_type == "AddV2" || calc_type == "BiasAdd") result = np.attr("add")(data_a, data_b);
    else if (calc_type == "Sub") result = np.attr("subtract")(data_a, data_b);
    else if (calc_type == "Mul") result = np.attr("multiply")(data_a, data_b);
    else if (calc_type == "Div" || calc_type == "RealDiv") result = divide();
    else if (calc_type == "LogicalAnd") result = np.attr("logical_and")(data_a, data_b);
    else if (calc_type == "LogicalOr") result = np.attr("logical_or")(data_a, data_b);
    else if (calc_type == "LogicalXor") result = np.attr("logical_xor")(data_a, data_b);
    else if (calc_type == "FloorDiv") result = np.attr("floor")(divide());
    else if (calc_type == "FloorMod")
        result = py::reinterpret_borrow<py::object>(data_a) - np.attr("multiply")(np.attr("floor")(divide()), data_b);
    else if (calc_type == "Maximum") result = np.attr("maximum")(data_a, data_b);
    else if (calc_type == "Minimum") result = np.attr("minimum")(data_a, data_b);
    else if (calc_type == "LessEqual") result = np.attr("less_equal")(data_a, data_b);
    else if (calc_type == "GreaterEqual") result = np.attr("greater_equal")(data_a, data_b);
    else fail("[ERROR] " + calc_type + " not supported");
    // The shape is dropped: a 2x3 result comes back as a flat list of 6 Python values in row
    // order. asarray lets a scalar take the same path, so 1 + 2 gives a list of one value.
    return np.attr("asarray")(result).attr("flatten")().attr("tolist")();
}

}  // namespace

void bind_pow(py::module_& m) {
    auto cls = op_class<OpsPow, Operator>(m, "OpsPow");
    def_constructor(cls);
    def_hooks(cls, {"gen_shape", "prepare_content", "write_op_cmd", "get_weights_num", "get_flops"});
}

void bind_arithmetic(py::module_& m) {
    auto base = op_class<OpsArithBase, Operator>(m, "OpsArithBase");
    def_constructor(base);
    base.def("_get_large_small_op", [](OpsArithBase&, py::list ops) {
        py::object first = ops[0], second = ops[1];
        // Comparing addresses tells which host object to put first, so the caller gets back the
        // objects it passed. Operands of 3 and 6 elements come back as 6, 3; a tie keeps the given
        // order.
        if (larger_and_smaller(operator_of(first), operator_of(second)).first == &operator_of(first))
            return py::make_tuple(first, second);
        return py::make_tuple(second, first);
    }, py::arg("input_ops"));
    base.def(
        "_get_matmul_batch_out",
        [](OpsArithBase& op, const std::string& form, py::object small) {
            const auto [batch, out] = arith_matmul_batch_out(op, form, operator_of(small));
            return py::make_tuple(batch, out);
        },
        py::arg("cmd_op"), py::arg("small_op"));
    def_classmethod(
        base, "get_cmd_op",
        [](py::object, py::object in0, py::object in1, py::object shape, const std::string& calc_type) {
            // Works on bare shapes, so the host can ask for a form without building an operator.
            const auto [form, rscalar] = arith_command_form(
                to_int_vector(in0, "input0_shape"), to_int_vector(in1, "input1_shape"), to_int_vector(shape, "shape"),
                calc_type);
            return py::make_tuple(form, rscalar);
        },
        py::arg("input0_shape"), py::arg("input1_shape"), py::arg("shape"), py::arg("calc_type"));
    def_hooks(base, {"gen_shape"});
    def_classmethod(
        base, "calc_binary",
        [](py::object, py::object a, py::object b, const std::string& calc_type) { return calc_binary(a, b, calc_type); },
        py::arg("data_a"), py::arg("data_b"), py::arg("calc_type"));
    def_hooks(base, {"prepare_content", "update_weights", "acquire_tmp_size", "write_op_cmd", "get_weights_num"});
    def_flag(base, "_is_expand_scalar", &OpsArithBase::is_expand_scalar);
    base.def_readwrite("_is_rscalar", &OpsArithBase::is_rscalar);
    // The operator holds an optional C++ record while the host works with its CompressInfo class,
    // so both directions convert here. The class is looked up by name at each read, not at
    // registration.
    base.def_property("_compress_info", [](OpsArithBase& op) { return compression_host(op.compress_info, module_name("CompressInfo")); },
                      [](OpsArithBase& op, py::object v) { op.compress_info = compression_of(v); });

    bind_arithmetic_op<ADD_V2>(m, "OpsAddV2");
    bind_arithmetic_op<ADD>(m, "OpsAdd");
    bind_arithmetic_op<SUB>(m, "OpsSub");
    bind_arithmetic_op<MUL>(m, "OpsMul");
    bind_arithmetic_op<DIV>(m, "OpsDiv");
    bind_arithmetic_op<REAL_DIV>(m, "OpsRealDiv");

    auto bias = op_class<OpsBiasAdd, OpsArithBase>(m, "OpsBiasAdd");
    bias.def("_parse_attrs", &OpsBiasAdd::parse_attrs);
    def_constructor(bias);
    def_hooks(bias, {"gen_shape", "get_weights_num", "get_flops"});
    def_bytes(bias, "_data_format", &OpsBiasAdd::data_format);

    auto sd = op_class<OpsSquaredDifference, Operator>(m, "OpsSquaredDifference",
                                                       " Returns (x - y)(x - y) element-wise. ");
    def_constructor(sd);
    def_hooks(sd, {"gen_shape", "prepare_content", "acquire_tmp_size", "write_op_cmd", "get_weights_num",
                   "get_flops"});
}

}  // namespace npu::ops
