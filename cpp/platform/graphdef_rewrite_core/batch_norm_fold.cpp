// The batch-norm fold: an inference batch norm (channels last) whose data is the only
// use of a float Conv2D or depthwise convolution with a constant filter folds into the
// filter and a bias add. The filter's output channels are scaled by
// scale / sqrt(variance + epsilon); the bias add, which takes the batch norm's name so
// its readers keep their input, adds offset - mean * that factor. The new constants go
// just before the convolution, so producers stay before their readers; constants that
// only the folded nodes read leave the graph.
#include "rewrite_graph.hpp"

#include <cmath>

namespace npu::graphdef_rewrite {
namespace {

bool ends_with(const std::string& s, const char* tail) {
    const std::string t(tail);
    return s.size() >= t.size() && s.compare(s.size() - t.size(), t.size(), t) == 0;
}

// Tensor name ("node" or "node:k", control inputs "^node") -> the nodes reading it.
std::map<std::string, std::vector<std::string>> consumers(const Graph& graph) {
    std::map<std::string, std::vector<std::string>> readers;
    for (const Node& n : graph)
        for (std::string input : n.inputs) {
            if (!input.empty() && input[0] != '^' && ends_with(input, ":0")) input.resize(input.size() - 2);
            readers[input].push_back(n.name);
        }
    return readers;
}

bool is_batch_norm(const Node& n) {
    return n.op == "FusedBatchNorm" || n.op == "FusedBatchNormV2" || n.op == "FusedBatchNormV3";
}

bool float_values(const Node* n) {
    return n && n->op == "Const" && n->value && n->value->dtype == DT_FLOAT && n->value->has_values &&
           static_cast<int64_t>(n->value->floats.size()) == n->value->count();
}

struct Foldable {
    const Node* producer;
    const Node* weight;
    std::vector<const Node*> params;  // scale, offset, mean, variance
    int64_t channels;
};

// The parts of a batch norm that can fold, or none: training mode, channels first, a
// statistic read by another node, a non-constant parameter, a producer read elsewhere.
std::optional<Foldable> foldable(const Node& bn, const std::unordered_map<std::string, const Node*>& nodes,
                                 const std::map<std::string, std::vector<std::string>>& readers) {
    auto read = [&](const std::string& name) {
        auto it = readers.find(name);
        return it == readers.end() ? std::vector<std::string>() : it->second;
    };
    auto find = [&](const std::string& input) -> const Node* {
        auto it = nodes.find(node_of_input(input));
        return it == nodes.end() ? nullptr : it->second;
    };
    if (bn.flag_attr("is_training") || !bn.channels_last() || bn.inputs.size() < 5) return std::nullopt;
    for (int k = 1; k <= 5; ++k)
        if (!read(bn.name + ":" + std::to_string(k)).empty()) return std::nullopt;
    const std::string& data = bn.inputs[0];
    if (data.empty() || data[0] == '^' || (data.find(':') != std::string::npos && !ends_with(data, ":0")))
        return std::nullopt;
    const Node* producer = find(data);
    if (!producer || (producer->op != "Conv2D" && producer->op != "DepthwiseConv2dNative") ||
        producer->inputs.size() < 2 || !producer->channels_last() || producer->type_attr("T") != DT_FLOAT)
        return std::nullopt;
    const std::vector<std::string> producer_readers = read(producer->name);
    if (producer_readers.empty() || !read("^" + producer->name).empty()) return std::nullopt;
    for (const std::string& r : producer_readers)
        if (r != bn.name) return std::nullopt;
    Foldable f{producer, find(producer->inputs[1]), {}, 0};
    if (!float_values(f.weight) || f.weight->value->shape.size() != 4) return std::nullopt;
    for (int k = 1; k < 5; ++k) {
        f.params.push_back(find(bn.inputs[k]));
        if (!float_values(f.params.back())) return std::nullopt;
    }
    const std::vector<int64_t>& w = f.weight->value->shape;
    f.channels = w[3] * (producer->op == "Conv2D" ? 1 : w[2]);
    for (const Node* p : f.params)
        if (p->value->count() != f.channels) return std::nullopt;
    return f;
}

}  // namespace

Graph fold_batch_norms(const Graph& graph, const std::set<std::string>& exclude) {
    const auto nodes = by_name(graph);
    const auto readers = consumers(graph);
    Names names(graph);
    std::map<std::string, std::string> new_filter;            // convolution -> its folded filter
    std::map<std::string, std::vector<Node>> placed_before;   // node -> new constants placed before it
    std::map<std::string, Node> bias_adds;                    // batch norm -> its bias add
    std::set<std::string> maybe_dead;
    for (const Node& bn : graph) {
        if (!is_batch_norm(bn) || exclude.count(bn.name)) continue;
        const std::optional<Foldable> f = foldable(bn, nodes, readers);
        if (!f) continue;
        const double epsilon = bn.has("epsilon") ? bn.attrs.at("epsilon").f : 1e-4;
        const auto& scale = f->params[0]->value->floats;
        const auto& offset = f->params[1]->value->floats;
        const auto& mean = f->params[2]->value->floats;
        const auto& variance = f->params[3]->value->floats;
        std::vector<double> factor(static_cast<size_t>(f->channels));
        std::vector<float> bias(factor.size());
        for (size_t c = 0; c < factor.size(); ++c) {
            factor[c] = scale[c] / std::sqrt(static_cast<double>(variance[c]) + epsilon);
            bias[c] = static_cast<float>(offset[c] - mean[c] * factor[c]);
        }
        const Tensor& w = *f->weight->value;
        std::vector<float> filt(w.floats.size());
        for (size_t i = 0; i < filt.size(); ++i)  // the output channel is the trailing index
            filt[i] = static_cast<float>(w.floats[i] * factor[i % factor.size()]);
        Node folded = float_const(names.fresh(f->producer->name + "/folded_filter"), w.shape, std::move(filt),
                                  f->weight->device);
        Node added = float_const(names.fresh(bn.name + "/folded_bias"), {f->channels}, std::move(bias), bn.device);
        maybe_dead.insert(node_of_input(f->producer->inputs[1]));
        for (int k = 1; k < 5; ++k) maybe_dead.insert(node_of_input(bn.inputs[k]));
        std::vector<std::string> inputs{bn.inputs[0], added.name};
        for (const std::string& input : bn.inputs)
            if (input[0] == '^') inputs.push_back(input);
        Node bias_add = float_node(bn.name, "BiasAdd", inputs, bn.device);
        bias_add.attrs["data_format"] = Attr::text("NHWC");
        bias_adds[bn.name] = std::move(bias_add);
        new_filter[f->producer->name] = folded.name;
        placed_before[f->producer->name] = {std::move(folded), std::move(added)};
    }
    if (placed_before.empty()) return graph;
    Graph changed;
    for (const Node& n : graph) {
        auto bias_add = bias_adds.find(n.name);
        changed.push_back(bias_add == bias_adds.end() ? n : bias_add->second);
        auto filter = new_filter.find(n.name);
        if (filter != new_filter.end()) changed.back().inputs[1] = filter->second;
    }
    const auto now_read = consumers(changed);
    Graph out;
    for (Node& n : changed) {
        auto before = placed_before.find(n.name);
        if (before != placed_before.end()) out.insert(out.end(), before->second.begin(), before->second.end());
        const bool dead = maybe_dead.count(n.name) && n.op == "Const" && !now_read.count(n.name) &&
                          !now_read.count("^" + n.name);
        if (!dead) out.push_back(std::move(n));
    }
    return out;
}

}  // namespace npu::graphdef_rewrite
