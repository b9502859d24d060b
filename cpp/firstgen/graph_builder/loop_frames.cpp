#include "loop_frames.hpp"

#include <algorithm>
#include <functional>
#include <optional>
#include <queue>
#include <tuple>

#include "common/errors.hpp"

namespace npu::firstgen {
namespace {

bool control(const std::string& input) { return !input.empty() && input[0] == '^'; }

// The node an input names: without a leading "^" and without a ":port".
std::string producer(const std::string& input) {
    const std::string name = control(input) ? input.substr(1) : input;
    return name.substr(0, name.find(':'));
}

class Frames {
public:
    explicit Frames(const std::vector<FlowNode>& nodes) {
        for (const FlowNode& n : nodes) by_name_.emplace(n.name, &n);
        for (const FlowNode& n : nodes)
            for (const std::string& input : n.inputs)
                if (!control(input)) readers_[producer(input)].push_back(&n);
    }

    // The data inputs' nodes of `n` (a name the graph does not hold gives none: the
    // builder refuses it later, naming it).
    std::vector<const FlowNode*> data_inputs(const FlowNode& n) const {
        std::vector<const FlowNode*> out;
        for (const std::string& input : n.inputs)
            if (!control(input)) out.push_back(find(producer(input)));
        return out;
    }

    // The frame of a loop's Merge: that of the Enter it reads, where it reads an Enter and a
    // NextIteration; none for any other Merge.
    std::optional<std::string> loop_merge_frame(const FlowNode& merge) const {
        if (merge.op != "Merge") return std::nullopt;
        std::optional<std::string> frame;
        bool next_iteration = false;
        for (const FlowNode* in : data_inputs(merge)) {
            if (!in) continue;
            if (in->op == "NextIteration") next_iteration = true;
            if (in->op != "Enter") continue;
            const std::string entered = enter_frame(in->name, in->frame_name);
            if (frame && *frame != entered)
                refuse(merge, "reads the Enters of two loop frames, " + *frame + " and " + entered);
            frame = entered;
        }
        if (next_iteration && !frame) refuse(merge, "reads a NextIteration but no Enter: it belongs to no loop frame");
        return next_iteration ? frame : std::nullopt;
    }

    // The frame of a loop's Switch: one on a LoopCond, its data a loop's Merge.
    std::optional<std::string> loop_switch_frame(const FlowNode& sw) const {
        const std::vector<const FlowNode*> in = data_inputs(sw);
        if (in.size() != 2 || !in[1] || in[1]->op != "LoopCond") return std::nullopt;
        const std::optional<std::string> frame = in[0] ? loop_merge_frame(*in[0]) : std::nullopt;
        if (!frame) refuse(sw, "switches on the LoopCond " + in[1]->name + " but its data is no loop's Merge");
        return frame;
    }

    std::string exit_frame(const FlowNode& exit) const {
        const std::vector<const FlowNode*> in = data_inputs(exit);
        std::optional<std::string> frame;
        if (in.size() == 1 && in[0] && in[0]->op == "Switch" && port_zero(exit.inputs, in[0]->name))
            frame = loop_switch_frame(*in[0]);
        if (!frame) refuse(exit, "does not leave a loop (port 0 of a loop's Switch): it belongs to no loop frame");
        return *frame;
    }

    void check_next_iteration(const FlowNode& next) const {
        auto found = readers_.find(next.name);
        if (found == readers_.end()) refuse(next, "feeds no loop's Merge: it belongs to no loop frame");
        for (const FlowNode* reader : found->second)
            if (!loop_merge_frame(*reader))
                refuse(next, "is read by " + reader->name + " (" + reader->op +
                                 "), not by a loop's Merge: it belongs to no loop frame");
    }

    // The frame of a loop's Merge, refusing nothing: none where it is no well-formed one.
    std::optional<std::string> frame_of_merge(const FlowNode& merge) const {
        try {
            return loop_merge_frame(merge);
        } catch (const Error&) {
            return std::nullopt;
        }
    }

