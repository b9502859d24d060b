/*
 * Marks operators as model inputs or outputs and selects operators by name. The overloads taking
 * names or settings gather two operator lists first, then pass them to the list overload, which
 * writes the roles. The predicates read those roles back, so they are meaningful once the roles
 * are assigned.
 */
#include <unordered_map>
#include <unordered_set>

#include "passes.hpp"

namespace npu::passes {

void assign_io_roles(ir::CompileGraph& g, const std::vector<std::string>& input_names,
                     const std::vector<std::string>& output_names) {
    const std::unordered_set<std::string> in(input_names.begin(), input_names.end());
    const std::unordered_set<std::string> out(output_names.begin(), output_names.end());
    // The selection is complete before any role changes.
    OperatorList inputs, outputs;
    for (ir::Operator* op : g.order()) {
        // A name found in both lists counts as an input, because outputs are tested second.
        if (in.count(op->name_)) inputs.push_back(op);
        else if (out.count(op->name_)) outputs.push_back(op);
    }
    assign_io_roles(inputs, outputs, ir::IoRole::Out);
}

void assign_io_roles(const OperatorList& inputs, const OperatorList& outputs, ir::IoRole output_role) {
    for (ir::Operator* op : inputs) op->io_type_ = ir::IoRole::In;
    // Runs after the inputs, so an operator present in both lists ends up with the output role.
    for (ir::Operator* op : outputs) op->io_type_ = output_role;
}

void assign_io_roles(ir::CompileGraph& g, const Settings& s) { assign_io_roles(g, s.input_names, s.output_names); }

bool is_model_input(ir::Operator& op) {
    // The role alone is not enough: an operator with any reference mode other than NoRef does not
    // count.
    return op.io_role() == ir::IoRole::In && op.ref_mode == ir::RefMode::NoRef;
}
bool is_separate_output(ir::Operator& op) { return op.io_role() == ir::IoRole::SeparateOut; }

OperatorList named_operators(const OperatorList& ops, const std::vector<std::string>& names) {
    const std::unordered_set<std::string> wanted(names.begin(), names.end());
    OperatorList selected;
    // The result follows the order of `ops`, not of `names`. A name given twice selects its
    // operator once, while operators sharing a name are all taken.
    for (ir::Operator* op : ops)
        if (wanted.count(op->name_)) selected.push_back(op);
    return selected;
}

NameCounts::NameCounts(const std::vector<std::string>& names) {
    counts_.reserve(names.size());
    for (const std::string& n : names) ++counts_[n];
}

int NameCounts::operator()(const std::string& name) const {
    // find instead of [] keeps the lookup const and adds no entry for an unknown name.
    auto it = counts_.find(name);
    return it == counts_.end() ? 0 : it->second;
}

OperatorList first_of_each_name(const OperatorList& selected, const std::vector<std::string>& names, const char* role) {
    std::unordered_map<std::string, OperatorList> of_name;
    for (ir::Operator* op : selected) of_name[op->name_].push_back(op);
    std::unordered_map<std::string, size_t> taken;
    OperatorList out;
    out.reserve(names.size());
    for (const std::string& n : names) {
        auto it = of_name.find(n);
        if (it == of_name.end()) fail_index("[ERROR] no " + std::string(role) + " operator named " + n);
        size_t& k = taken[n];
        // Repeated names take successive operators, then fall back to the first: names a, a, a
        // over operators a1, a2 give a1, a2, a1. The result has one entry per name, in the order
        // of `names`.
        out.push_back(it->second[k < it->second.size() ? k : 0]);
        ++k;
    }
    return out;
}

}  // namespace npu::passes
