#include "expand_and_prune.hpp"

#include <utility>
#include <vector>

#include "common/pointer_map.hpp"
#include "firstgen/ops/operator_order.hpp"

namespace npu::d100 {

namespace {

using firstgen::Operator;
// What each expanded operator's expansion placed, in the order it placed them.
using Expansions = PointerMap<const ir::Operator, std::vector<Operator*>>;

// The expansions of every operator that asks for one, then of every operator an expansion
// places that asks for one, each once; what they place joins the list.
Expansions expand_operators(CompileRecord& r) {
    std::vector<Operator*> queue;
    for (Operator* op : listed_operators(r.graph))
        if (op->need_expand_) queue.push_back(op);
    Expansions made_by;
    for (size_t i = 0; i < queue.size(); ++i) {
        Operator& op = *queue[i];
        if (made_by.contains(&op)) continue;
        std::vector<Operator*> made;
        {
            Placements placing(r);
            op.zt_expand_ops();
            made = placing.placed();
        }
        for (Operator* m : made) {
            r.graph.append(*m);
            if (m->need_expand_) queue.push_back(m);
        }
        // an operator made before the one it reads had no shape when it was made
        for (Operator* m : made)
            if (!m->shape() && m->gen_shape()) m->prepare_content();
        made_by.insert(&op, std::move(made));
    }
    return made_by;
}

// What takes the place of `gone`: the last operator in running order that its expansion
// placed and that stays; for a step that expanded nothing (a chain's last step, taken out
// as its chain is withdrawn), the one operator it read, whose readers read it again
// (splice_out); none when neither stays.
Operator* replacement_of(Operator& gone, const Expansions& made_by, const PointerSet<const ir::Operator>& removed,
                         const firstgen::OperatorOrder& order) {
    const std::vector<Operator*>* made = made_by.find(&gone);
    if (!made) {
        const std::vector<Operator*> read = gone.inputs();
        return read.size() == 1 && !removed.contains(read[0]) ? read[0] : nullptr;
    }
    Operator* last = nullptr;
    int64_t last_at = -1;
    for (Operator* m : *made) {
        if (removed.contains(m)) continue;
        const int64_t at = firstgen::place_in(order, *m);
        if (at > last_at) last = m, last_at = at;
    }
    return last;
}

// Undoes the splice of a step between one producer and its readers: the readers read the
// producer again, and the producer's link to the step becomes its links to the readers.
void splice_out(Operator& gone) {
    const std::vector<Operator*> ins = gone.inputs(), outs = gone.outputs();
    if (ins.size() != 1) return;
    Operator& producer = *ins[0];
    for (Operator* reader : outs)
        for (ir::OpRef& link : reader->input_links())
            if (link == &gone) link = ir::OpRef(&producer);
    std::vector<ir::OpRef> links;
    bool replaced = false;
    for (ir::OpRef& link : producer.output_links()) {
        if (link != &gone) {
            links.push_back(std::move(link));
            continue;
        }
        if (replaced) continue;
        replaced = true;
        for (Operator* reader : outs) {
            bool listed = false;
            for (const ir::OpRef& l : producer.output_links()) listed = listed || l == reader;
            for (const ir::OpRef& l : links) listed = listed || l == reader;
            if (!listed) links.emplace_back(reader);
        }
    }
    producer.output_links() = std::move(links);
}

// Takes out what the operators' remove_unused_ops return, in one pass over the list, each
// spliced out of its neighbours' links; a model output taken out leaves its mark to its
// replacement.
void remove_unused(CompileRecord& r, const Expansions& made_by) {
    PointerSet<const ir::Operator> removed;
    std::vector<Operator*> removed_in_order;
    for (Operator* op : listed_operators(r.graph))
        for (Operator* gone : op->remove_unused_ops())
            if (removed.insert(gone)) removed_in_order.push_back(gone);
    if (removed.empty()) return;
    for (Operator* gone : removed_in_order) splice_out(*gone);
    const firstgen::OperatorOrder& order = r.graph.running_order();
    for (Operator* gone : removed_in_order) r.outputs.removed(*gone, replacement_of(*gone, made_by, removed, order));
    r.graph.remove_all(removed);
}

}  // namespace

void expand_and_prune(CompileRecord& r) {
    const Expansions made_by = expand_operators(r);
    for (Operator* op : listed_operators(r.graph)) op->confirm_cpu_addr_type();
    remove_unused(r, made_by);
    for (Operator* op : listed_operators(r.graph)) op->analyze_cmd_level();
}

}  // namespace npu::d100
