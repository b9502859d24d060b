#include "branch_values.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <utility>
#include <unordered_map>

#include "common/errors.hpp"
#include "cond_branches.hpp"
#include "frame_links.hpp"

namespace npu::firstgen {
namespace {

struct Membership {
    size_t cond, branch;
};

// The conditionals of `nodes`, and for each node the branches it lies in.
struct BranchMap {
    CondBranches found;
    std::vector<std::vector<Membership>> of;

    bool lies_in(size_t i, const Membership& m) const {
        return std::any_of(of[i].begin(), of[i].end(),
                           [&](const Membership& o) { return o.cond == m.cond && o.branch == m.branch; });
    }
    // The outermost branch holding node i (the one with the most nodes), which a reader
    // outside every branch holding i leaves.
    const Membership* outermost(size_t i) const {
        const Membership* best = nullptr;
        for (const Membership& m : of[i])
            if (!best || found.conds[m.cond].branch[m.branch].size() > found.conds[best->cond].branch[best->branch].size())
                best = &m;
        return best;
    }
    const std::string& merge_name(const std::vector<FlowNode>& nodes, size_t cond) const {
        return nodes[found.conds[cond].merges.front()].name;
    }
};

// Whether a conditional's branches exclude each other as its links say: none of its Merges
// reads one node at two inputs and none of its Switches lies in its branches (the builder
// refuses a Merge whose inputs run together, naming it).
bool well_formed(const CondBranches::Cond& cond, const std::vector<std::vector<size_t>>& data) {
    for (size_t merge : cond.merges) {
        std::vector<size_t> read = data[merge];
        std::sort(read.begin(), read.end());
        if (std::adjacent_find(read.begin(), read.end()) != read.end()) return false;
    }
    for (size_t k = 0; k < 2; ++k)
        for (size_t i : cond.branch[k])
            if (std::find(cond.switches.begin(), cond.switches.end(), i) != cond.switches.end()) return false;
    return true;
}

BranchMap branch_map(const std::vector<FlowNode>& nodes, const std::unordered_map<std::string, size_t>& index,
                     const std::vector<size_t>& order) {
    const size_t n = nodes.size();
    const frame_links::Frames frames(nodes);
    std::vector<std::string> types(n);
    std::vector<std::vector<size_t>> data(n), inputs(n);
    std::vector<bool> loop_merge(n, false);
    for (size_t i = 0; i < n; ++i) {
        types[i] = nodes[i].op;
        loop_merge[i] = nodes[i].op == "Merge" && frames.frame_of_merge(nodes[i]).has_value();
        for (const std::optional<InputRef>& ref : nodes[i].inputs.refs()) {
            auto it = ref ? index.find(ref->node) : index.end();
            if (it == index.end() || it->second == i) continue;
            inputs[i].push_back(it->second);
            if (!ref->control) data[i].push_back(it->second);
        }
    }
    BranchMap map{cond_branches(types, data, inputs, loop_merge, order), std::vector<std::vector<Membership>>(n)};
    for (size_t c = 0; c < map.found.conds.size(); ++c) {
        if (!well_formed(map.found.conds[c], data)) continue;
        for (size_t k = 0; k < 2; ++k)
            for (size_t i : map.found.conds[c].branch[k]) map.of[i].push_back({c, k});
    }
    return map;
}

// Whether Switch `s` parts branches at run time: not a loop's, on a LoopCond, nor one whose
// predicate is a constant, decided while compiling (the builder refuses a model output on
// the branch such a predicate does not take).
bool parts_at_run_time(const std::vector<FlowNode>& nodes, const std::unordered_map<std::string, size_t>& index,
                       size_t s) {
    size_t data = 0;
    for (const std::optional<InputRef>& ref : nodes[s].inputs.refs()) {
        if (!ref || ref->control || data++ != 1) continue;
        auto it = index.find(ref->node);
        if (it != index.end() && (nodes[it->second].op == "LoopCond" || nodes[it->second].op == "Const")) return false;
    }
    return true;
}

// The Switch of a conditional whose branch node i lies in, walking up its data and control
// inputs to the first Merges (a conditional's Merge passes on the branch taken; a loop's
// Switch leads to its loop's Merge): none where every way up meets a Merge first.
std::optional<size_t> parting_switch(const std::vector<FlowNode>& nodes,
                                     const std::unordered_map<std::string, size_t>& index, size_t i) {
    std::vector<bool> seen(nodes.size(), false);
    std::vector<size_t> stack{i};
    seen[i] = true;
    while (!stack.empty()) {
        const size_t at = stack.back();
        stack.pop_back();
        if (nodes[at].op == "Merge") continue;
        if (nodes[at].op == "Switch" && parts_at_run_time(nodes, index, at)) return at;
        for (const std::optional<InputRef>& ref : nodes[at].inputs.refs()) {
            auto it = ref ? index.find(ref->node) : index.end();
            if (it == index.end() || seen[it->second]) continue;
            seen[it->second] = true;
            stack.push_back(it->second);
        }
    }
    return std::nullopt;
}

// The branch ports each node runs behind: (a conditional Switch's predicate, the port taken)
// for every such Switch port a way up its inputs reaches before a Merge, found in `order`.
using Guards = std::set<std::pair<std::string, int64_t>>;

std::string predicate_of(const FlowNode& n) {
    size_t data = 0;
    for (const std::optional<InputRef>& ref : n.inputs.refs())
        if (ref && !ref->control && data++ == 1) return ref->port ? ref->node + ":" + std::to_string(ref->port) : ref->node;
    return {};
}

// The guards a reader gains from input `ref` of `in`: the input's own, and the port of a
// conditional's Switch it reads.
Guards guards_through(const std::vector<FlowNode>& nodes, const std::unordered_map<std::string, size_t>& index,
                      const std::vector<Guards>& guards, size_t in, const InputRef& ref) {
    Guards out = guards[in];
    if (nodes[in].op == "Switch" && parts_at_run_time(nodes, index, in) && !ref.control)
        out.emplace(predicate_of(nodes[in]), ref.port);
    return out;
}

// Refuses a node that reads values of both branches of one conditional (two ports of
// Switches on one predicate): it runs on neither branch, as a conditional nested in one
// branch whose Switch reads a value of the other. Each node's guards are found below its
// inputs' (a walk up the links, which a branch read across leaves out of any layout order).
void check_crossings(const std::vector<FlowNode>& nodes, const std::unordered_map<std::string, size_t>& index) {
    enum State : char { NEW, OPEN, DONE };
    std::vector<Guards> guards(nodes.size());
    std::vector<State> state(nodes.size(), NEW);
    auto inputs_of = [&](size_t r) {
        std::vector<std::pair<size_t, const InputRef*>> out;
        for (const std::optional<InputRef>& ref : nodes[r].inputs.refs()) {
            auto it = ref ? index.find(ref->node) : index.end();
            if (it != index.end() && it->second != r) out.emplace_back(it->second, &*ref);
        }
        return out;
    };
    auto settle = [&](size_t r) {
        state[r] = DONE;
        if (nodes[r].op == "Merge") return;  // it passes on the branch taken
        std::vector<std::pair<size_t, Guards>> from;
        for (const auto& [in, ref] : inputs_of(r)) from.emplace_back(in, guards_through(nodes, index, guards, in, *ref));
        for (const auto& [in, side] : from)
            for (const auto& [other, other_side] : from)
                for (const auto& [predicate, port] : side) {
                    if (other_side.count({predicate, port}) || !std::any_of(other_side.begin(), other_side.end(),
                                                                           [&](const auto& g) { return g.first == predicate; }))
                        continue;
                    fail("[ERROR] " + nodes[r].name + " " + nodes[r].op + " reads " + nodes[in].name + " of one branch of "
                         "the conditional on " + predicate + " and " + nodes[other].name + " of its other branch: a "
                         "node that reads both branches of a conditional never runs; read a value of its own branch, "
                         "or the conditional's Merge");
                }
        for (const auto& [in, side] : from) guards[r].insert(side.begin(), side.end());
    };
    for (size_t start = 0; start < nodes.size(); ++start) {
        if (state[start] != NEW) continue;
        std::vector<size_t> stack{start};
        state[start] = OPEN;
        while (!stack.empty()) {
            const size_t r = stack.back();
            bool ready = true;
            if (nodes[r].op != "Merge")  // a loop's way back comes in at a Merge
                for (const auto& [in, ref] : inputs_of(r))
                    if (state[in] == NEW) {
                        state[in] = OPEN;
                        stack.push_back(in);
                        ready = false;
                    }
            if (!ready) continue;
            stack.pop_back();
            if (state[r] == OPEN) settle(r);
        }
    }
}

// Refuses a node that reads a value of a branch it does not lie in, other than a Merge of
// that branch's conditional.
void check_reads(const std::vector<FlowNode>& nodes, const std::unordered_map<std::string, size_t>& index,
                 const BranchMap& map) {
    for (size_t r = 0; r < nodes.size(); ++r)
        for (const std::optional<InputRef>& ref : nodes[r].inputs.refs()) {
            auto it = ref && !ref->control ? index.find(ref->node) : index.end();
            if (it == index.end()) continue;
            const size_t i = it->second;
            for (const Membership& m : map.of[i]) {
                const std::vector<size_t>& merges = map.found.conds[m.cond].merges;
                if (map.lies_in(r, m) || std::find(merges.begin(), merges.end(), r) != merges.end()) continue;
                fail("[ERROR] " + nodes[r].name + " " + nodes[r].op + " reads " + nodes[i].name + ", which lies in a "
                     "branch of the conditional that " + map.merge_name(nodes, m.cond) + " joins: a branch runs only "
                     "when it is taken, so its values are read behind the conditional's Merge");
            }
        }
}

}  // namespace

void check_branch_values(const std::vector<FlowNode>& nodes, const std::vector<size_t>& order,
                         const std::vector<std::string>& outputs) {
    std::unordered_map<std::string, size_t> index;
    for (size_t i = 0; i < nodes.size(); ++i) index.emplace(nodes[i].name, i);
    const BranchMap map = branch_map(nodes, index, order);
    check_crossings(nodes, index);
    check_reads(nodes, index, map);
    for (const std::string& output : outputs) {
        auto it = index.find(frame_links::producer(output));
        if (it == index.end()) continue;
        const size_t i = it->second;
        const std::optional<size_t> parting = parting_switch(nodes, index, i);
        if (!parting) continue;
        std::string way = "name a node that follows its Merge instead";
        for (size_t c = 0; c < map.found.conds.size(); ++c) {
            const std::vector<size_t>& switches = map.found.conds[c].switches;
            if (std::find(switches.begin(), switches.end(), *parting) != switches.end())
                way = "name " + map.merge_name(nodes, c) + ", which joins them, instead";
        }
        fail("[ERROR] " + nodes[i].name + " " + nodes[i].op + " lies in a branch of the conditional that " +
             nodes[*parting].name + " parts: a branch runs only when it is taken, so a model output is read behind "
             "the conditional's Merge (" + way + ")");
    }
}

}  // namespace npu::firstgen
