/*
 * Turns a graph's node records into one shared, read-only analysis of its loops: flow nodes first,
 * then the Exits' frames and a working order, both computed from those flow nodes. checked_frames
 * throws on malformed links, while builder_frames reuses that result or builds a more lenient one.
 * Both skip the work when has_loop_nodes finds nothing, and keep the nodes in their given order.
 */
#include "frame_analysis.hpp"

#include "branch_values.hpp"
#include "common/errors.hpp"
#include "ir/node_attr_view.hpp"
#include "working_order.hpp"

namespace npu::firstgen {
namespace {

// Merge and Switch count even without an Enter, so a graph whose only such nodes form a
// conditional still gets the full analysis.
bool is_loop_type(const std::string& op) {
    static const char* const kinds[] = {"Enter", "Exit", "Merge", "Switch", "NextIteration", "LoopCond"};
    for (const char* kind : kinds)
        if (op == kind) return true;
    return false;
}

// An Enter's `frame_name` attribute, empty where it has none.
std::string frame_name_of(const graphdef::NodeRecord& node) {
    const graphdef::AttrMapView attrs = graphdef::AttrMapView::of_node(node.bytes);
    return attrs.has("frame_name") ? std::string(attrs.value("frame_name").text(graphdef::ATTR_S)) : std::string{};
}

// The nodes in their own order: a graph without loops has no exits to bind.
std::shared_ptr<FrameAnalysis> in_given_order(size_t count) {
    auto out = std::make_shared<FrameAnalysis>();
    out->nodes = count;
    out->order.resize(count);
    for (size_t k = 0; k < count; ++k) out->order[k] = k;
    return out;
}

}  // namespace

bool has_loop_nodes(const std::vector<graphdef::NodeRecord>& nodes) {
    for (const graphdef::NodeRecord& node : nodes)
        if (is_loop_type(node.op)) return true;
    return false;
}

std::vector<FlowNode> flow_nodes(const std::vector<graphdef::NodeRecord>& nodes) {
    std::vector<FlowNode> out;
    out.reserve(nodes.size());
    for (const graphdef::NodeRecord& node : nodes) {
        FlowNode n{node.name, node.op, node.inputs, {}};
        if (n.op == "Enter") n.frame_name = frame_name_of(node);
        out.push_back(std::move(n));
    }
    return out;
}

std::shared_ptr<const FrameAnalysis> checked_frames(const std::vector<graphdef::NodeRecord>& nodes,
                                                    const std::vector<std::string>* outputs) {
    if (!has_loop_nodes(nodes)) return in_given_order(nodes.size());
    auto out = std::make_shared<FrameAnalysis>();
    out->nodes = nodes.size();
    out->flow = flow_nodes(nodes);
    out->exit_frames = loop_frames(out->flow);
    if (outputs) check_outputs(out->flow, *outputs);
    out->order = loop_order(out->flow);
    // Comes after loop_frames, so the branch check sees only links that have passed; it takes
    // region_order, not the working order stored above.
    if (outputs) check_branch_values(out->flow, region_order(out->flow), *outputs);
    return out;
}

std::shared_ptr<const FrameAnalysis> builder_frames(const std::vector<graphdef::NodeRecord>& nodes,
                                                    std::shared_ptr<const FrameAnalysis> checked) {
    if (checked) {
        // The order holds indices into the node list, so an analysis of 5 nodes would leave the
        // sixth of 6 without a place. Only the counts are compared: the caller must pass the same
        // list.
        if (checked->nodes != nodes.size())
            fail("[BUG] the loop frames were analysed on " + std::to_string(checked->nodes) +
                 " nodes, the graph builder takes " + std::to_string(nodes.size()));
        return checked;
    }
    if (!has_loop_nodes(nodes)) return in_given_order(nodes.size());
    auto out = std::make_shared<FrameAnalysis>();
    out->nodes = nodes.size();
    out->flow = flow_nodes(nodes);
    // Unlike loop_frames, this leaves out an Exit whose links resolve to no frame instead of
    // throwing.
    out->exit_frames = exit_frames(out->flow);
    out->order = loop_order(out->flow);
    return out;
}

}  // namespace npu::firstgen
