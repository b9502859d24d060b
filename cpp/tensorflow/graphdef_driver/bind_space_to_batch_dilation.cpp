// Host edge of the space-to-batch dilation rewrite: finds the SpaceToBatchND ->
// convolution -> BatchToSpaceND chains of the GraphDef, reads their attributes and
// constants, and writes each chain that space_to_batch_dilation.cpp turns into one
// dilated convolution.
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "bind_graphdef_nodes.hpp"
#include "load_rewrites.hpp"
#include "space_to_batch_dilation.hpp"

namespace npu::graphdef_driver {
namespace {

using namespace nodes;
using space_to_batch_dilation::Chain;
using space_to_batch_dilation::Dilated;

// One chain that changes, by the places of its nodes in the graph.
struct Rewrite {
    size_t scatter, conv, gather;
    Dilated dilated;
};

class GraphNodes {
public:
    explicit GraphNodes(py::handle graph_def) : items(host_items(graph_def.attr("node"))) {
        for (size_t k = 0; k < items.size(); ++k) {
            index.emplace(str_of(items[k].attr("name")), k);
            for (py::handle input : items[k].attr("input")) {
                std::string name = str_of(input);
                if (!name.empty() && name[0] == '^') name.erase(0, 1);
                ++readers[producer_of(name)];
            }
        }
    }

    const std::vector<py::object> items;

    std::string op(size_t k) const { return str_of(items[k].attr("op")); }
    std::string name(size_t k) const { return str_of(items[k].attr("name")); }
    std::vector<std::string> inputs(size_t k) const {
        std::vector<std::string> out;
        for (py::handle input : items[k].attr("input")) out.push_back(str_of(input));
        return out;
    }
    // The node whose first output `input` reads, if it is in the graph.
    std::optional<size_t> source(const std::string& input) const {
        auto found = index.find(producer_of(input));
        if (found == index.end() || !reads_first_output(input, found->first)) return std::nullopt;
        return found->second;
    }
    // How many inputs of the graph's nodes (data or control) name node k.
    int readers_of(size_t k) const {
        auto found = readers.find(name(k));
        return found == readers.end() ? 0 : found->second;
    }
    std::vector<int64_t> ints_at(const std::string& input) const {
        std::optional<size_t> k = source(input);
        return k ? const_ints(items[*k]) : std::vector<int64_t>{};
    }

private:
    std::unordered_map<std::string, size_t> index;
    std::unordered_map<std::string, int> readers;
};

// The chain that ends in BatchToSpaceND node k, when its convolution and SpaceToBatchND
// feed nothing else; the rewrite when space_to_batch_dilation.cpp finds one.
std::optional<Rewrite> chain_ending_at(const GraphNodes& g, size_t gather) {
    const std::vector<std::string> gather_in = g.inputs(gather);
    if (gather_in.size() < 3) return std::nullopt;
    const std::optional<size_t> conv = g.source(gather_in[0]);
    if (!conv || (g.op(*conv) != "Conv2D" && g.op(*conv) != "DepthwiseConv2dNative") || g.readers_of(*conv) != 1)
        return std::nullopt;
    const std::vector<std::string> conv_in = g.inputs(*conv);
    if (conv_in.size() < 2) return std::nullopt;
    const std::optional<size_t> scatter = g.source(conv_in[0]);
    if (!scatter || g.op(*scatter) != "SpaceToBatchND" || g.readers_of(*scatter) != 1) return std::nullopt;
    const std::vector<std::string> scatter_in = g.inputs(*scatter);
    if (scatter_in.size() < 3) return std::nullopt;

    py::handle node = g.items[*conv];
    Chain chain;
    chain.data_format = attr_bytes(node, "data_format");
    chain.padding = attr_bytes(node, "padding");
    chain.strides = attr_ints(node, "strides");
    chain.dilations = attr_ints(node, "dilations");
    chain.space.scatter_block = g.ints_at(scatter_in[1]);
    chain.space.paddings = g.ints_at(scatter_in[2]);
    chain.space.gather_block = g.ints_at(gather_in[1]);
    chain.space.crops = g.ints_at(gather_in[2]);
    if (std::optional<size_t> filter = g.source(conv_in[1])) {
        const std::vector<int64_t> shape = const_shape(g.items[*filter]);
        if (shape.size() == 4) chain.space.kernel = {shape[0], shape[1]};
    }
    std::optional<Dilated> dilated = space_to_batch_dilation::dilated_convolution(chain);
    if (!dilated) return std::nullopt;
    return Rewrite{*scatter, *conv, gather, std::move(*dilated)};
}

void set_ints(py::handle node, const char* key, const std::vector<int64_t>& values) {
    py::object list = node.attr("attr")[py::str(key)].attr("list");
    list.attr("ClearField")("i");
    list.attr("i").attr("extend")(to_list(values));
}

}  // namespace

py::object dilate_space_to_batch(py::object graph_def) {
    const GraphNodes g(graph_def);
    std::unordered_map<size_t, Rewrite> by_gather;
    std::unordered_set<size_t> dropped;
    for (size_t k = 0; k < g.items.size(); ++k) {
        if (g.op(k) != "BatchToSpaceND") continue;
        if (std::optional<Rewrite> r = chain_ending_at(g, k)) {
            dropped.insert(r->scatter);
            dropped.insert(r->conv);
            by_gather.emplace(k, std::move(*r));
        }
    }
    if (by_gather.empty()) return graph_def;

    // The block, paddings and crops constants go with their chain when nothing else reads them.
    std::unordered_map<size_t, int> dropped_reads;
    for (const auto& [gather, r] : by_gather)
        for (size_t k : {r.scatter, gather}) {
            const std::vector<std::string> in = g.inputs(k);
            for (size_t i = 1; i < 3; ++i)
                if (std::optional<size_t> c = g.source(in[i])) ++dropped_reads[*c];
        }
    for (const auto& [k, reads] : dropped_reads)
        if (g.op(k) == "Const" && g.readers_of(k) == reads) dropped.insert(k);

    // A new graph in the old order; each chain's convolution takes the BatchToSpaceND's
    // place and name, so its readers and a configured output still find it.
    py::object out = empty_like(graph_def);
    for (size_t k = 0; k < g.items.size(); ++k) {
        if (dropped.count(k)) continue;
        py::object node = out.attr("node").attr("add")();
        auto found = by_gather.find(k);
        if (found == by_gather.end()) {
            node.attr("CopyFrom")(g.items[k]);
            continue;
        }
        const Rewrite& r = found->second;
        node.attr("CopyFrom")(g.items[r.conv]);
        node.attr("name") = g.name(k);
        py::object inputs = node.attr("input");
        inputs[py::int_(0)] = py::str(g.inputs(r.scatter)[0]);
        // Control inputs of the chain's nodes hold on the one convolution.
        for (size_t part : {r.scatter, k})
            for (const std::string& input : g.inputs(part))
                if (!input.empty() && input[0] == '^') inputs.attr("append")(input);
        set_ints(node, "dilations", r.dilated.dilations);
        node.attr("attr")[py::str("padding")].attr("s") = py::bytes(r.dilated.padding);
        // A recorded output shape is the chain's output's, not the batched convolution's.
        py::object shapes = node_attr(g.items[k], "_output_shapes");
        if (shapes.is_none())
            node.attr("attr").attr("pop")("_output_shapes", py::none());
        else
            node.attr("attr")[py::str("_output_shapes")].attr("CopyFrom")(shapes);
    }
    return out;
}

}  // namespace npu::graphdef_driver
