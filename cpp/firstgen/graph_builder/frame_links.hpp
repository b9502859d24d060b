// The loop frames' links as the frame analysis and the working order read them: a node's
// inputs, a loop's Merge, Switch and Exit (Frames), and the frame each node lies in
// (FrameMap). Plain C++, for the graph builder's own files.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/errors.hpp"
#include "common/node_inputs.hpp"
#include "common/port_names.hpp"
#include "loop_frames.hpp"

namespace npu::firstgen::frame_links {

// The node a model output's name ("x", "x:1") names, as TensorFlow reads a reference
// (common/port_names.hpp). A node's inputs are read once, with the node (FlowNode::inputs).
inline std::string producer(const std::string& output) { return referenced_node(output); }

class Frames {
public:
    explicit Frames(const std::vector<FlowNode>& nodes) {
        for (const FlowNode& n : nodes) by_name_.emplace(n.name, &n);
        for (const FlowNode& n : nodes)
            for (const std::optional<InputRef>& ref : n.inputs.refs())
                if (ref && !ref->control) readers_[ref->node].push_back(&n);
    }

    // The data inputs' nodes of `n` (a name the graph does not hold, or a form TensorFlow
    // refuses, gives none: the builder refuses it later, naming it).
    std::vector<const FlowNode*> data_inputs(const FlowNode& n) const {
        std::vector<const FlowNode*> out;
        for (const std::optional<InputRef>& ref : n.inputs.refs())
            if (!ref) out.push_back(nullptr);
            else if (!ref->control) out.push_back(find(ref->node));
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
    static bool port_zero(const NodeInputs& inputs, const std::string& switch_name) {
        for (const std::optional<InputRef>& ref : inputs.refs())
            if (ref && !ref->control && ref->node == switch_name) return ref->port == 0;
        return false;
    }

    std::unordered_map<std::string, const FlowNode*> by_name_;
    std::unordered_map<std::string, std::vector<const FlowNode*>> readers_;  // data readers by producer
};


constexpr size_t NONE = static_cast<size_t>(-1);

// The frame each node lies in, as TensorFlow's executor places nodes: a node without inputs
// at the top level (frame 0); an Enter where its input lies, its outputs in the frame it
// enters; an Exit's outputs in its frame's parent; any other node where its first input
// puts its outputs (a Merge's first input other than a NextIteration, the loop's way back).
// A frame's parent is the innermost frame one of its Enters lies in: a constant that enters
// a nested loop lies at the top level, the loop's values in its parent's body. Frames are
// kept by their names.
class FrameMap {
public:
    static constexpr size_t TOP = 0;

    FrameMap(const std::vector<FlowNode>& nodes, const std::unordered_map<std::string, size_t>& index)
        : nodes_(nodes), frame_(nodes.size(), TOP), source_(nodes.size(), NONE), entered_(nodes.size(), NONE),
          floating_(nodes.size(), false) {
        frames_.push_back({"", TOP, 0, {}});
        std::unordered_map<std::string, size_t> by_name;
        for (size_t i = 0; i < nodes.size(); ++i) {
            if (nodes[i].op != "Enter") continue;
            auto [it, fresh] = by_name.emplace(enter_frame(nodes[i].name, nodes[i].frame_name), frames_.size());
            if (fresh) frames_.push_back({it->first, TOP, 1, {}});
            entered_[i] = it->second;
            frames_[it->second].enters.push_back(i);
        }
        for (size_t i = 0; i < nodes.size(); ++i) source_[i] = source(nodes[i], index);
        // a frame's parent follows from where its Enters lie, which may follow from the
        // Exits of the loops beside it: each round settles one level of nesting more
        for (size_t round = 0; round <= frames_.size(); ++round) {
            place_all();
            if (!settle_parents()) break;
        }
    }

