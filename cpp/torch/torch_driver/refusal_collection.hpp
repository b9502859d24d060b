// The refusal collection of a PyTorch compile: what the walk over the graph's nodes refuses
// (nodes of refused kinds, nodes whose record or converter refused them) is collected, and
// the values that then go without a record, so that the walk goes on past a refusal and the
// user meets every refusal of the model at once, in graph order. Plain C++: a node refused
// for itself is known here by its position and an id the host gives it; its lines come
// from the host when the refusals are listed.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "model_checks.hpp"

namespace npu::torch_driver {

// A node refused for itself: its position among the graph's nodes and the host's id of it.
struct RefusedNode {
    size_t at = 0;
    size_t id = 0;
};

// The lines of the refused node of id `id`: its refusal and the lines that place it.
using RefusalLinesOf = std::function<std::vector<std::string>(size_t id)>;

// How a compile with refusals ends: the lines printed first, then either the exit line (a
// refused kind ends it as the kind check would) or the refusal of the node `raised`, which
// is raised at its node.
struct RefusalEnding {
    std::vector<std::string> printed;
    std::optional<std::string> exit_line;
    std::optional<size_t> raised;
};

class RefusalCollection {
public:
    // A node of a refused kind (`why`) at position `at`, named by `place`.
    void note_kind(NodePlace place, KindRefusal why, size_t at);
    // A node refused for itself, at position `at`; `id` names it to the host.
    void note_node(size_t at, size_t id);
    bool has_nodes() const { return !nodes_.empty(); }

    // The values `outputs` have no record: every reader of one goes without one too.
    void unrecord(const std::vector<std::string>& outputs);
    bool any_unrecorded() const { return !unrecorded_.empty(); }
    bool reads_unrecorded(const std::vector<std::string>& inputs) const;
    bool unrecorded(const std::vector<std::string>& outputs) const;

    // The nodes refused for themselves in graph order (those met first first at one place).
    std::vector<RefusedNode> nodes_in_order() const;
    // Every refusal in graph order as the lines that name them: the refused kinds (the
    // factory's message first when one is unsupported) and each refused node's lines where
    // its node stands.
    std::vector<std::string> lines(const RefusalLinesOf& lines_of) const;
    // The end of a compile with refusals, in graph order. With a refused kind (`kinds_refused`),
    // every line but the last printed, the last the exit line; else each refused node but
    // the last printed with its lines, the last raised. At least one refusal is collected.
    RefusalEnding ending(bool kinds_refused, const RefusalLinesOf& lines_of) const;

private:
    std::vector<NodePlace> kind_nodes_;
    std::vector<KindRefusal> kind_whys_;
    std::vector<size_t> kind_at_;
    std::vector<RefusedNode> nodes_;
    std::set<std::string> unrecorded_;
};

}  // namespace npu::torch_driver
