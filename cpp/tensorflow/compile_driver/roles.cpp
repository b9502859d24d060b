/*
 * Sorts a compile's operators into roles by filtering one list with predicates. `kept` preserves
 * list order, so the earliest operator in the list wins where an input has several candidates. The
 * results are plain pointers into the caller's operators, which must outlive them.
 */
#include "roles.hpp"

#include "common/pointer_map.hpp"
#include "pipeline/passes/passes.hpp"

namespace npu::compile_driver {
namespace {

template <class Keep>
OperatorList kept(const OperatorList& ops, Keep keep) {
    OperatorList out;
    for (ir::Operator* op : ops)
        if (keep(*op)) out.push_back(op);
    return out;
}

}  // namespace

OperatorList model_inputs(const OperatorList& ops, const std::vector<std::string>& sorted_input_names) {
    return passes::first_of_each_name(kept(ops, passes::is_model_input), sorted_input_names, "input");
}

OperatorList model_outputs(const OperatorList& ops, const std::vector<std::string>& output_names) {
    return passes::first_of_each_name(kept(ops, passes::is_separate_output), output_names, "output");
}

OperatorList excluded_inputs(const OperatorList& inputs, const OperatorList& ops) {
    const PointerSet<const ir::Operator> is_input(inputs.begin(), inputs.end());
    // The inputs are taken out first, because an input that has no producer of its own would raise
    // the error below.
    const OperatorList rest = kept(ops, [&](ir::Operator& op) { return !is_input.contains(&op); });
    OperatorList out;
    for (ir::Operator* input : inputs) {
        for (ir::Operator* op : rest) {
            const OperatorList first = op->input_operators();
            if (first.empty()) fail_index("list index out of range: " + op->name_ + " has no input");
            if (first[0] == input) {
                out.push_back(op);
                // One operator per input: if x and y both read a, and z reads b, the inputs {a, b}
                // give {x, z}.
                break;
            }
        }
    }
    return out;
}

MeasuredOutputs measured_outputs(const OperatorList& ops, const OperatorList& inputs) {
    // Constants leave the list before excluded_inputs scans it, since that scan fails on an
    // operator without inputs.
    const OperatorList measured =
        kept(ops, [](ir::Operator& op) { return !passes::is_constant(op) && !passes::is_separate_output(op); });
    MeasuredOutputs m;
    m.excluded = excluded_inputs(inputs, measured);
    const PointerSet<const ir::Operator> excluded(m.excluded.begin(), m.excluded.end());
    m.layer_outputs = kept(measured, [&](ir::Operator& op) { return !excluded.contains(&op); });
    return m;
}

}  // namespace npu::compile_driver
