// The permute-insert rules on the host: the rule base OpsInputPermuteInsert, its rule
// classes (one per rule-table key, the default that refuses, and the first-input rule of
// the operator types the table lacks), and the module functions whether_input_need_permute
// and arith_permute_insert.
#include "bind_rules.hpp"

#include <string>
#include <vector>

#include "permute_decisions.hpp"

namespace npu::layout {
namespace {

using torch_ops::Operation;
using torch_ops::operation_of;

// The decision depends on the format the first input operator holds now. That operator's own rule
// sets it, so rules should run on producers before their consumers.
Decision decide_first_input(Operation& op) {
    Operation& input = op.input(0);
    return input_permute(op.layout_type, op.type_, input.name_, input.data_format);
}

std::vector<std::string> consumer_layouts(Operation& op) {
    std::vector<std::string> layouts;
    for (Operation* consumer : op.outputs()) layouts.push_back(consumer->layout_type);
    return layouts;
}

// A tensor's value is known when the "value" entry of its record in `outputs` is not None.
bool value_known(py::handle outputs, py::handle tensor_name) {
    return !item(item(outputs, str_of(tensor_name).c_str()), "value").is_none();
}

// The operands of an arithmetic operator as its value table records them.
Operand operand_of(Operation& op, size_t position, py::handle outputs) {
    // One position indexes both the input operators and the input names, so the two lists must run
    // in parallel.
    Operation& input = op.input(position);
    py::object tensor_name = py::list(op.input_names_)[position];
    py::object record = item(outputs, str_of(tensor_name).c_str());
    return {input.name_, input.data_format, !item(record, "value").is_none(),
            to_int_vector(item(record, "shape"), "shape dimension")};
}

int small_operand_index(Operation& op) {
    const std::optional<torch_ops::OperandPositions> positions = op.operand_positions();
    // An absent position record is reported before the dereference below, which would be undefined
    // on an empty optional.
    if (!positions) fail_attribute("[BUG] " + op.name_ + " has no operand positions");
    return positions->small;
}

// Shared by the arithmetic rules, which pass the operator's own type, and by arith_permute_insert,
// which passes the caller's `cmd_type`. It looks at input positions 0 and 1 and does not set the
// operator's data format; the rules do that through record.
Choice arith_choice(Operation& op, py::handle outputs, const std::string& cmd_type) {
    const int small = small_operand_index(op);
    return arith_permute(operand_of(op, 0, outputs), operand_of(op, 1, outputs), small, op.cmd_op, consumer_layouts(op),
                         op.name_, cmd_type);
}

// ---- the rule base ---------------------------------------------------------------------

class PermuteRule {
public:
    explicit PermuteRule(py::object op) : op_instance(std::move(op)) {}
    virtual ~PermuteRule() = default;

    // Every rule overrides it; the base has no decision.
    virtual void gen_permute_insert_info(py::object /*outputs*/) {
        // The Python error must be set first, because error_already_set picks up the pending error
        // when it is constructed.
        PyErr_SetNone(PyExc_NotImplementedError);
        throw py::error_already_set();
    }

    py::dict pack_input_permute_info(bool need_permute, int64_t input_index) {
        py::dict record;
        record["whether_insert"] = need_permute;
        // The index is used only when a permute is needed: an input named "conv1" then gives
        // "conv1_out_permute". Without a permute the name is empty and the index is not checked.
        record["permute_op_name"] =
            need_permute ? operation().input(checked_index(input_index)).name_ + "_out_permute" : std::string();
        return record;
    }

    py::object op_instance;
    // Keyed by input operator name. record adds or replaces entries and never clears the
    // dictionary, so a second run on the same instance starts from the earlier decisions.
    py::dict inputs_permute_info;

protected:
    // Resolved at each call instead of cached, since op_instance is writable from Python and may
    // later refer to another operator.
    Operation& operation() const { return operation_of(op_instance); }