    size_t frame(size_t i) const { return frame_[i]; }
    // The Enters of frame `f`.
    const std::vector<size_t>& enters(size_t f) const { return frames_[f].enters; }
    // Whether node `i` follows from constants alone: the load drops the control inputs that
    // tie a constant to its frame, so such a node fits in any frame.
    bool floats(size_t i) const { return floating_[i]; }
    // The frame where the outputs of node `i` lie.
    size_t output_frame(size_t i) const {
        if (entered_[i] != NONE) return entered_[i];
        if (nodes_[i].op == "Exit") return frames_[frame_[i]].parent;
        return frame_[i];
    }
    // The frame whose layout holds node `i`: an Enter's is the frame it enters.
    size_t block(size_t i) const { return entered_[i] != NONE ? entered_[i] : frame_[i]; }
    size_t parent(size_t f) const { return frames_[f].parent; }
    size_t depth(size_t f) const { return frames_[f].depth; }
    size_t count() const { return frames_.size(); }
    const std::string& name(size_t f) const { return frames_[f].name; }
    // The ancestor of frame `f` (or `f`) whose parent is `level`, NONE where `f` lies outside it.
    size_t child_toward(size_t f, size_t level) const {
        if (depth(f) <= depth(level)) return NONE;
        while (depth(f) > depth(level) + 1) f = parent(f);
        return parent(f) == level ? f : NONE;
    }

private:
    struct Frame {
        std::string name;
        size_t parent, depth;
        std::vector<size_t> enters;
    };

    // The input whose frame gives the node's: the first data input (a Merge's first that is
    // no NextIteration, else its first), else the first control input; none without inputs.
    size_t source(const FlowNode& n, const std::unordered_map<std::string, size_t>& index) const {
        size_t first_data = NONE, first_control = NONE, first_entry = NONE;
        for (const std::optional<InputRef>& ref : n.inputs.refs()) {
            auto it = ref ? index.find(ref->node) : index.end();
            if (it == index.end()) continue;
            if (ref->control) {
                if (first_control == NONE) first_control = it->second;
                continue;
            }
            if (first_data == NONE) first_data = it->second;
            if (first_entry == NONE && nodes_[it->second].op != "NextIteration") first_entry = it->second;
        }
        if (n.op == "Merge" && first_entry != NONE) return first_entry;
        return first_data != NONE ? first_data : first_control;
    }

    // Every node's frame under the parents as they stand, without recursion: a node follows
    // the chain of its sources; a cycle of sources (no well-formed loop has one) lies at
    // the top level.
    void place_all() {
        const size_t n = nodes_.size();
        std::vector<char> state(n, 0);  // 0 not placed, 1 on the chain, 2 placed
        std::vector<size_t> chain;
        for (size_t i = 0; i < n; ++i) {
            for (size_t u = i; u != NONE && state[u] == 0; u = source_[u]) {
                state[u] = 1;
                chain.push_back(u);
            }
            for (size_t k = chain.size(); k-- > 0;) {
                const size_t u = chain[k], s = source_[u];
                frame_[u] = s == NONE || state[s] != 2 ? TOP : output_frame(s);
                floating_[u] = s == NONE ? nodes_[u].op == "Const"
                                         : state[s] == 2 && floating_[s] && entered_[s] == NONE && nodes_[s].op != "Exit";
                state[u] = 2;
            }
            chain.clear();
        }
    }

    // Each frame's parent from where its Enters lie now; whether one changed.
    bool settle_parents() {
        std::vector<size_t> parents(frames_.size(), TOP);
        for (size_t f = 1; f < frames_.size(); ++f)
            for (size_t e : frames_[f].enters) {
                const size_t p = frame_[e];
                if (p != f && frames_[p].depth > frames_[parents[f]].depth) parents[f] = p;
            }
        bool changed = false;
        for (size_t f = 1; f < frames_.size(); ++f) {
            if (frames_[f].parent == parents[f]) continue;
            frames_[f].parent = parents[f];
            changed = true;
        }
        // a frame that would be its own ancestor hangs from the top level
        for (size_t f = 1; f < frames_.size(); ++f) {
            size_t steps = 0;
            for (size_t up = frames_[f].parent; up != TOP; up = frames_[up].parent)
                if (up == f || ++steps > frames_.size()) {
                    frames_[f].parent = TOP;
                    break;
                }
        }
        for (size_t f = 1; f < frames_.size(); ++f) {
            size_t depth = 1;
            for (size_t up = frames_[f].parent; up != TOP; up = frames_[up].parent) ++depth;
            frames_[f].depth = depth;
        }
        return changed;
    }

    const std::vector<FlowNode>& nodes_;
    std::vector<Frame> frames_;
    std::vector<size_t> frame_, source_, entered_;
    std::vector<bool> floating_;
};

// A node's place in a loop's layout: its frame's Enters (those its Merges read), its
// Merges, the rest of what runs in it (a loop nested in it among these, as one block), its

}  // namespace npu::firstgen::frame_links
