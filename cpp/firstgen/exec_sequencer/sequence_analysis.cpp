#include "sequence_analysis.hpp"

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "common/errors.hpp"

namespace npu::firstgen {

namespace {

using Label = std::pair<std::string, int>;

int64_t index_of(const SeqNode& node) {
    if (!node.index) fail_value("[BUG] " + node.name + " is not in OpsBase.OPS_SEQUENCE");
    return *node.index;
}

int input_at(const SeqNode& node, size_t k) { return k < node.inputs.size() ? node.inputs[k] : NO_NODE; }
int output_at(const SeqNode& node, size_t k) { return k < node.outputs.size() ? node.outputs[k] : NO_NODE; }

bool is_acyclic_merge(const std::vector<SeqNode>& nodes, const SeqNode& op) {
    if (op.type != "Merge") return false;
    for (int in : op.inputs)
        if (in != NO_NODE && index_of(nodes[in]) > index_of(op)) return false;
    return true;
}

// Which nodes one walk has visited, for walk after walk over the same nodes: each walk
// takes a new stamp, so starting one costs nothing (a fresh visited list per walk would
// cost the list's length, the number of operators, for every Merge input and Switch).
class Visits {
public:
    explicit Visits(size_t nodes) : stamp_(nodes, 0) {}
    void start() { ++walk_; }
    // Whether this walk reaches `node` for the first time (it is marked now).
    bool first(int node) {
        uint64_t& seen = stamp_[static_cast<size_t>(node)];
        if (seen == walk_) return false;
        seen = walk_;
        return true;
    }
    // Whether this walk has reached `node`.
    bool reached(int node) const { return stamp_[static_cast<size_t>(node)] == walk_; }

private:
    std::vector<uint64_t> stamp_;
    uint64_t walk_ = 0;
};

// The walks of the labelling: the upward walks from Merge inputs and the predicate chains,
// and the Merges whose branches part at each Switch (the walks that stopped there).
struct Walks {
    explicit Walks(size_t nodes) : upward(nodes), predicate(nodes), parted_at(nodes) {}
    Visits upward, predicate;
    std::vector<std::vector<int>> parted_at;  // by Switch: the Merges whose walks it ended
};

// The Identity chain in front of a Switch's predicate, each operator once; with `label`
// every operator of it is labelled. The result is the first operator that is no Identity.
int predicate_chain(std::vector<SeqNode>& nodes, Visits& seen, int op, const Label* label) {
    seen.start();
    while (op != NO_NODE && seen.first(op)) {
        if (label) nodes[op].label.add(label->first, label->second);
        if (nodes[op].type != "Identity") return op;
        op = input_at(nodes[op], 0);
    }
    return op;
}

// Whether the walk from a Merge input goes on above the Switch at `at`: a loop's Switch (on
// a LoopCond), or one where the branches of another Merge that this walk has reached part
// (a conditional nested in the branch). At any other Switch the walk's own branches part.
bool inside_branch(std::vector<SeqNode>& nodes, Walks& walks, int merge, int at) {
    const int predicate = predicate_chain(nodes, walks.predicate, input_at(nodes[at], 1), nullptr);
    if (predicate != NO_NODE && nodes[predicate].type == "LoopCond") return true;
    const std::vector<int>& parted = walks.parted_at[static_cast<size_t>(at)];
    return std::any_of(parted.begin(), parted.end(), [&](int m) { return m != merge && walks.upward.reached(m); });
}

// The upward walk from one Merge input: every operator above it up to the Switches where
// the branches part is labelled, each walked once. The walk goes on through the loops and
// the conditionals nested in the branch, so that the whole branch is labelled.
void label_upwards(std::vector<SeqNode>& nodes, Walks& walks, int merge, int start, const Label& label) {
    Visits& walked = walks.upward;
    walked.start();
    walked.first(merge);
    std::vector<int> stack{start};
    walked.first(start);
    while (!stack.empty()) {
        const int at = stack.back();
        SeqNode& op = nodes[at];
        stack.pop_back();
        op.label.add(label.first, label.second);
        if (op.type == "Switch") {
            if (!inside_branch(nodes, walks, merge, at)) {
                if (op.inputs.size() == 3 && op.inputs[2] != NO_NODE)
                    nodes[op.inputs[2]].label.add(label.first, label.second);
                predicate_chain(nodes, walks.predicate, input_at(op, 1), &label);
                std::vector<int>& ends = walks.parted_at[static_cast<size_t>(at)];
                if (std::find(ends.begin(), ends.end(), merge) == ends.end()) ends.push_back(merge);
                continue;
            }
        }
        for (auto it = op.inputs.rbegin(); it != op.inputs.rend(); ++it)
            if (*it != NO_NODE && walked.first(*it)) stack.push_back(*it);
    }
}

// The Merges whose branches part at one Switch join the values of one conditional (the
// outputs of one tf.cond): their labels become one, under the first of them in the list, so
// that an operator of a branch excludes every operator of the other, whichever Merge's walk
// reached either. Labelled by Merge alone, the operators one branch computes for one output
// and those the other computes for another excluded nothing of each other, and the run went
// on from the first into the second.
void join_conditionals(std::vector<SeqNode>& nodes, const Walks& walks) {
    std::vector<size_t> up(nodes.size());
    std::iota(up.begin(), up.end(), 0);
    auto root = [&up](size_t k) {
        while (up[k] != k) k = up[k] = up[up[k]];
        return k;
    };
    bool joined = false;
    for (const std::vector<int>& merges : walks.parted_at)
        for (size_t k = 1; k < merges.size(); ++k) {
            const size_t a = root(static_cast<size_t>(merges[0])), b = root(static_cast<size_t>(merges[k]));
            if (a == b) continue;
            up[std::max(a, b)] = std::min(a, b);
            joined = true;
        }
    if (!joined) return;
    std::unordered_map<std::string, std::string> joined_as;  // a Merge's name: its conditional's first Merge's
    for (size_t i = 0; i < nodes.size(); ++i)
        if (root(i) != i) joined_as.emplace(nodes[i].name, nodes[root(i)].name);
    for (SeqNode& node : nodes) {
        const std::vector<MutexLabel::Entry>& entries = node.label.entries();
        if (std::none_of(entries.begin(), entries.end(), [&](const auto& e) { return joined_as.count(e.first); }))
            continue;
        MutexLabel one;
        for (const auto& [merge, values] : entries) {
            auto it = joined_as.find(merge);
            for (int v : values) one.add(it == joined_as.end() ? merge : it->second, v);
        }
        node.label = std::move(one);
    }
}

void label_unlabelled_ports(std::vector<SeqNode>& nodes, Walks& walks) {
    for (size_t i = 0; i < nodes.size(); ++i) {
        SeqNode& port = nodes[i];
        if (port.type != "Switch_1" || !port.label.empty()) continue;
        const int sw = input_at(port, 0);
        if (sw == NO_NODE || nodes[sw].label.empty() || nodes[sw].outputs.size() < 2) continue;
        const int sibling = output_at(nodes[sw], 0) == static_cast<int>(i) ? output_at(nodes[sw], 1) : output_at(nodes[sw], 0);
        const int root = predicate_chain(nodes, walks.predicate, input_at(nodes[sw], 1), nullptr);
        if (sibling == NO_NODE || root == NO_NODE) continue;
        // labels the predicate's and the sibling port's walks leave apart: the predicate does
        // not part the branches as one conditional's does (TensorFlow's run of such a graph
        // leaves its output without a value)
        if (!labels_meet(nodes[root].label, nodes[sibling].label))
            fail("[ERROR] " + nodes[sw].name + " Switch: the branches its ports lead into are not parted by its "
                 "predicate " + nodes[root].name + " as one conditional's are (a predicate read through a Switch "
                 "of its own conditional), so the compile cannot tell them apart");
        port.label = anti_label(nodes[root].label, nodes[sibling].label);
    }
}

void successors_by_label(std::vector<SeqNode>& nodes) {
    for (size_t i = 0; i < nodes.size(); ++i) {
        if (nodes[i].type == "Switch") {
            nodes[i].next = static_cast<int>(i);
            continue;
        }
        for (size_t c = i + 1; c < nodes.size(); ++c)
            if (!nodes[i].label.conflicts(nodes[c].label)) {
                nodes[i].next = static_cast<int>(c);
                break;
            }
    }
}

void loop_edges(std::vector<SeqNode>& nodes) {
    for (size_t i = 0; i < nodes.size(); ++i) {
        SeqNode& op = nodes[i];
        const int in0 = input_at(op, 0);
        if (op.type == "NextIteration" || (op.type == "Merge_1" && in0 != NO_NODE && nodes[in0].type == "NextIteration")) {
            op.next = output_at(op, 0);
        } else if (op.type == "Exit") {
            if (in0 == NO_NODE) fail("[BUG] Exit " + op.name + " has no input in the operator list");
            nodes[in0].next = static_cast<int>(i);
        }
    }
}

size_t jump_op_of(const std::vector<SeqNode>& nodes, size_t i) {
    if (i + 1 >= nodes.size()) fail_index("list index out of range");
    const int after = static_cast<int>(i + 1);
    return output_at(nodes[i], 0) == after && nodes[after].type == "Merge_1" ? i + 1 : i;
}

int64_t target_index(const std::vector<SeqNode>& nodes, const SeqNode& jump) {
    if (jump.next == NO_NODE) fail("[BUG] loop jump of " + jump.name + " has no target");
    return index_of(nodes[jump.next]);
}

void join_overlapping_loops(std::vector<SeqNode>& nodes) {
    std::optional<size_t> prev;
    for (size_t i = 0; i < nodes.size(); ++i) {
        if (nodes[i].type != "NextIteration") continue;
        const size_t j = jump_op_of(nodes, i);
        if (prev) {
            SeqNode& p = nodes[*prev];
            SeqNode& jump = nodes[j];
            if (target_index(nodes, p) < target_index(nodes, jump) && index_of(p) > target_index(nodes, jump)) {
                if (*prev + 1 >= nodes.size()) fail_index("list index out of range");
                jump.next = p.next;
                p.next = static_cast<int>(*prev + 1);
            }
        }
        prev = j;
    }
}

}  // namespace

bool steers_sequence(const std::string& type) {
    // views, so that a type of another length is told apart by its length alone
    using namespace std::string_view_literals;
    for (std::string_view steering : {"Merge"sv, "Switch"sv, "Switch_1"sv, "NextIteration"sv, "Merge_1"sv, "Exit"sv})
        if (type == steering) return true;
    return false;
}

void init_mutex_labels(std::vector<SeqNode>& nodes) {
    Walks walks(nodes.size());
    for (SeqNode& op : nodes) {
        if (!is_acyclic_merge(nodes, op)) continue;
        for (size_t k = 0; k < op.inputs.size(); ++k) {
            if (k >= 2) fail("[ERROR] Merge input op num must be 2");
            if (op.inputs[k] != NO_NODE)
                label_upwards(nodes, walks, static_cast<int>(&op - nodes.data()), op.inputs[k],
                              {op.name, k == 0 ? -1 : 1});
        }
    }
    join_conditionals(nodes, walks);
    label_unlabelled_ports(nodes, walks);
}

void analyze_sequence(std::vector<SeqNode>& nodes) {
    successors_by_label(nodes);
    loop_edges(nodes);
    join_overlapping_loops(nodes);
}

}  // namespace npu::firstgen
