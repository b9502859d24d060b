#include "working_order.hpp"

#include <algorithm>
#include <optional>
#include <queue>
#include <tuple>

#include "cond_branches.hpp"
#include "frame_links.hpp"

namespace npu::firstgen {
namespace {

using frame_links::FrameMap;
using frame_links::Frames;
using frame_links::NONE;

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
            for (const std::optional<InputRef>& ref : nodes[i].inputs.refs()) {
                auto it = ref ? index_.find(ref->node) : index_.end();
                if (it == index_.end() || it->second == i) continue;
                inputs_[i].push_back(it->second);
                if (!ref->control) data_[i].push_back(it->second);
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
        const CondBranches found = cond_branches(types, data_, inputs_, loop_merge_, walk_order);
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

std::vector<size_t> region_order(const std::vector<FlowNode>& nodes) {
    const Frames frames(nodes);
    return Layout(nodes, frames).order();
}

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

}  // namespace npu::firstgen
