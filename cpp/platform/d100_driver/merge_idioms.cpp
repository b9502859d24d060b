#include <algorithm>
#include <vector>

#include "common/errors.hpp"
#include "common/pointer_map.hpp"
#include "firstgen/ops/operator_order.hpp"
#include "pattern_stages.hpp"

namespace npu::d100 {
namespace {

using firstgen::Operator;

bool linked(const std::vector<ir::OpRef>& links, const ir::Operator* op) {
    return std::any_of(links.begin(), links.end(), [&](const ir::OpRef& l) { return l.get() == op; });
}

// The members leave their neighbours: a reader outside reads the member's stand-in, an
// alias of a member aliases its stand-in, a producer lists the member no more, and an
// alias list names no member. Every operator a merged operator reads lists it as a reader.
void take_out(const firstgen::join::MergedIdiom& idiom) {
    PointerSet<const ir::Operator> gone;
    for (Operator* m : idiom.material) gone.insert(m);
    PointerMap<const Operator, Operator*> stand_in;
    for (const auto& [member, by] : idiom.stand_ins) stand_in.assign(member, by);
    for (Operator* member : idiom.material) {
        Operator* const* by = stand_in.find(member);
        for (Operator* reader : member->outputs()) {
            if (gone.contains(reader)) continue;
            for (ir::OpRef& link : reader->input_links()) {
                if (link.get() != member) continue;
                if (!by)
                    fail("[BUG] " + reader->name_ + " reads " + member->name_ + ", which a merge took out");
                link = ir::OpRef((*by));
            }
        }
        for (Operator* producer : member->inputs()) {
            if (gone.contains(producer)) continue;
            std::vector<ir::OpRef>& readers = producer->output_links();
            readers.erase(std::remove_if(readers.begin(), readers.end(), [&](const ir::OpRef& l) { return l.get() == member; }),
                          readers.end());
        }
        for (Operator* alias : member->aliases()) {
            if (gone.contains(alias)) continue;
            if (!by) fail("[BUG] " + alias->name_ + " aliases " + member->name_ + ", which a merge took out");
            alias->set_alias_target((*by));
            (*by)->ops_ref_self_.emplace_back(alias);
        }
        member->ops_ref_self_.clear();
        if (Operator* target = member->ref_op(); target && !gone.contains(target)) {
            std::vector<ir::OpRef>& aliases = target->ops_ref_self_;
            aliases.erase(std::remove_if(aliases.begin(), aliases.end(), [&](const ir::OpRef& l) { return l.get() == member; }),
                          aliases.end());
        }
    }
    for (Operator* made : idiom.made)
        for (Operator* input : made->inputs())
            if (!linked(input->output_links(), made)) input->output_links().emplace_back(made);
}

// A reader of a merged operator that stands before it in the running order (a reader of
// the moments' mean, which TensorFlow orders before the variance member the merged
// operator follows) moves right behind it, and so on for what it feeds in turn: every
// operator then runs after what it reads.
void readers_after(std::vector<ir::OpRef>& order, const std::vector<Operator*>& made) {
    std::vector<Operator*> work(made.begin(), made.end());
    while (!work.empty()) {
        Operator* op = work.back();
        work.pop_back();
        PointerMap<const ir::Operator, size_t> at;
        for (size_t i = 0; i < order.size(); ++i) at.insert(order[i].get(), i);
        const size_t* here = at.find(op);
        if (!here) continue;
        std::vector<Operator*> early;
        for (Operator* reader : op->outputs()) {
            const size_t* r = at.find(reader);
            if (r && *r < *here && std::find(early.begin(), early.end(), reader) == early.end())
                early.push_back(reader);
        }
        if (early.empty()) continue;
        std::sort(early.begin(), early.end(), [&](Operator* a, Operator* b) { return *at.find(a) < *at.find(b); });
        std::vector<ir::OpRef> kept;
        kept.reserve(order.size());
        for (ir::OpRef& link : order) {
            if (std::find(early.begin(), early.end(), link.get()) != early.end()) continue;
            const bool anchor = link.get() == op;
            kept.push_back(std::move(link));
            if (anchor)
                for (Operator* reader : early) kept.emplace_back(reader);
        }
        order = std::move(kept);
        work.insert(work.end(), early.begin(), early.end());
    }
}

}  // namespace

size_t merge_idioms(CompileRecord& r) {
    if (!r.merge_patterns) return 0;
    PointerSet<const ir::Operator> material;
    size_t merged = 0;
    std::vector<Operator*> made_all;
    auto stays = [](const Operator& op) { return OutputMarks::marked(op); };
    // the list as the merges so far left it: the listed operators without the material,
    // what each merge made at the end (as the merges append it to the compile's list)
    std::vector<Operator*> ops = listed_operators(r.graph);
    for (const auto& pattern : r.merge_patterns->patterns) {
        // each operator of the list as it stood is offered once; the members are looked up
        // in the list as the merges before left it (a merged operator begins no idiom)
        const std::vector<Operator*> candidates = ops;
        for (Operator* op : candidates) {
            if (material.contains(op)) continue;
            const std::string merge_name = pattern->match_begin_op(*op);
            if (merge_name.empty()) continue;
            std::optional<firstgen::join::MergedIdiom> idiom = pattern->merge(merge_name, ops, stays);
            if (!idiom) continue;
            take_out(*idiom);
            PointerMap<const Operator, Operator*> stand_in;
            for (const auto& [member, by] : idiom->stand_ins) stand_in.insert(member, by);
            for (Operator* gone : idiom->material) {
                material.insert(gone);
                Operator* const* by = stand_in.find(gone);
                r.outputs.removed(*gone, by ? *by : nullptr);
            }
            for (Operator* made : idiom->made) r.graph.append(*made);
            made_all.insert(made_all.end(), idiom->made.begin(), idiom->made.end());
            ops.erase(std::remove_if(ops.begin(), ops.end(), [&](Operator* o) { return material.contains(o); }), ops.end());
            ops.insert(ops.end(), idiom->made.begin(), idiom->made.end());
            ++merged;
        }
    }
    if (!merged) return 0;
    r.graph.remove_all(material);
    firstgen::OperatorOrder::Links& order = r.graph.running_order().edit();
    order.erase(std::remove_if(order.begin(), order.end(), [&](const ir::OpRef& op) { return material.contains(op.get()); }),
                order.end());
    readers_after(order, made_all);
    return merged;
}

}  // namespace npu::d100
