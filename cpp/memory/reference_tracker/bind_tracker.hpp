// ReferenceTracker: for every operator that aliases another operator's tensor, its
// reference chain (nearest first, ending with the farthest operator). A host view of the
// alias chains of an ir::CompileGraph: the compile's (a driver builds its trackers over the
// graph it holds), or one of its own. The graph answers every query and sets each alias's
// target (what its fields forward through, in C++); `ref_ops` hands the chains to the host
// as a live mapping of live chain views.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>

#include "host/compile_graph_host.hpp"
#include "host/ir_host.hpp"
#include "host/operator_list_host.hpp"
#include "ir/compile_graph.hpp"
#include "bind_reference_interface.hpp"

namespace npu::reference {

// Where a view of one chain finds it: the chain object itself, which a replacement moves
// to another operator along with its holders; an edit keeps its alias's target in step.
struct ChainSlot {
    std::shared_ptr<ir::AliasChain> chain;
    ir::CompileGraph* graph;  // the owner's, alive while the view keeps its owner (which keeps its graph)
    const std::vector<ir::OpRef>* find() const { return &chain->listed(); }
    std::vector<ir::OpRef>& made() { return chain->edit(); }
    void changed() { graph->chain_edited(*chain); }
};
using ReferenceChain = OperatorListView<ChainSlot>;

class Tracker : public ReferenceInterface {
public:
    // A view of `graph` (a CompileGraph), or of a graph of its own when `graph` is None.
    explicit Tracker(py::object graph) : graph_(std::move(graph)) {}

    py::object get_target_op(py::object self, py::object op) override;
    py::object get_target_addr_op(py::object self, py::object op) override;
    void replace_op(py::object self, py::object dst_op, py::object src_op) override;
    ir::CompileGraph& graph() override { return graph_.get(); }
    const py::object& graph_host() const { return graph_.host(); }

    void add_op(py::object op, py::object input_op);
    py::object get_prev_target_op(py::object op);
    py::object get_target_shape_op(py::object op);
    py::list get_ref_ops(py::object op);
    int64_t get_value_mode_ref_num(py::object target_op);

    // ---- the chains as the host's `ref_ops`
    // The view of `op`'s chain (the one host object while the host keeps it); KeyError when none.
    py::object chain_view(py::object self, py::handle op);
    void set_chain(py::handle op, py::handle chain);
    bool has_chain(py::handle op) const;
    py::list keys() const;

private:
    std::shared_ptr<ReferenceChain> view_of(py::object self, const std::shared_ptr<ir::AliasChain>& chain);

    HeldGraph graph_;
    // The views the host holds, by chain; an expired one is made again.
    std::unordered_map<const ir::AliasChain*, std::weak_ptr<ReferenceChain>> views_;
    size_t views_kept_ = 0;  // how many were alive at the last sweep of expired ones
};

// The tracker's `ref_ops`: its chains keyed by operator, in registration order.
struct ReferenceChains {
    py::object tracker;
    Tracker& owner() const { return tracker.cast<Tracker&>(); }
};

void bind_reference_chains(py::module_& m);

}  // namespace npu::reference
