#include "list_operators.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "common/errors.hpp"
#include "compile_checks.hpp"
#include "firstgen/ops/exec_state.hpp"
#include "pipeline/passes/passes.hpp"

namespace npu::d100 {

OutputMarks list_operators(firstgen::FirstGenCompile& g, const std::vector<firstgen::Operator*>& built,
                           const ModelInterface& io) {
    g.assign_order({built.begin(), built.end()});
    const std::unordered_set<std::string> outputs(io.outputs.begin(), io.outputs.end());
    // placed in list order; the graph's inputs are its Placeholders, its outputs the
    // operators the interface names
    std::vector<std::pair<firstgen::Operator*, ir::Shape>> placeholders;
    passes::OperatorList input_ops, output_ops;
    for (firstgen::Operator* op : built) {
        op->place_in_order(nullptr, firstgen::Position::After);
        if (op->type_ == "Placeholder") {
            std::optional<ir::Shape> shape = io.input_shape ? io.input_shape(op->name_) : std::nullopt;
            if (!shape) fail("[ERROR] config INPUT_OPS error, input op " + op->name_ + " has no shape");
            placeholders.emplace_back(op, std::move(*shape));
            input_ops.push_back(op);
        }
        if (outputs.count(op->name_)) output_ops.push_back(op);
    }
    // an input named as an output keeps its place in the input area, which a runtime fills:
    // the output area gets a copy of it (place_interface), as of any output it cannot hold
    // in place
    passes::OperatorList marked;
    for (ir::Operator* op : output_ops)
        if (std::find(input_ops.begin(), input_ops.end(), op) == input_ops.end()) marked.push_back(op);
    passes::assign_io_roles(input_ops, marked, ir::IoRole::Out);
    std::unordered_map<std::string, ir::Operator*> first;  // each output name's first operator
    for (ir::Operator* op : output_ops) first.emplace(op->name_, op);
    std::vector<ir::Operator*> holders;
    for (const std::string& name : io.outputs) {
        auto it = first.find(name);
        holders.push_back(it == first.end() ? nullptr : it->second);
    }
    OutputMarks marks(holders);
    for (const auto& [input, shape] : placeholders)
        input->feed_input(shape, io.fed ? io.fed(input->name_) : std::nullopt);
    return marks;
}

void settle_listed(firstgen::FirstGenCompile& g, const passes::Settings& s) {
    passes::ShapeSweeps sweeps;
    sweeps.ready = [](ir::Operator& op) { return firstgen::firstgen_operator(op).is_ready(); };
    sweeps.unsettled = [](const passes::OperatorList& left) {
        std::vector<std::string> names;
        names.reserve(left.size());
        for (ir::Operator* op : left) names.push_back(op->name_);
        refuse_unsettled(names);
    };
    sweeps.shaped = [](ir::Operator& op) {
        if (op.shape_) check_rank(op.name_, op.type_, op.shape_->size(), native::MAX_RECORD_RANK);
    };
    passes::settle_shapes(g, s, sweeps);
    // an output on the branch a Switch's constant predicate does not take has no shape
    // and never runs: no image can hold it
    for (const ir::OpRef& ref : g.listed()) {
        ir::Operator& op = *ref;
        if (op.io_role() == ir::IoRole::Out && !op.shape() && firstgen::firstgen_operator(op).exe_info_ == firstgen::NO_EXE)
            fail("[ERROR] " + op.name_ + " " + op.type_ + " never runs: it lies on the branch of a Switch that its "
                 "constant predicate does not take, and a model output must run");
    }
}

}  // namespace npu::d100
