/*
 * Gathers refusals as they are reported and puts them in order of node position only when they are
 * read out. Refused kinds and nodes refused for themselves are stored apart and merged in lines();
 * ending() builds on that merge when a kind was refused, else on the node list alone. The set of
 * unrecorded value names is independent of both and takes no part in the ending.
 */
#include "refusal_collection.hpp"

#include <algorithm>
#include <utility>

#include "common/errors.hpp"

namespace npu::torch_driver {

// The three vectors are parallel: entry i of each describes one node, and lines() passes i on as
// the refusal's index, so they must grow together.
void RefusalCollection::note_kind(NodePlace place, KindRefusal why, size_t at) {
    kind_nodes_.push_back(std::move(place));
    kind_whys_.push_back(why);
    kind_at_.push_back(at);
}

void RefusalCollection::note_node(size_t at, size_t id) { nodes_.push_back({at, id}); }

void RefusalCollection::unrecord(const std::vector<std::string>& outputs) {
    unrecorded_.insert(outputs.begin(), outputs.end());
}

bool RefusalCollection::reads_unrecorded(const std::vector<std::string>& inputs) const {
    if (unrecorded_.empty()) return false;
    for (const std::string& name : inputs)
        if (unrecorded_.count(name)) return true;
    return false;
}

bool RefusalCollection::unrecorded(const std::vector<std::string>& outputs) const {
    for (const std::string& name : outputs)
        if (unrecorded_.count(name)) return true;
    return false;
}

std::vector<RefusedNode> RefusalCollection::nodes_in_order() const {
    std::vector<RefusedNode> all = nodes_;
    std::stable_sort(all.begin(), all.end(), [](const RefusedNode& a, const RefusedNode& b) { return a.at < b.at; });
    return all;
}

std::vector<std::string> RefusalCollection::lines(const RefusalLinesOf& lines_of) const {
    std::vector<std::pair<size_t, ModelRefusal>> in_order;
    // Kinds are queued before nodes, so the stable sort puts a kind first where both stand at one
    // position.
    for (size_t i = 0; i < kind_at_.size(); ++i) in_order.push_back({kind_at_[i], {i, {}}});
    for (const RefusedNode& r : nodes_in_order()) in_order.push_back({r.at, {std::nullopt, lines_of(r.id)}});
    std::stable_sort(in_order.begin(), in_order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<ModelRefusal> refusals;
    for (auto& entry : in_order) refusals.push_back(std::move(entry.second));
    return model_refusal_lines(kind_nodes_, kind_whys_, refusals);
}

RefusalEnding RefusalCollection::ending(bool kinds_refused, const RefusalLinesOf& lines_of) const {
    RefusalEnding end;
    if (kinds_refused) {
        end.printed = lines(lines_of);
        if (end.printed.empty()) fail("[BUG] a refused node kind was not collected");
        end.exit_line = end.printed.back();
        end.printed.pop_back();
        return end;
    }
    std::vector<RefusedNode> nodes = nodes_in_order();
    if (nodes.empty()) fail("[BUG] the compile ends on refusals, but none was collected");
    // Nodes noted at 3, 9 and 5 sort to 3, 5, 9: the one at 9 is handed back by id without asking
    // for its lines, and the lines of 3 and 5 are printed.
    end.raised = nodes.back().id;
    nodes.pop_back();
    for (const RefusedNode& r : nodes)
        for (std::string& line : lines_of(r.id)) end.printed.push_back(std::move(line));
    return end;
}

}  // namespace npu::torch_driver
