#include "bind_graph_edit.hpp"

#include <deque>
#include <string>
#include <vector>

#include "common/pointer_map.hpp"
#include "host/ir_host.hpp"
#include "host/operator_list_host.hpp"

namespace npu::graph_edit {

namespace {

using Ops = std::vector<ir::Operator*>;

const char* field_of(ir::LinkSide side) { return side == ir::LinkSide::Outputs ? "output_ops" : "input_ops"; }

// Pending changes to operators' links, each side of an operator edited on one copy; the
// links change only when every edit has succeeded.
class LinkEdits {
public:
    // The edited copy of one side of `op`'s links.
    // Found by operator, not by a walk of the entries: an input read by N operators gets
    // an entry for each reader, and walking them for each made its edit N^2.
    Ops& of(ir::Operator& op, ir::LinkSide side) {
        PointerMap<const ir::Operator, size_t>& at = side == ir::LinkSide::Inputs ? inputs_at_ : outputs_at_;
        if (const size_t* k = at.find(&op)) return entries_[*k].links;
        at.insert(&op, entries_.size());
        entries_.push_back({&op, side, ir::linked(op, side)});
        return entries_.back().links;
    }

    // Names `replacement` at the first position of `owner`'s links that names `target`.
    void replace_first(ir::Operator& owner, ir::LinkSide side, const ir::Operator& target, ir::Operator& replacement) {
        for (ir::Operator*& link : of(owner, side)) {
            if (link == &target) {
                link = &replacement;
                return;
            }
        }
        fail_value("[BUG] " + target.name_ + " is not in " + field_of(side) + " of " + owner.name_);
    }

    void commit() {
        for (const Entry& entry : entries_) ir::set_linked(*entry.op, entry.side, entry.links);
    }

private:
    struct Entry {
        ir::Operator* op;
        ir::LinkSide side;
        Ops links;
    };
    std::deque<Entry> entries_;  // a deque keeps references to earlier entries valid
    PointerMap<const ir::Operator, size_t> inputs_at_, outputs_at_;  // each side's entry, by operator
};

}  // namespace

void append_op(py::object src_op, py::object op, bool is_separate) {
    ir::Operator& src = ir_operator(src_op);
    ir::Operator& added = ir_operator(op);
    if (is_separate) {
        added.set_output_operators({});
        added.set_input_operators({&src});
        added.format = src.format;
        Ops readers = src.output_operators();
        readers.push_back(&added);
        src.set_output_operators(readers);
        return;
    }

    const Ops next_ops = src.output_operators();
    LinkEdits edits;
    for (ir::Operator* next_op : next_ops) edits.replace_first(*next_op, ir::LinkSide::Inputs, src, added);

    added.set_output_operators(next_ops);
    added.set_input_operators({&src});
    added.format = src.format;
    edits.commit();
    src.set_output_operators({&added});
}

void replace_ops(py::object ops, py::object input_ops, py::object output_ops, py::object fused_op) {
    const Ops members = operators_in(ops);
    const Ops producers = operators_in(input_ops);
    const Ops consumers = operators_in(output_ops);
    ir::Operator& fused = ir_operator(fused_op);
    const PointerSet<const ir::Operator> is_producer(producers.begin(), producers.end());
    const PointerSet<const ir::Operator> is_consumer(consumers.begin(), consumers.end());

    LinkEdits edits;
    for (ir::Operator* op : members)
        for (ir::Operator* input_op : Ops(edits.of(*op, ir::LinkSide::Inputs)))
            if (is_producer.contains(input_op)) edits.replace_first(*input_op, ir::LinkSide::Outputs, *op, fused);
    for (ir::Operator* op : members)
        for (ir::Operator* output_op : Ops(edits.of(*op, ir::LinkSide::Outputs)))
            if (is_consumer.contains(output_op)) edits.replace_first(*output_op, ir::LinkSide::Inputs, *op, fused);

    fused.set_input_operators(producers);
    fused.set_output_operators(consumers);
    edits.commit();
}

}  // namespace npu::graph_edit
