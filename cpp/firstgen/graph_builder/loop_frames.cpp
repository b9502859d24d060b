#include "loop_frames.hpp"

#include <algorithm>
#include <optional>
#include <queue>
#include <tuple>

#include "common/errors.hpp"
#include "cond_branches.hpp"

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
        for (const std::string& input : n.inputs) {
            auto it = index.find(producer(input));
            if (it == index.end()) continue;
            if (control(input)) {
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
// NextIterations, its Exits.
enum Layer : size_t { ENTERS, MERGES, BODY, NEXT_ITERATIONS, EXITS };

struct Place {
    // the layer; the rank in it (a node's own index, a frame's first member's, a
    // NextIteration's its Merge's); the node's own index
    size_t layer, rank, index;
    bool operator>(const Place& o) const {
        return std::tie(layer, rank, index) > std::tie(o.layer, o.rank, o.index);
    }
};

// The regions a graph's working order lays out, each one block: the top level, the loop
// frames, the conditionals and each conditional's two branches. A frame holds its nodes and
// the regions nested in it; a conditional its Switches, then its branches one after the
// other; a branch its nodes and the regions nested in it. Regions 0 .. frames - 1 are the
// frames (0 the top level); a conditional c follows as frames + 3c, its branches as the two
// after it.
struct Regions {
    std::vector<size_t> parent, depth, anchor;  // by region; the anchor: its first member
    std::vector<size_t> of;                      // by node: the innermost region holding it
    size_t frames = 0;
    bool is_cond(size_t r) const { return r >= frames && (r - frames) % 3 == 0; }
    size_t count() const { return parent.size(); }
};

// The loop layout of a graph: every node's frame and layer, the regions, and the order of
// each region.
class Layout {
public:
    Layout(const std::vector<FlowNode>& nodes, const Frames& frames)
        : nodes_(nodes), n_(nodes.size()), index_(index_of(nodes)), map_(nodes, index_), layer_(n_, BODY),
          loop_merge_(n_, false), inputs_(n_), data_(n_) {
        for (size_t i = 0; i < n_; ++i)
            if (nodes[i].op == "Merge" && frames.frame_of_merge(nodes[i])) loop_merge_[i] = true;
        for (size_t i = 0; i < n_; ++i) {
            const std::string& op = nodes[i].op;
            if (loop_merge_[i]) layer_[i] = MERGES;
            else if (op == "NextIteration") layer_[i] = NEXT_ITERATIONS;
            else if (op == "Exit") layer_[i] = EXITS;
            for (const std::string& input : nodes[i].inputs) {
                auto it = index_.find(producer(input));
                if (it == index_.end() || it->second == i) continue;
                inputs_[i].push_back(it->second);
                if (!control(input)) data_[i].push_back(it->second);
            }
        }
        // an Enter its frame's Merges read comes first; one that only brings a value in runs
        // in the body. The NextIterations stand in the order of the Merges they go back to:
        // the loop's last one jumps back to its first Merge, the others fall through.
        rank_.resize(n_);
        for (size_t i = 0; i < n_; ++i) rank_[i] = i;
        for (size_t i = n_; i-- > 0;)
            if (loop_merge_[i])
                for (size_t in : inputs_[i]) {
                    if (nodes[in].op == "Enter" && map_.block(in) == map_.block(i)) layer_[in] = ENTERS;
                    if (nodes[in].op == "NextIteration") rank_[in] = i;
                }
        regions_ = frame_regions();
        // the conditionals are walked in an order of the frames' layout, each nested one
        // before the branch that holds it
        if (std::optional<Regions> with_conds = cond_regions(order_of(regions_))) regions_ = std::move(*with_conds);
    }

    // Whether the graph's own order lays every region out already: every node after what it
    // reads, each frame's layers one after the other and its NextIterations in its Merges'
    // order, no node of another region of a frame's or conditional's level inside its span
    // (a constant aside: it runs nowhere).
    bool laid_out() const {
        for (size_t i = 0; i < n_; ++i)
            for (size_t in : inputs_[i])
                if (in > i && !back_edge(in, i)) return false;
        const size_t count = regions_.count();
        std::vector<size_t> lowest(count * 5, n_), highest(count * 5, 0), last(count, 0);
        for (size_t i = 0; i < n_; ++i) {
            size_t layer = layer_[i];
            for (size_t r = regions_.of[i]; r != FrameMap::TOP; r = regions_.parent[r]) {
                if (r < regions_.frames) {
                    lowest[r * 5 + layer] = std::min(lowest[r * 5 + layer], i);
                    highest[r * 5 + layer] = std::max(highest[r * 5 + layer], i);
                    layer = BODY;
                }
                last[r] = std::max(last[r], i);
            }
        }
        for (size_t f = 1; f < regions_.frames; ++f)
            for (size_t layer = 1; layer < 5; ++layer)
                for (size_t before = 0; before < layer; ++before)
                    if (lowest[f * 5 + layer] < n_ && lowest[f * 5 + before] < n_ &&
                        highest[f * 5 + before] > lowest[f * 5 + layer])
                        return false;
        std::vector<size_t> merge_of_last(regions_.frames, 0);
        for (size_t i = 0; i < n_; ++i) {
            if (layer_[i] != NEXT_ITERATIONS || rank_[i] == i) continue;
            const size_t f = map_.block(i);
            if (rank_[i] < merge_of_last[f]) return false;
            merge_of_last[f] = rank_[i];
        }
        // a node inside the span of a region it lies outside, at that region's level or
        // below, is one the region would run through
        for (size_t i = 0; i < n_; ++i) {
            if (nodes_[i].op == "Const") continue;
            for (size_t r = 1; r < count; ++r) {
                if (regions_.anchor[r] >= i || last[r] <= i || holds(r, regions_.of[i])) continue;
                if (within(level_frame(r), map_.block(i))) return false;
            }
        }
        return true;
    }

    // The nodes, region by region, each region one block where it stands, laid out the same
    // way inside. The graph's order decides only between items neither of which reads the
    // other, so a graph laid out so keeps its order. A cycle the loops do not explain keeps
    // the graph's order at the end, for the builder's own refusals.
    std::vector<size_t> order() const { return order_of(regions_); }

private:
    static std::unordered_map<std::string, size_t> index_of(const std::vector<FlowNode>& nodes) {
        std::unordered_map<std::string, size_t> index;
        for (size_t i = 0; i < nodes.size(); ++i) index.emplace(nodes[i].name, i);
        return index;
    }

    // Whether the link from `in` into `i` is a loop's way back (a NextIteration into its Merge).
    bool back_edge(size_t in, size_t i) const { return loop_merge_[i] && nodes_[in].op == "NextIteration"; }

    // The frames alone, as regions.
    Regions frame_regions() const {
        Regions r;
        r.frames = map_.count();
        r.parent.assign(r.frames, NONE);
        for (size_t f = 1; f < r.frames; ++f) r.parent[f] = map_.parent(f);
        r.of.resize(n_);
        for (size_t i = 0; i < n_; ++i) r.of[i] = map_.block(i);
        settle(r);
        return r;
    }

    // The regions with the conditionals of the graph's frames in them; none where the
    // conditionals do not nest (a graph the builder refuses or that has none).
    std::optional<Regions> cond_regions(const std::vector<size_t>& walk_order) const {
        std::vector<std::string> types(n_);
        for (size_t i = 0; i < n_; ++i) types[i] = nodes_[i].op;
        const CondBranches found = cond_branches(types, data_, loop_merge_, walk_order);
        if (found.conds.empty()) return std::nullopt;
        Regions r = frame_regions();
        const size_t frames = r.frames;
        const size_t count = frames + 3 * found.conds.size();
        r.parent.resize(count, NONE);
        // the branches holding each node and each frame, at the level of their conditional
        std::vector<std::vector<size_t>> node_in(n_), frame_in(frames);
        std::vector<size_t> size(count, 0), home(found.conds.size());
        for (size_t c = 0; c < found.conds.size(); ++c) {
            const CondBranches::Cond& cond = found.conds[c];
            home[c] = map_.block(cond.merges[0]);
            for (size_t k = 0; k < 2; ++k) {
                const size_t branch = frames + 3 * c + 1 + k;
                size[branch] = cond.branch[k].size();
                r.parent[branch] = frames + 3 * c;
                for (size_t i : cond.branch[k]) {
                    const size_t b = map_.block(i);
                    if (b == home[c]) node_in[i].push_back(branch);
                    else if (const size_t f = map_.child_toward(b, home[c]); f != NONE) frame_in[f].push_back(branch);
                }
            }
        }
        auto innermost = [&](const std::vector<size_t>& branches, size_t otherwise) {
            size_t best = otherwise;
            for (size_t b : branches)
                if (best == otherwise || size[b] < size[best]) best = b;
            return best;
        };
        for (size_t c = 0; c < found.conds.size(); ++c)
            r.parent[frames + 3 * c] = innermost(node_in[found.conds[c].merges[0]], home[c]);
        for (size_t f = 1; f < frames; ++f) r.parent[f] = innermost(frame_in[f], map_.parent(f));
        for (size_t i = 0; i < n_; ++i) r.of[i] = innermost(node_in[i], map_.block(i));
        for (size_t c = 0; c < found.conds.size(); ++c)
            for (size_t sw : found.conds[c].switches)
                if (map_.block(sw) == home[c]) r.of[sw] = frames + 3 * c;
        if (!settle(r)) return std::nullopt;
        return r;
    }

    // Each region's depth and first member; false where a region would be its own ancestor.
    bool settle(Regions& r) const {
        const size_t count = r.parent.size();
        r.depth.assign(count, 0);
        for (size_t g = 1; g < count; ++g) {
            size_t depth = 0;
            for (size_t up = g; up != FrameMap::TOP && up != NONE; up = r.parent[up])
                if (++depth > count) return false;
            r.depth[g] = depth;
        }
        r.anchor.assign(count, n_);
        for (size_t i = 0; i < n_; ++i)
            for (size_t g = r.of[i]; g != NONE; g = g == FrameMap::TOP ? NONE : r.parent[g])
                r.anchor[g] = std::min(r.anchor[g], i);
        return true;
    }

    // Whether region `outer` is region `r` or holds it.
    bool holds(size_t outer, size_t r) const {
        for (; r != NONE; r = r == FrameMap::TOP ? NONE : regions_.parent[r])
            if (r == outer) return true;
        return false;
    }
    // The frame whose level region `r` lies at (a frame's own parent frame's for a frame).
    size_t level_frame(size_t r) const {
        for (r = regions_.parent[r]; r >= regions_.frames; r = regions_.parent[r]) {
        }
        return r;
    }
    // Whether frame `f` is frame `outer` or lies inside it.
    bool within(size_t outer, size_t f) const {
        for (; f != FrameMap::TOP; f = map_.parent(f))
            if (f == outer) return true;
        return outer == FrameMap::TOP;
    }

    std::vector<size_t> order_of(const Regions& r) const {
        std::vector<size_t> out;
        std::vector<bool> taken(n_, false);
        // the regions still to expand, innermost last: its items in order, the next item
        struct Pending {
            std::vector<size_t> items;
            size_t next = 0;
        };
        std::vector<Pending> stack;
        stack.push_back({schedule(r, FrameMap::TOP), 0});
        while (!stack.empty()) {
            Pending& level = stack.back();
            if (level.next == level.items.size()) {
                stack.pop_back();
                continue;
            }
            const size_t item = level.items[level.next++];
            if (item < n_) {
                out.push_back(item);
                taken[item] = true;
            } else {
                stack.push_back({schedule(r, item - n_), 0});
            }
        }
        for (size_t i = 0; i < n_; ++i)
            if (!taken[i]) out.push_back(i);
        return out;
    }

    // The item that stands for node `i` in region `level`: the node itself where the region
    // holds it directly, n + g for the region g nested in `level` that holds it, NONE outside.
    size_t item(const Regions& r, size_t i, size_t level) const {
        size_t g = r.of[i];
        if (g == level) return i;
        if (g == FrameMap::TOP || r.depth[g] <= r.depth[level]) return NONE;
        while (r.depth[g] > r.depth[level] + 1) g = r.parent[g];
        return r.parent[g] == level ? n_ + g : NONE;
    }

    // The items of one region, each after what it reads (a loop Merge's NextIteration, the
    // loop's way back, excepted): of those ready, the earliest layer first (Enters, Merges,
    // the body with the regions nested in it, NextIterations, Exits; a conditional's
    // Switches before its branches), then the earliest in the graph's order (a nested region
    // stands where its first member does).
    std::vector<size_t> schedule(const Regions& r, size_t level) const {
        std::vector<size_t> items;  // the level's items, in the graph's order
        std::unordered_map<size_t, size_t> slot;
        for (size_t i = 0; i < n_; ++i) {
            const size_t it = item(r, i, level);
            if (it != NONE && slot.emplace(it, items.size()).second) items.push_back(it);
        }
        const size_t m = items.size();
        std::vector<size_t> waiting(m, 0);
        std::vector<std::vector<size_t>> after(m);
        for (size_t i = 0; i < n_; ++i) {
            const size_t to = item(r, i, level);
            if (to == NONE) continue;
            for (size_t in : inputs_[i]) {
                const size_t from = item(r, in, level);
                if (from == NONE || from == to || back_edge(in, i)) continue;
                after[slot[from]].push_back(slot[to]);
                ++waiting[slot[to]];
            }
        }
        const bool cond = r.is_cond(level);
        std::vector<Place> at(m);
        for (size_t k = 0; k < m; ++k) {
            const size_t it = items[k];
            if (it >= n_) at[k] = Place{cond ? MERGES : BODY, r.anchor[it - n_], r.anchor[it - n_]};
            else at[k] = cond ? Place{ENTERS, it, it} : Place{layer_[it], rank_[it], it};
        }
        using Entry = std::pair<Place, size_t>;
        auto later = [](const Entry& a, const Entry& b) { return a.first > b.first; };
        std::priority_queue<Entry, std::vector<Entry>, decltype(later)> ready(later);
        for (size_t k = 0; k < m; ++k)
            if (!waiting[k]) ready.emplace(at[k], k);
        std::vector<size_t> out;
        while (!ready.empty()) {
            const size_t k = ready.top().second;
            ready.pop();
            out.push_back(items[k]);
            for (size_t next : after[k])
                if (--waiting[next] == 0) ready.emplace(at[next], next);
        }
        return out;
    }

    const std::vector<FlowNode>& nodes_;
    const size_t n_;
    const std::unordered_map<std::string, size_t> index_;
    const FrameMap map_;
    std::vector<size_t> layer_;
    std::vector<bool> loop_merge_;
    std::vector<std::vector<size_t>> inputs_;  // data and control inputs, by node
    std::vector<std::vector<size_t>> data_;    // data inputs, by node
    std::vector<size_t> rank_;                 // each node's rank in its layer
    Regions regions_;
};

}  // namespace

std::vector<size_t> loop_order(const std::vector<FlowNode>& nodes) {
    std::vector<size_t> order(nodes.size());
    for (size_t i = 0; i < nodes.size(); ++i) order[i] = i;
    const Frames frames(nodes);
    const bool loops = std::any_of(nodes.begin(), nodes.end(),
                                   [&](const FlowNode& n) { return n.op == "Merge" && frames.frame_of_merge(n); });
    if (!loops) return order;
    const Layout layout(nodes, frames);
    return layout.laid_out() ? order : layout.order();
}

namespace {

std::string frame_text(const FrameMap& map, size_t f) {
    return f == FrameMap::TOP ? "the top level" : "frame " + map.name(f);
}

// Refuses, in one "[ERROR] " line naming the node, loop nodes whose links put them in frames
// that do not meet as TensorFlow's executor requires: a NextIteration whose input lies
// outside the frame of the Merge it feeds; a Switch on the LoopCond of one frame over data
// of another (where that other frame has no LoopCond of its own, the Enter that brings the
// data in is named: it enters a frame other than its loop's); a Merge of values of two
// frames.
void check_frame_links(const std::vector<FlowNode>& nodes) {
    const size_t n = nodes.size();
    std::unordered_map<std::string, size_t> index;
    for (size_t i = 0; i < n; ++i) index.emplace(nodes[i].name, i);
    const FrameMap map(nodes, index);
    std::vector<std::vector<size_t>> data(n), merges_reading(n);
    for (size_t i = 0; i < n; ++i)
        for (const std::string& input : nodes[i].inputs) {
            auto it = index.find(producer(input));
            if (control(input) || it == index.end()) continue;
            data[i].push_back(it->second);
            if (nodes[i].op == "Merge") merges_reading[it->second].push_back(i);
        }
    std::vector<bool> conditioned(map.count(), false);  // frames with a LoopCond of their own
    for (size_t i = 0; i < n; ++i)
        if (nodes[i].op == "LoopCond") conditioned[map.frame(i)] = true;
    auto refuse = [&](size_t i, const std::string& what) {
        fail("[ERROR] " + nodes[i].name + " " + nodes[i].op + " " + what);
    };
    for (size_t i = 0; i < n; ++i) {
        const std::string& op = nodes[i].op;
        if (op == "NextIteration" && !data[i].empty() && !map.floats(data[i][0])) {
            const size_t in = data[i][0];
            for (size_t merge : merges_reading[i])
                if (map.output_frame(in) != map.frame(merge))
                    refuse(i, "reads " + nodes[in].name + ", which lies outside its loop's " +
                                  frame_text(map, map.frame(merge)) + " (in " + frame_text(map, map.output_frame(in)) +
                                  ")");
        } else if (op == "Switch" && data[i].size() == 2 && nodes[data[i][1]].op == "LoopCond") {
            const size_t value = data[i][0], condition = data[i][1];
            const size_t ours = map.output_frame(value), theirs = map.frame(condition);
            if (theirs == FrameMap::TOP || ours == theirs || map.floats(value)) continue;
            const std::string of = " of " + frame_text(map, theirs);
            if (!conditioned[ours] && nodes[value].op == "Merge")
                for (size_t enter : data[value])
                    if (nodes[enter].op == "Enter" && map.output_frame(enter) == ours)
                        refuse(enter, "enters " + frame_text(map, ours) + ", but the Merge " + nodes[value].name +
                                          " that reads it is switched on the LoopCond " + nodes[condition].name + of);
            refuse(i, "switches on the LoopCond " + nodes[condition].name + of + ", but its data " +
                          nodes[value].name + " lies in " + frame_text(map, ours));
        } else if (op == "Merge") {
            std::optional<size_t> first;
            for (size_t in : data[i]) {
                if (nodes[in].op == "NextIteration" || map.floats(in)) continue;
                if (!first) first = in;
                else if (map.output_frame(in) != map.output_frame(*first))
                    refuse(i, "reads " + nodes[*first].name + " of " + frame_text(map, map.output_frame(*first)) +
                                  " and " + nodes[in].name + " of " + frame_text(map, map.output_frame(in)) +
                                  ": a Merge joins values of one frame");
            }
        }
    }
    // every Enter of a frame that brings a value of the graph's (no constant's) comes from
    // one frame, the frame's parent
    for (size_t f = 1; f < map.count(); ++f) {
        std::optional<size_t> first;
        for (size_t enter : map.enters(f)) {
            if (map.floats(enter)) continue;
            if (!first) first = enter;
            else if (map.frame(enter) != map.frame(*first)) {
                const size_t outer = map.parent(f) == map.frame(enter) ? *first : enter;
                const size_t inner = outer == enter ? *first : enter;
                refuse(outer, "enters frame " + map.name(f) + " from " + frame_text(map, map.frame(outer)) + ", but " +
                                  nodes[inner].name + " enters it from " + frame_text(map, map.frame(inner)) +
                                  ": a frame has one parent");
            }
        }
    }

}

}  // namespace

void check_outputs(const std::vector<FlowNode>& nodes, const std::vector<std::string>& outputs) {
    std::unordered_map<std::string, size_t> index;
    for (size_t i = 0; i < nodes.size(); ++i) index.emplace(nodes[i].name, i);
    std::optional<FrameMap> map;
    for (const std::string& output : outputs) {
        auto it = index.find(producer(output));
        if (it == index.end()) continue;
        if (!map) map.emplace(nodes, index);
        const size_t i = it->second, f = map->output_frame(i);
        if (f == FrameMap::TOP || map->floats(i)) continue;
        fail("[ERROR] " + nodes[i].name + " " + nodes[i].op + " lies inside the loop frame " + map->name(f) +
             ": a model output is read outside every loop, behind the loop's Exit");
    }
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
    check_frame_links(nodes);
    return exits;
}

}  // namespace npu::firstgen
