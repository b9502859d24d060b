// Dilated convolutions written with space-to-batch become one dilated convolution.
#include <unordered_map>
#include <unordered_set>

#include "common/errors.hpp"
#include "window_rewrites.hpp"

namespace npu::graphdef_rewrite {
namespace {

bool all_ones(const std::vector<int64_t>& values) {
    for (int64_t v : values)
        if (v != 1) return false;
    return true;
}

// The graph's nodes by name and how many inputs (data or control) name each.
class Readers {
public:
    explicit Readers(const Graph& graph) : nodes_(by_name(graph)) {
        for (const Node& n : graph)
            for (size_t k = 0; k < n.inputs.size(); ++k) ++reads_[std::string(input_node(n.inputs, k))];
    }

    // The node whose first output the data input `k` of `in` reads, if it is in the graph.
    const Node* source(const NodeInputs& in, size_t k) const {
        if (is_control_input(in, k) || !reads_first_output(in, k)) return nullptr;
        auto it = nodes_.find(input_node(in, k));
        return it == nodes_.end() ? nullptr : it->second;
    }
    int reads(const Node& n) const {
        auto it = reads_.find(n.name);
        return it == reads_.end() ? 0 : it->second;
    }
    // The integers of the constant input `k` of `in` reads; none for anything else.
    std::vector<int64_t> ints_at(const NodeInputs& in, size_t k) const {
        const Node* c = source(in, k);
        if (!c || c->op != "Const" || !c->value) return {};
        const Tensor& t = *c->value;
        if ((t.dtype != DT_INT32 && t.dtype != DT_INT64) || static_cast<int64_t>(t.ints.size()) != t.count()) return {};
        return t.ints;
    }

private:
    NodeIndex nodes_;
    std::unordered_map<std::string, int> reads_;
};

// One chain that changes.
struct Rewrite {
    const Node* scatter;
    const Node* conv;
    DilatedConv dilated;
};

// The chain that ends in BatchToSpaceND `gather`, when its convolution and SpaceToBatchND
// feed nothing else and dilated_convolution finds its one convolution.
std::optional<Rewrite> chain_ending_at(const Readers& g, const Node& gather) {
    if (gather.inputs.size() < 3) return std::nullopt;
    const Node* conv = g.source(gather.inputs, 0);
    if (!conv || (conv->op != "Conv2D" && conv->op != "DepthwiseConv2dNative") || g.reads(*conv) != 1 ||
        conv->inputs.size() < 2)
        return std::nullopt;
    const Node* scatter = g.source(conv->inputs, 0);
    if (!scatter || scatter->op != "SpaceToBatchND" || g.reads(*scatter) != 1 || scatter->inputs.size() < 3)
        return std::nullopt;
    SpaceToBatchConv chain;
    chain.data_format = conv->text_attr("data_format");
    chain.padding = conv->text_attr("padding");
    if (auto it = conv->attrs.find("strides"); it != conv->attrs.end()) chain.strides = it->second.list;
    if (auto it = conv->attrs.find("dilations"); it != conv->attrs.end()) chain.dilations = it->second.list;
    chain.space.scatter_block = g.ints_at(scatter->inputs, 1);
    chain.space.paddings = g.ints_at(scatter->inputs, 2);
    chain.space.gather_block = g.ints_at(gather.inputs, 1);
    chain.space.crops = g.ints_at(gather.inputs, 2);
    if (const Node* filter = g.source(conv->inputs, 1); filter && filter->op == "Const" && filter->value &&
                                                        filter->value->shape.size() == 4)
        chain.space.kernel = {filter->value->shape[0], filter->value->shape[1]};
    std::optional<DilatedConv> dilated = dilated_convolution(chain);
    if (!dilated) return std::nullopt;
    return Rewrite{scatter, conv, std::move(*dilated)};
}

// The chain's convolution with its dilations, in the BatchToSpaceND's place.
Node dilated_node(const Rewrite& r, const Node& gather) {
    Node n = *r.conv;
    n.name = gather.name;
    n.inputs.set(0, r.scatter->inputs[0]);
    // Control inputs of the chain's nodes hold on the one convolution.
    for (const Node* part : {r.scatter, &gather})
        for (size_t k = 0; k < part->inputs.size(); ++k)
            if (is_control_input(part->inputs, k)) n.inputs.push_back(part->inputs[k]);
    n.attrs["dilations"] = Attr::ints(r.dilated.dilations);
    n.attrs["padding"] = Attr::text(r.dilated.padding);
    n.changed.insert({"dilations", "padding"});
    // A recorded output shape is the chain's output's, not the batched convolution's.
    n.attrs_from["_output_shapes"] = gather.source;
    return n;
}

}  // namespace

std::optional<DilatedConv> dilated_convolution(const SpaceToBatchConv& chain) {
    if (!chain.data_format.empty() && chain.data_format != "NHWC") return std::nullopt;
    if (chain.padding != "VALID" || chain.strides.size() != 4 || !all_ones(chain.strides)) return std::nullopt;
    if (!chain.dilations.empty() && (chain.dilations.size() != 4 || !all_ones(chain.dilations))) return std::nullopt;
    const char* padding = space_to_batch_padding(chain.space);
    if (!padding) return std::nullopt;
    return DilatedConv{{1, chain.space.scatter_block[0], chain.space.scatter_block[1], 1}, padding};
}

void refuse_dilated_depthwise(const Graph& graph) {
    if (!has_op(graph, {"BatchToSpaceND"})) return;
    const Readers g(graph);
    for (const Node& n : graph) {
        if (n.op != "BatchToSpaceND") continue;
        const std::optional<Rewrite> r = chain_ending_at(g, n);
        if (r && r->conv->op == "DepthwiseConv2dNative" && !all_ones(r->dilated.dilations))
            fail("[ERROR] " + r->conv->name + " DepthwiseConv2d dilation is not supported");
    }
}

Graph dilate_space_to_batch(Graph graph) {
    if (!has_op(graph, {"BatchToSpaceND"})) return graph;
    const Readers g(graph);
    std::unordered_map<const Node*, Rewrite> by_gather;
    std::unordered_set<const Node*> dropped;
    for (const Node& n : graph) {
        if (n.op != "BatchToSpaceND") continue;
        if (std::optional<Rewrite> r = chain_ending_at(g, n)) {
            dropped.insert({r->scatter, r->conv});
            by_gather.emplace(&n, std::move(*r));
        }
    }
    if (by_gather.empty()) return graph;

    // The block, paddings and crops constants go with their chain when nothing else reads them.
    std::unordered_map<const Node*, int> dropped_reads;
    for (const auto& [gather, r] : by_gather)
        for (const Node* part : {r.scatter, gather})
            for (size_t i = 1; i < 3; ++i)
                if (const Node* c = g.source(part->inputs, i)) ++dropped_reads[c];
    for (const auto& [c, reads] : dropped_reads)
        if (c->op == "Const" && g.reads(*c) == reads) dropped.insert(c);

    Graph out;
    out.reserve(graph.size());
    for (Node& n : graph) {
        if (dropped.count(&n)) continue;
        auto found = by_gather.find(&n);
        out.push_back(found == by_gather.end() ? std::move(n) : dilated_node(found->second, n));
    }
    return out;
}

}  // namespace npu::graphdef_rewrite