    // Sets the operator's format, then records one decision per input operator, in input
    // order, under the input's name. An input that feeds two positions keeps a permute
    // decided for either. More inputs than decisions fail at the first surplus input.
    void record(const std::vector<bool>& need_permute, const std::string& data_format) {
        Operation& op = operation();
        // Written before the loop, so the format is already set if a surplus input then raises.
        op.data_format = data_format;
        std::vector<Operation*> inputs = op.inputs();
        for (size_t i = 0; i < inputs.size(); ++i) {
            // Surplus decisions are simply ignored: an operator with two inputs and three
            // decisions uses the first two.
            if (i >= need_permute.size())
                fail_index("list index out of range: " + op.name_ + " has " + std::to_string(inputs.size()) +
                           " input operators, its rule decides for " + std::to_string(need_permute.size()));
            py::str key(inputs[i]->name_);
            // With one input at positions 0 and 1, decisions {true, false} skip the second write
            // and keep the permute, while {false, true} replace the first entry. Either order ends
            // with the permute.
            if (inputs_permute_info.contains(key) && py::bool_(inputs_permute_info[key]["whether_insert"]) &&
                !need_permute[i])
                continue;
            inputs_permute_info[key] = pack_input_permute_info(need_permute[i], static_cast<int64_t>(i));
        }
    }
    // The common decision for the first input; `positions` decisions, the later ones false.
    void record_first_input(size_t positions) {
        const Decision d = decide_first_input(operation());
        std::vector<bool> need(positions, false);
        // Needs `positions` to be at least 1, or this would write past an empty vector.
        need[0] = d.need_permute;
        record(need, d.data_format);
    }

private:
    static size_t checked_index(int64_t index) {
        // Checked before the cast, which would turn -1 into the largest size_t value. The upper
        // end is not checked here.
        if (index < 0) fail_index("list index out of range");
        return static_cast<size_t>(index);
    }
};

// A rule whose decision a host subclass may override.
template <class Base>
class HostRule : public Base {
public:
    using Base::Base;
    // The macro looks for a Python method of this name on the instance and calls it, otherwise it
    // runs Base's version. For the bare rule base that fallback raises NotImplementedError.
    void gen_permute_insert_info(py::object outputs) override {
        PYBIND11_OVERRIDE(void, Base, gen_permute_insert_info, outputs);
    }
};

// What a rule decides.
enum class Kind {
    Unsupported,   // refuses the operator
    Placeholder,   // SAME, or NS for a transposed model input
    Const,         // SAME
    TwoPositions,  // the first input decides; data and weight, or two operands
    ThreePositions,
    Linear,        // two or three positions by the operator's bias flag
    PassThrough,   // one input
    // Decides from the input's layout, where the first-input kinds use the operator's own.
    Copy,
    // Weighs all named inputs together with the consumers' layouts.
    Concat,
    // Weighs two operands, their known values and shapes, and the consumers' layouts.
    Arithmetic,
    FirstInput,    // the first input decides over any number of inputs
};

// `Name` is a template parameter so that every rule is a C++ type of its own. pybind11 registers
// one Python class per C++ type, so Relu and Sigmoid, both PassThrough, would otherwise collide.
template <Kind K, const char* Name>
class Rule : public PermuteRule {
public:
    using PermuteRule::PermuteRule;
    void gen_permute_insert_info(py::object outputs) override {
        Operation& op = operation();
        // Only the branch of this K is kept in each instantiation, so a new Kind needs a branch
        // here or its rule does nothing.
        if constexpr (K == Kind::Unsupported) {
            fail_value("[ERROR] Data format manager does not support " + op.type_ + " operator!");
        } else if constexpr (K == Kind::Placeholder) {
            // Placeholder and Const only set the format; they record no input decisions, so
            // inputs_permute_info stays as it was.
            op.data_format = op.layout_axes() ? NS : SAME;
        } else if constexpr (K == Kind::Const) {
            op.data_format = SAME;
        } else if constexpr (K == Kind::TwoPositions || K == Kind::PassThrough) {
            // The number is how many inputs the rule accepts: a second input operator on a
            // PassThrough rule raises an index error in record.
            record_first_input(K == Kind::PassThrough ? 1 : 2);
        } else if constexpr (K == Kind::ThreePositions) {
            record_first_input(3);
        } else if constexpr (K == Kind::Linear) {
            const bool* has_biasadd = op.bias_flag();
            // A null pointer means the operator carries no bias flag at all, which is an error and
            // differs from a flag that is false.
            if (!has_biasadd) fail_attribute("[BUG] " + op.name_ + " has no has_biasadd");
            // With bias the positions are data, weight and bias, hence 3; without it, 2.
            record_first_input(*has_biasadd ? 3 : 2);
        } else if constexpr (K == Kind::FirstInput) {
            // The floor of 1 keeps record_first_input's write to element 0 in range. An operator
            // without inputs still reaches the read of input 0 there.
            record_first_input(std::max<size_t>(1, op.inputs().size()));
        } else if constexpr (K == Kind::Copy) {
            Operation& input = op.input(0);
            const Decision d = copy_input_permute(input.layout_type, input.name_, input.data_format);
            record({d.need_permute}, d.data_format);
        } else if constexpr (K == Kind::Arithmetic) {
            const Choice c = arith_choice(op, outputs, op.type_);
            record(c.need_permute, c.data_format);
        } else if constexpr (K == Kind::Concat) {
            std::vector<Operand> inputs;
            py::list names(op.input_names_);
            std::vector<std::string> layouts = consumer_layouts(op);
            // The returned format is dropped; `layouts` is used again for the real choice below.
            consumer_format(layouts, op.name_);  // the consumers' errors come before any lookup
            std::vector<Operation*> input_ops = op.inputs();
            // The loop follows the input names, and each name is looked up in `outputs` before its
            // operator is checked. A lookup error therefore comes ahead of the missing-operator
            // error.
            for (size_t i = 0; i < names.size(); ++i) {
                const bool known = value_known(outputs, names[i]);
                if (i >= input_ops.size()) fail_index("list index out of range: " + op.name_ + " has fewer input operators than input names");
                py::object shape = item(item(outputs, str_of(names[i]).c_str()), "shape");
                // A shape of None becomes an empty vector, so an input of unknown shape still
                // takes part in the choice.
                inputs.push_back({input_ops[i]->name_, input_ops[i]->data_format, known,
                                  shape.is_none() ? std::vector<int64_t>{} : to_int_vector(shape, "shape dimension")});
            }
            const Choice c = concat_permute(inputs, layouts, op.name_);
            record(c.need_permute, c.data_format);
        }
    }
};

template <Kind K, const char* Name>
void bind_rule(py::module_& m) {
    // Naming PermuteRule as base gives each Python class op_instance, inputs_permute_info and
    // pack_input_permute_info by inheritance. HostRule is the type built for Python subclasses,
    // and dynamic_attr lets instances take extra attributes.
    py::class_<Rule<K, Name>, PermuteRule, HostRule<Rule<K, Name>>> cls(m, Name, py::dynamic_attr());
    cls.def(py::init<py::object>(), py::arg("operator"));
    cls.def("gen_permute_insert_info", &Rule<K, Name>::gen_permute_insert_info, py::arg("outputs"));
}

// These names are arrays with static storage because a string literal cannot be a template
// argument. Each serves as both the type's identity and the Python class name.
constexpr char kUnsupport[] = "UnsupportOpInputsPermuteInsert";
constexpr char kPlaceholder[] = "PlaceholderInputsPermuteInsert";
constexpr char kConst[] = "ConstInputsPermuteInsert";
constexpr char kConv2d[] = "Conv2dInputsPermuteInsert";
constexpr char kConv2dBiasAdd[] = "Conv2dBiasAddInputsPermuteInsert";
constexpr char kConv2dBiasAddRelu[] = "Conv2dBiasAddReluInputsPermuteInsert";
constexpr char kDepthwise[] = "DepthwiseConv2dInputsPermuteInsert";
constexpr char kDepthwiseBiasAdd[] = "DepthwiseConv2dBiasAddInputsPermuteInsert";
constexpr char kDepthwiseBiasAddRelu[] = "DepthwiseConv2dBiasAddReluInputsPermuteInsert";
constexpr char kRelu[] = "ReluInputsPermuteInsert";
constexpr char kSigmoid[] = "SigmoidInputsPermuteInsert";
constexpr char kTanh[] = "TanhInputsPermuteInsert";
constexpr char kPermute[] = "PermuteInputsPermuteInsert";
constexpr char kCopy[] = "CopyInputsPermuteInsert";
constexpr char kReshape[] = "ReshapeInputsPermuteInsert";
constexpr char kFlatten[] = "FlattenInputsPermuteInsert";
constexpr char kSqueeze[] = "SqueezeInputsPermuteInsert";
constexpr char kUnSqueeze[] = "UnSqueezeInputsPermuteInsert";
constexpr char kLinear[] = "LinearInputsPermuteInsert";
constexpr char kMatMul[] = "MatMulInputsPermuteInsert";
constexpr char kConcat[] = "ConcatInputsPermuteInsert";
constexpr char kReduceSum[] = "ReduceSumInputsPermuteInsert";
constexpr char kFusedSlice[] = "FusedSliceInputsPermuteInsert";
constexpr char kAdd[] = "AddInputsPermuteInsert";
constexpr char kMul[] = "MulInputsPermuteInsert";
constexpr char kSub[] = "SubInputsPermuteInsert";
constexpr char kSplit[] = "SplitInputsPermuteInsert";
constexpr char kSubSplit[] = "SubSplitInputsPermuteInsert";
constexpr char kFirstInput[] = "FirstInputPermuteInsert";

}  // namespace

void bind_rules(py::module_& m) {
    // Accepts any input operator, not just the first, and returns the pair (need permute, data
    // format) without storing it in either operator.
    m.def("whether_input_need_permute", [](py::object op, py::object input_op) {
        Operation& o = operation_of(op);
        Operation& input = operation_of(input_op);
        const Decision d = input_permute(o.layout_type, o.type_, input.name_, input.data_format);
        return py::make_tuple(d.need_permute, d.data_format);
    }, py::arg("op"), py::arg("input_op"));

    // Must be registered before the bind_rule calls, since pybind11 refuses a class whose base
    // type it does not know yet.
    py::class_<PermuteRule, HostRule<PermuteRule>> base(m, "OpsInputPermuteInsert", py::dynamic_attr());
    base.def(py::init<py::object>(), py::arg("operator"));
    base.def("gen_permute_insert_info", &PermuteRule::gen_permute_insert_info, py::arg("outputs"));
    base.def("pack_input_permute_info", &PermuteRule::pack_input_permute_info, py::arg("need_permute"),
             py::arg("input_index"));
    base.def_readwrite("op_instance", &PermuteRule::op_instance);
    base.def_readwrite("inputs_permute_info", &PermuteRule::inputs_permute_info);

    bind_rule<Kind::Unsupported, kUnsupport>(m);
    bind_rule<Kind::Placeholder, kPlaceholder>(m);
    bind_rule<Kind::Const, kConst>(m);
    bind_rule<Kind::TwoPositions, kConv2d>(m);
    bind_rule<Kind::ThreePositions, kConv2dBiasAdd>(m);
    bind_rule<Kind::ThreePositions, kConv2dBiasAddRelu>(m);
    bind_rule<Kind::TwoPositions, kDepthwise>(m);
    bind_rule<Kind::ThreePositions, kDepthwiseBiasAdd>(m);
    bind_rule<Kind::ThreePositions, kDepthwiseBiasAddRelu>(m);
    bind_rule<Kind::PassThrough, kRelu>(m);
    bind_rule<Kind::PassThrough, kSigmoid>(m);
    bind_rule<Kind::PassThrough, kTanh>(m);
    bind_rule<Kind::PassThrough, kPermute>(m);
    bind_rule<Kind::Copy, kCopy>(m);
    bind_rule<Kind::PassThrough, kReshape>(m);
    bind_rule<Kind::PassThrough, kFlatten>(m);
    bind_rule<Kind::PassThrough, kSqueeze>(m);
    bind_rule<Kind::PassThrough, kUnSqueeze>(m);
    bind_rule<Kind::Linear, kLinear>(m);
    bind_rule<Kind::TwoPositions, kMatMul>(m);
    bind_rule<Kind::Concat, kConcat>(m);
    bind_rule<Kind::PassThrough, kReduceSum>(m);
    bind_rule<Kind::PassThrough, kFusedSlice>(m);
    // Gives the arithmetic choice as (list of flags, data format) without recording it, so the
    // caller has to apply the result.
    m.def("arith_permute_insert", [](py::object op_instance, py::object outputs, std::string cmd_type) {
        const Choice c = arith_choice(operation_of(op_instance), outputs, cmd_type);
        py::list need;
        for (bool b : c.need_permute) need.append(b);
        return py::make_tuple(need, c.data_format);
    }, py::arg("op_instance"), py::arg("outputs"), py::arg("cmd_type"));
    bind_rule<Kind::Arithmetic, kAdd>(m);
    bind_rule<Kind::Arithmetic, kMul>(m);
    bind_rule<Kind::Arithmetic, kSub>(m);
    bind_rule<Kind::PassThrough, kSplit>(m);
    bind_rule<Kind::PassThrough, kSubSplit>(m);
    // The rule for operator types with no entry of their own: the first input may get a permute,
    // all later positions are recorded as false.
    bind_rule<Kind::FirstInput, kFirstInput>(m);
}

}  // namespace npu::layout