    [[noreturn]] void refuse(const FlowNode& n, const std::string& what) const {
        fail("[ERROR] " + n.name + " " + n.op + " " + what);
    }

private:
    const FlowNode* find(const std::string& name) const {
        auto it = by_name_.find(name);
        return it == by_name_.end() ? nullptr : it->second;
    }
    static bool port_zero(const std::vector<std::string>& inputs, const std::string& switch_name) {
        for (const std::string& input : inputs)
            if (!control(input) && producer(input) == switch_name)
                return input == switch_name || input == switch_name + ":0";
        return false;
    }

    std::unordered_map<std::string, const FlowNode*> by_name_;
    std::unordered_map<std::string, std::vector<const FlowNode*>> readers_;  // data readers by producer
};

}  // namespace

std::unordered_map<std::string, std::string> exit_frames(const std::vector<FlowNode>& nodes) {
    const Frames frames(nodes);
    std::unordered_map<std::string, std::string> exits;
    for (const FlowNode& n : nodes) {
        if (n.op != "Exit") continue;
        try {
            exits[n.name] = frames.exit_frame(n);
        } catch (const Error&) {
            // the name's frame, or the constructor's refusal
        }
    }
    return exits;
}

namespace {

// A node's place in a loop's layout: its frame's Enters (those its Merges read), its
// Merges, the rest of what runs in it, its NextIterations, its Exits.
enum Layer : size_t { ENTERS, MERGES, BODY, NEXT_ITERATIONS, EXITS };

struct Place {
    size_t anchor, layer, index;  // the frame's first member, the layer, the node's own index
    bool operator>(const Place& o) const {
        return std::tie(anchor, layer, index) > std::tie(o.anchor, o.layer, o.index);
    }
};

}  // namespace

std::vector<size_t> loop_order(const std::vector<FlowNode>& nodes) {
    const size_t n = nodes.size();
    std::vector<size_t> order(n);
    for (size_t i = 0; i < n; ++i) order[i] = i;
    const Frames frames(nodes);
    std::unordered_map<std::string, size_t> index;
    for (size_t i = 0; i < n; ++i) index.emplace(nodes[i].name, i);
    auto node_index = [&](const std::string& input) -> std::optional<size_t> {
        auto it = index.find(producer(input));
        return it == index.end() ? std::nullopt : std::optional<size_t>(it->second);
    };
    std::vector<std::vector<size_t>> readers(n);  // data and control readers
    for (size_t i = 0; i < n; ++i)
        for (const std::string& input : nodes[i].inputs)
            if (const std::optional<size_t> in = node_index(input); in && *in != i) readers[*in].push_back(i);
    // each frame's layers: what its Merges read and what runs from them on, up to its own
    // NextIterations and Exits
    std::unordered_map<std::string, std::vector<size_t>> merges;
    std::vector<bool> loop_merge(n, false);
    for (size_t i = 0; i < n; ++i)
        if (nodes[i].op == "Merge")
            if (const std::optional<std::string> frame = frames.frame_of_merge(nodes[i])) {
                merges[*frame].push_back(i);
                loop_merge[i] = true;
            }
    if (merges.empty()) return order;
    const std::unordered_map<std::string, std::string> exits = exit_frames(nodes);
    std::vector<std::optional<Place>> place(n);
    bool laid_out = true;
    for (const auto& [frame, own_merges] : merges) {
        std::vector<std::pair<size_t, size_t>> members;  // (node, layer)
        std::vector<bool> seen(n, false);
        std::vector<size_t> stack;
        for (size_t m : own_merges) {
            members.emplace_back(m, MERGES);
            seen[m] = true;
            for (const std::string& input : nodes[m].inputs) {
                const std::optional<size_t> in = node_index(input);
                if (!in || seen[*in]) continue;
                if (nodes[*in].op == "Enter") members.emplace_back(*in, ENTERS), seen[*in] = true;
                if (nodes[*in].op == "NextIteration") members.emplace_back(*in, NEXT_ITERATIONS), seen[*in] = true;
            }
            stack.push_back(m);
        }
        while (!stack.empty()) {
            const size_t at = stack.back();
            stack.pop_back();
            for (size_t r : readers[at]) {
                if (seen[r]) continue;
                seen[r] = true;
                // its own Exits, and an Exit whose frame its links do not give, end the walk
                auto exit = exits.find(nodes[r].name);
                if (nodes[r].op == "Exit" && (exit == exits.end() || exit->second == frame)) {
                    members.emplace_back(r, EXITS);
                    continue;
                }
                members.emplace_back(r, BODY);
                stack.push_back(r);
            }
        }
        size_t anchor = n;
        std::vector<size_t> lowest(5, n), highest(5, 0);
        for (const auto& [i, layer] : members) {
            anchor = std::min(anchor, i);
            lowest[layer] = std::min(lowest[layer], i);
            highest[layer] = std::max(highest[layer], i);
        }
        for (size_t layer = 1; layer < 5 && laid_out; ++layer)
            for (size_t before = 0; before < layer; ++before)
                if (lowest[layer] < n && lowest[before] < n && highest[before] > lowest[layer]) laid_out = false;
        // a node in nested frames takes the innermost's place (the frame entered last)
        for (const auto& [i, layer] : members)
            if (!place[i] || place[i]->anchor < anchor) place[i] = Place{anchor, layer, i};
    }
    if (laid_out) return order;
    // every node after what it reads (a loop Merge's NextIteration excepted), the smallest
    // place first
    std::vector<size_t> waiting(n, 0);
    std::vector<std::vector<size_t>> after(n);
    for (size_t i = 0; i < n; ++i)
        for (const std::string& input : nodes[i].inputs) {
            const std::optional<size_t> in = node_index(input);
            if (!in || *in == i || (loop_merge[i] && nodes[*in].op == "NextIteration")) continue;
            after[*in].push_back(i);
            ++waiting[i];
        }
    // a node outside every loop takes the earliest place of what reads it (a constant a
    // loop's body reads comes before the body), else its own
    std::vector<Place> at(n);
    for (size_t i = 0; i < n; ++i) at[i] = place[i] ? *place[i] : Place{i, BODY, i};
    // A node's place only moves to a strictly earlier frame or layer, so the walk ends; two
    // places of one frame and layer differ only in their index, which stays the node's own.
    for (bool changed = true; changed;) {
        changed = false;
        for (size_t i = n; i-- > 0;) {
            if (place[i]) continue;
            for (size_t r : readers[i]) {
                const Place earlier{at[r].anchor, at[r].layer, i};
                if (at[i] > earlier) at[i] = earlier, changed = true;
            }
        }
    }
    auto place_of = [&](size_t i) { return at[i]; };
    using Entry = std::pair<Place, size_t>;
    auto later = [](const Entry& a, const Entry& b) { return a.first > b.first; };
    std::priority_queue<Entry, std::vector<Entry>, decltype(later)> ready(later);
    for (size_t i = 0; i < n; ++i)
        if (!waiting[i]) ready.emplace(place_of(i), i);
    order.clear();
    std::vector<bool> taken(n, false);
    while (!ready.empty()) {
        const size_t i = ready.top().second;
        ready.pop();
        order.push_back(i);
        taken[i] = true;
        for (size_t r : after[i])
            if (--waiting[r] == 0) ready.emplace(place_of(r), r);
    }
    // a cycle the loops do not explain: its nodes in the graph's order, for the builder's
    // own refusals
    for (size_t i = 0; i < n; ++i)
        if (!taken[i]) order.push_back(i);
    return order;
}

std::unordered_map<std::string, std::string> loop_frames(const std::vector<FlowNode>& nodes) {
    const Frames frames(nodes);
    std::unordered_map<std::string, std::string> exits;
    for (const FlowNode& n : nodes) {
        if (n.op == "Exit") exits[n.name] = frames.exit_frame(n);
        else if (n.op == "NextIteration") frames.check_next_iteration(n);
        else if (n.op == "Merge") frames.loop_merge_frame(n);
        else if (n.op == "Switch") frames.loop_switch_frame(n);
    }
    return exits;
}

}  // namespace npu::firstgen
