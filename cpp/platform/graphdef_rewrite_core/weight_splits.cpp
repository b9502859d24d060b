// Weight-cache splits: a float convolution or matrix multiply whose constant weights
// exceed the weight cache becomes parts whose weights fit, joined by a ConcatV2 on the
// output's last axis that takes the node's name, so its readers (a bias add, a ReLU)
// read the joined result unchanged.
//
// The cut runs along the weight axis that holds the output channels:
// - Conv2D [kh, kw, in, out]: the output channels;
// - MatMul [K, M]: the columns, or the rows of [M, K] under transpose_b (transpose_a
//   moves only the data's axes); the parts of a transposed one hold their weights as
//   [K, m] and multiply plainly, so the parts need no transposed weights;
// - depthwise [kh, kw, C, M]: the input channels; output channel c * M + m belongs to
//   input channel c, so a group of input channels gives a run of output channels, and
//   each part reads its channels of the input through a Slice.
#include "rewrite_graph.hpp"

#include "common/shape_math.hpp"

namespace npu::graphdef_rewrite {
namespace {

int64_t split_axis(const Node& node, size_t weight_rank) {
    if (node.op == "MatMul") return node.flag_attr("transpose_b") ? 0 : 1;
    return static_cast<int64_t>(weight_rank) - (node.op == "DepthwiseConv2dNative" ? 2 : 1);
}

// A row-major matrix transposed.
Tensor transposed(const Tensor& t) {
    Tensor out = t;
    const int64_t rows = t.shape[0], cols = t.shape[1];
    out.shape = {cols, rows};
    out.floats = transposed_values(t.floats, rows, cols);
    return out;
}

// Entries [start, start + count) of `axis` of a row-major tensor.
Tensor take(const Tensor& t, int64_t axis, int64_t start, int64_t count) {
    int64_t outer = 1, inner = 1;
    for (int64_t d = 0; d < axis; ++d) outer *= t.shape[d];
    for (size_t d = axis + 1; d < t.shape.size(); ++d) inner *= t.shape[d];
    const int64_t extent = t.shape[axis];
    Tensor part;
    part.dtype = t.dtype;
    part.shape = t.shape;
    part.shape[axis] = count;
    part.has_values = true;
    std::vector<float> values;
    values.reserve(static_cast<size_t>(outer * count * inner));
    for (int64_t o = 0; o < outer; ++o) {
        auto first = t.floats.begin() + (o * extent + start) * inner;
        values.insert(values.end(), first, first + count * inner);
    }
    part.floats = std::move(values);
    return part;
}

bool splittable(const Node& node, const Node& weight, const std::set<std::string>& op_types) {
    const Tensor& w = *weight.value;
    return op_types.count(node.op) && node.type_attr("T") == DT_FLOAT && node.channels_last() &&
           w.dtype == DT_FLOAT && w.has_values && w.shape.size() >= 2 &&
           (node.op == "MatMul" || w.shape.size() == 4) &&
           static_cast<int64_t>(w.floats.size()) == w.count();
}

// The channels each part of a weight of `channels` channels and `bytes` bytes holds when the
// cache of `max_cache_size` bytes cuts it; 0 where it is not cut (it fits, a channel does not,
// or there is no cache).
int64_t part_channels(int64_t channels, int64_t bytes, int64_t max_cache_size) {
    const int64_t per_channel = channels > 0 ? bytes / channels : 0;
    if (max_cache_size <= 0 || bytes <= max_cache_size || per_channel == 0 || per_channel > max_cache_size) return 0;
    return max_cache_size / per_channel;
}

int64_t weight_bytes(const Tensor& w) { return checked_mul(w.count(), WEIGHT_ELEMENT_BYTES); }

}  // namespace

int64_t widest_weight_part(const Node& node, const Node& weight, int64_t max_cache_size) {
    const Tensor& w = *weight.value;
    const int64_t channels = w.shape.at(static_cast<size_t>(split_axis(node, w.shape.size())));
    if (max_cache_size <= 0 || !splittable(node, weight, {node.op})) return channels;
    const int64_t step = part_channels(channels, weight_bytes(w), max_cache_size);
    return step > 0 ? std::min(step, channels) : channels;
}

Graph split_weights(Graph graph, const std::set<std::string>& op_types, int64_t max_cache_size,
                    const std::vector<std::string>& outputs) {
    const std::set<std::string> named(outputs.begin(), outputs.end());
    if (max_cache_size <= 0) return graph;
    Names names(graph);
    std::map<std::string, std::vector<Node>> replaced;
    std::set<std::string> maybe_dead;
    for (const WeightUse& use : weight_uses(graph)) {
        const Node& node = *use.node;
        if (!splittable(node, *use.weight, op_types)) continue;
        const Tensor& w = *use.weight->value;
        const int64_t axis = split_axis(node, w.shape.size());
        const int64_t channels = w.shape[axis];
        const int64_t step = part_channels(channels, weight_bytes(w), max_cache_size);
        if (step == 0) continue;
        std::vector<Node> parts;
        std::vector<std::string> joined;
        for (int64_t start = 0; start < channels; start += step) {
            const int64_t count = std::min(step, channels - start);
            const std::string at = "_" + std::to_string(start);
            const bool untranspose = node.op == "MatMul" && node.flag_attr("transpose_b");
            Tensor t = untranspose ? transposed(take(w, axis, start, count)) : take(w, axis, start, count);
            Node filt = float_const(names.fresh(node.name + "/filter" + at), t.shape, std::move(t.floats),
                                    use.weight->device);
            Node part = node;  // a copy of the node: its attributes stay
            part.name = names.fresh(node.name + "/part" + at);
            part.inputs.set(1, filt.name);
            if (untranspose) {
                part.attrs["transpose_b"] = Attr::flag(false);
                part.changed.insert("transpose_b");
            }
            if (node.op == "DepthwiseConv2dNative") {
                Node begin = int_const(names.fresh(node.name + "/begin" + at), {0, 0, 0, start}, node.device);
                Node size = int_const(names.fresh(node.name + "/size" + at), {-1, -1, -1, count}, node.device);
                Node data = float_node(names.fresh(node.name + "/input" + at), "Slice",
                                       {node.inputs[0], begin.name, size.name}, node.device);
                data.attrs["Index"] = Attr::type(DT_INT32);
                part.inputs.set(0, data.name);
                parts.push_back(std::move(begin));
                parts.push_back(std::move(size));
                parts.push_back(std::move(data));
            }
            joined.push_back(part.name);
            parts.push_back(std::move(filt));
            parts.push_back(std::move(part));
        }
        w.floats.release();
        Node axis_node = int_const(names.fresh(node.name + "/axis"), {node.op == "MatMul" ? 1 : 3}, node.device);
        axis_node.value->shape.clear();  // a scalar
        joined.push_back(axis_node.name);
        Node concat = float_node(node.name, "ConcatV2", joined, node.device);
        concat.attrs["N"] = Attr::integer(static_cast<int64_t>(joined.size()) - 1);
        concat.attrs["Tidx"] = Attr::type(DT_INT32);
        parts.push_back(std::move(axis_node));
        parts.push_back(std::move(concat));
        replaced[node.name] = std::move(parts);
        if (!named.count(use.weight->name)) maybe_dead.insert(use.weight->name);
    }
    if (replaced.empty()) return graph;
    return splice(std::move(graph), replaced, maybe_dead);
}

}  // namespace npu::graphdef_rewrite
