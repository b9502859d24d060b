// The batch-norm fold: a per-channel scale behind a float convolution or matrix multiply
// with a constant weight goes into a rescaled copy of that weight, and the per-channel
// shift behind it becomes a bias add the driver's folds join to the convolution. Two
// forms of an inference batch norm fold:
//
// - FusedBatchNorm / V2 / V3 (channels last) behind a Conv2D or depthwise convolution:
//   the filter's output channels are scaled by scale / sqrt(variance + epsilon); a
//   BiasAdd named as the batch norm, so its readers keep their input, adds
//   offset - mean * that factor. The new constants go just before the convolution.
// - Mul by a constant behind a Conv2D, depthwise convolution or MatMul (how a frozen
//   Keras model carries a batch norm once its constant branches are folded): the
//   constant, a scalar or a vector along the output channels, scales the weight's
//   output channels; the convolution takes the Mul's name, in the Mul's place, so the
//   Mul's readers keep their input. An Add / AddV2 of a constant of the same form that
//   alone reads such a Mul becomes a BiasAdd of that constant as a vector, named as the
//   Add.
//
// Either form folds too behind a BiasAdd of a constant vector that alone reads the
// convolution (Keras's use_bias=True): the bias is scaled with the filter and joins the
// new bias, (b - mean) * factor + offset for a FusedBatchNorm, b * k + shift for the
// Mul and Add, so that one BiasAdd stays behind the rescaled convolution.
//
// The Mul form folds too through a Reshape that alone reads a convolution, to a constant
// shape whose last axis holds its output channels: how the MatMul of a one-row input (a
// Keras Dense layer) stands once it is written as a 1x1 convolution, so that a Dense ->
// BatchNormalization folds whether or not that rewrite ran. The Reshape stays behind the
// rescaled convolution, under the Mul's name where no BiasAdd comes between, and the
// BiasAdd behind it.
//
// Nothing folds across a node that another node reads too, and no constant changes:
// every folded value goes into a new constant under a fresh name, so a weight other
// nodes share stays as it was. Constants that nothing reads any more leave the graph.
#include "rewrite_graph.hpp"

#include <cmath>

#include "lowering/ops/batch_norm_statistics.hpp"

namespace npu::graphdef_rewrite {
namespace {

// An input that reads a node's first output: "node" or "node:0".
bool first_output(const std::string& input) {
    return is_data_input(input) && reads_first_output(input);
}

// The key of what input `k` reads: "node" for port 0, "node:k", "^node" for a control
// input; a form TensorFlow refuses as written.
std::string reading_key(const NodeInputs& in, size_t k) {
    const std::optional<InputRef>& ref = in.ref(k);
    if (!ref) return in[k];
    if (ref->control) return "^" + ref->node;
    return ref->port == 0 ? ref->node : ref->node + ":" + std::to_string(ref->port);
}

// Tensor name ("node" or "node:k", control inputs "^node") -> the nodes reading it.
std::unordered_map<std::string, std::vector<std::string>> consumers(const Graph& graph) {
    std::unordered_map<std::string, std::vector<std::string>> readers;
    for (const Node& n : graph)
        for (size_t k = 0; k < n.inputs.size(); ++k) readers[reading_key(n.inputs, k)].push_back(n.name);
    return readers;
}

bool is_batch_norm(const Node& n) {
    return n.op == "FusedBatchNorm" || n.op == "FusedBatchNormV2" || n.op == "FusedBatchNormV3";
}

bool float_values(const Node* n) {
    return n && n->op == "Const" && n->value && n->value->dtype == DT_FLOAT && n->value->has_values &&
           static_cast<int64_t>(n->value->floats.size()) == n->value->count();
}

std::vector<std::string> control_inputs(const Node& n) {
    std::vector<std::string> out;
    for (size_t k = 0; k < n.inputs.size(); ++k)
        if (is_control_input(n.inputs, k)) out.push_back(n.inputs[k]);
    return out;
}

// A convolution or matrix multiply whose weight can take a factor per output channel.
struct Weighted {
    const Node* node;
    const Node* weight;
    int64_t channels;  // output channels: the output's last axis
    size_t rank;       // of the output, or of the Reshape's
    const Node* reshape = nullptr;  // the Reshape of the output that alone reads it, if any
};

struct Producer;

// The graph as the folds read it: nodes by name and the readers of each tensor.
class View {
public:
    // A named output counts as a reader of its own (no node's name is empty), so no fold
    // takes it as read by the fold's node alone.
    View(const Graph& graph, bool mul_into_depthwise, const std::vector<std::string>& outputs)
        : nodes_(by_name(graph)), readers_(consumers(graph)), mul_into_depthwise_(mul_into_depthwise) {
        for (const std::string& o : outputs) {
            readers_[o].emplace_back();
            readers_[node_of_input(o)].emplace_back();
        }
    }

    const Node* find(const std::string& input) const {
        auto it = nodes_.find(node_of_input(input));
        return it == nodes_.end() ? nullptr : it->second;
    }
    std::vector<std::string> read(const std::string& tensor) const {
        auto it = readers_.find(tensor);
        return it == readers_.end() ? std::vector<std::string>() : it->second;
    }
    // Whether `reader` alone reads the node `name`, by data and by control.
    bool read_only_by(const std::string& name, const std::string& reader) const {
        const std::vector<std::string> data = read(name);
        if (data.empty() || !read("^" + name).empty()) return false;
        for (const std::string& r : data)
            if (r != reader) return false;
        return true;
    }

    // The float Conv2D or depthwise convolution (channels last), or with `matmul` the
    // MatMul too, or a convolution's Reshape as `reshaped` takes it, that `input` reads,
    // with its constant float weight, when `reader` alone reads it.
    std::optional<Weighted> weighted(const std::string& input, const std::string& reader, bool matmul) const {
        if (!first_output(input)) return std::nullopt;
        const Node* p = find(input);
        if (!p || p->inputs.size() < 2 || p->type_attr("T") != DT_FLOAT || !read_only_by(p->name, reader))
            return std::nullopt;
        if (matmul && p->op == "Reshape") return reshaped(*p);
        const bool conv =
            p->op == "Conv2D" || (p->op == "DepthwiseConv2dNative" && (mul_into_depthwise_ || !matmul));
        if (!(conv && p->channels_last()) && !(matmul && p->op == "MatMul")) return std::nullopt;
        const Node* w = find(p->inputs[1]);
        if (!float_values(w) || is_control_input(p->inputs, 1)) return std::nullopt;
        const std::vector<int64_t>& s = w->value->shape;
        if (s.size() != (conv ? 4u : 2u)) return std::nullopt;
        int64_t channels = p->flag_attr("transpose_b") ? s[0] : s[1];  // MatMul
        if (p->op == "Conv2D") channels = s[3];
        if (p->op == "DepthwiseConv2dNative") channels = s[2] * s[3];
        return Weighted{p, w, channels, conv ? 4u : 2u};
    }

    // What `reader` alone reads through `input`: a weighted node as `weighted` finds it, or
    // a channels-last float BiasAdd of such a node and a constant vector of its channels.
    std::optional<Producer> producer(const std::string& input, const std::string& reader, bool matmul) const;

private:
    // The convolution the float Reshape `r` alone reads, when `r` gives it a constant shape
    // whose last axis holds the convolution's output channels: in row-major order every
    // element keeps its channel there.
    std::optional<Weighted> reshaped(const Node& r) const {
        if (r.inputs.size() != 2 || is_control_input(r.inputs, 1)) return std::nullopt;
        const Node* shape = find(r.inputs[1]);
        if (!shape || shape->op != "Const" || !shape->value) return std::nullopt;
        const Tensor& t = *shape->value;
        if ((t.dtype != DT_INT32 && t.dtype != DT_INT64) || t.shape.size() != 1 ||
            static_cast<int64_t>(t.ints.size()) != t.count() || t.ints.empty())
            return std::nullopt;
        std::optional<Weighted> w = weighted(r.inputs[0], r.name, false);
        if (!w || t.ints.back() != w->channels) return std::nullopt;
        w->rank = t.ints.size();
        w->reshape = &r;
        return w;
    }

    NodeIndex nodes_;
    std::unordered_map<std::string, std::vector<std::string>> readers_;
    bool mul_into_depthwise_;  // whether the Mul form folds into depthwise convolutions
};

// A weighted node, with the BiasAdd behind it when the fold reads one.
struct Producer {
    Weighted w;
    const Node* bias_add = nullptr;  // BiasAdd(w.node, bias), read by the fold's node alone
    const Node* bias = nullptr;      // its constant: one value per output channel
    // The tensor the folded node reads: the weighted node's output.
    std::string data(const std::string& input) const { return bias_add ? bias_add->inputs[0] : input; }
    // The bias of the weighted node's channel c; 0 without a BiasAdd.
    double bias_of(size_t c) const { return bias ? static_cast<double>(bias->value->floats[c]) : 0.0; }
};

std::optional<Producer> View::producer(const std::string& input, const std::string& reader, bool matmul) const {
    if (std::optional<Weighted> w = weighted(input, reader, matmul)) return Producer{*w};
    if (!first_output(input)) return std::nullopt;
    const Node* b = find(input);
    // a BiasAdd with control inputs is left alone: the fold would have to move them
    if (!b || b->op != "BiasAdd" || b->inputs.size() != 2 || b->type_attr("T") != DT_FLOAT || !b->channels_last() ||
        !read_only_by(b->name, reader))
        return std::nullopt;
    const std::optional<Weighted> w = weighted(b->inputs[0], b->name, matmul);
    const Node* c = find(b->inputs[1]);
    if (!w || is_control_input(b->inputs, 1) || !float_values(c) || c->value->shape.size() != 1 ||
        c->value->count() != w->channels)
        return std::nullopt;
    return Producer{*w, b, c};
}

// The values of a float constant that broadcasts only along the last axis of an output
// of `rank` dimensions and `channels` there, as one value per channel: a scalar (every
// dimension 1) or a vector of `channels` behind leading 1s, of no higher rank.
std::optional<std::vector<double>> per_channel(const Node* c, int64_t channels, size_t rank) {
    if (!float_values(c)) return std::nullopt;
    const Tensor& t = *c->value;
    if (t.shape.size() > rank) return std::nullopt;
    for (size_t d = 0; d + 1 < t.shape.size(); ++d)
        if (t.shape[d] != 1) return std::nullopt;
    const int64_t n = t.count();
    if (n != 1 && (n != channels || t.shape.empty())) return std::nullopt;
    std::vector<double> out(static_cast<size_t>(channels));
    for (size_t i = 0; i < out.size(); ++i) out[i] = t.floats[n == 1 ? 0 : i];
    return out;
}

// A copy of the weight with each output channel scaled by its factor: the trailing
// index of a convolution filter ([kh, kw, in, out], depthwise [kh, kw, C, M] with output
// channel c * M + m) and of MatMul weights [K, M]; the leading one of [M, K] under
// transpose_b.
std::vector<float> scaled_weight(const Weighted& w, const std::vector<double>& factor) {
    const Tensor& t = *w.weight->value;
    const bool rows = w.node->op == "MatMul" && w.node->flag_attr("transpose_b");
    const size_t inner = rows ? static_cast<size_t>(t.shape[1]) : 1;
    std::vector<float> out(t.floats.size());
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<float>(t.floats[i] * factor[rows ? i / inner : i % factor.size()]);
    t.floats.release();
    return out;
}

// A BiasAdd named `name` adding `bias` to `data`, with `controls` kept.
Node bias_add(const std::string& name, const std::string& data, const std::string& bias,
              const std::vector<std::string>& controls, const std::string& device) {
    std::vector<std::string> inputs{data, bias};
    inputs.insert(inputs.end(), controls.begin(), controls.end());
    Node n = float_node(name, "BiasAdd", std::move(inputs), device);
    n.attrs["data_format"] = Attr::text("NHWC");
    return n;
}

// What the folds write: nodes put in place of others, constants that may be dead.
struct Folds {
    std::map<std::string, std::vector<Node>> replaced;
    std::set<std::string> maybe_dead;
};

// The parts of a batch norm that can fold, or none: training mode, channels first, a
// statistic read by another node, a non-constant parameter, a producer read elsewhere.
void fold_fused_batch_norm(const Node& bn, const View& view, Names& names, Folds& folds) {
    if (bn.flag_attr("is_training") || !bn.channels_last() || bn.inputs.size() < 5) return;
    for (int k = 1; k <= 5; ++k)
        if (!view.read(bn.name + ":" + std::to_string(k)).empty()) return;
    const std::optional<Producer> p = view.producer(bn.inputs[0], bn.name, false);
    if (!p) return;
    const Weighted* w = &p->w;
    std::vector<const Node*> params;  // scale, offset, mean, variance
    for (int k = 1; k < 5; ++k) {
        params.push_back(view.find(bn.inputs[k]));
        if (!float_values(params.back()) || params.back()->value->count() != w->channels) return;
    }
    const double epsilon = bn.has("epsilon") ? bn.attrs.at("epsilon").f : 1e-4;
    const auto& scale = params[0]->value->floats;
    const auto& offset = params[1]->value->floats;
    const auto& mean = params[2]->value->floats;
    const auto& variance = params[3]->value->floats;
    auto doubles = [](const auto& v) { return std::vector<double>(v.begin(), v.end()); };
    std::vector<double> layer_bias(static_cast<size_t>(w->channels));
    for (size_t c = 0; c < layer_bias.size(); ++c) layer_bias[c] = p->bias_of(c);
    // double steps from the factor, the layer's bias (0 without one) taken in; the addend
    // stored as float32
    lower::ops::FoldedStatistics folded = lower::ops::fold_batch_norm(
        {doubles(scale), doubles(offset), doubles(mean), doubles(variance), epsilon, &layer_bias},
        lower::ops::StatisticsRounding::DoubleFromFactor);
    const std::vector<double> factor = std::move(folded.factor);
    std::vector<float> bias(folded.addend.begin(), folded.addend.end());
    Node filter = float_const(names.fresh(w->node->name + "/folded_filter"), w->weight->value->shape,
                              scaled_weight(*w, factor), w->weight->device);
    Node added = float_const(names.fresh(bn.name + "/folded_bias"), {w->channels}, std::move(bias), bn.device);
    Node conv = *w->node;  // a copy of the convolution: its attributes stay
    conv.inputs.set(1, filter.name);
    folds.maybe_dead.insert(w->weight->name);
    for (int k = 1; k < 5; ++k) folds.maybe_dead.emplace(input_node(bn.inputs, k));
    if (p->bias_add) {
        folds.replaced[p->bias_add->name] = {};
        folds.maybe_dead.insert(p->bias->name);
    }
    folds.replaced[bn.name] = {bias_add(bn.name, p->data(bn.inputs[0]), added.name, control_inputs(bn), bn.device)};
    folds.replaced[w->node->name] = {std::move(filter), std::move(added), std::move(conv)};
}

// The data input of a binary `node` that `accept` takes, with the other one's per-channel
// values; none when neither fits.
template <typename Accept>
auto one_side(const Node& node, Accept accept) -> decltype(accept(std::string(), std::string())) {
    const std::vector<std::string> in = data_inputs(node);
    if (in.size() != 2 || node.type_attr("T") != DT_FLOAT) return std::nullopt;
    for (int side = 0; side < 2; ++side)
        if (auto got = accept(in[side], in[1 - side])) return got;
    return std::nullopt;
}

// A folded Mul: the shape of its output and, when a BiasAdd stood between the Mul and
// the weighted node, the scaled bias the BiasAdd under the Mul's name adds to `data`, the
// rescaled node's output, with the Mul's control inputs.
struct ScaledOutput {
    int64_t channels;
    size_t rank;
    std::vector<double> bias;
    std::string data;
    std::vector<std::string> controls;
};

void fold_mul(const Node& mul, const View& view, Names& names, Folds& folds,
              std::map<std::string, ScaledOutput>& scaled) {
    struct Match {
        Producer p;
        std::vector<double> factor;
        std::string constant;
        std::string data;
    };
    const std::optional<Match> m = one_side(mul, [&](const std::string& data, const std::string& other) {
        std::optional<Match> out;
        if (std::optional<Producer> p = view.producer(data, mul.name, true))
            if (auto factor = per_channel(view.find(other), p->w.channels, p->w.rank))
                out = Match{*p, std::move(*factor), node_of_input(other), p->data(data)};
        return out;
    });
    if (!m) return;
    const Weighted& w = m->p.w;
    Node filter = float_const(names.fresh(mul.name + "/folded_filter"), w.weight->value->shape,
                              scaled_weight(w, m->factor), w.weight->device);
    Node conv = *w.node;  // a copy: its attributes stay
    conv.inputs.set(1, filter.name);
    folds.maybe_dead.insert(w.weight->name);
    folds.maybe_dead.insert(m->constant);
    if (!m->p.bias_add && w.reshape) {
        // the rescaled convolution in its own place, its Reshape under the Mul's name
        Node reshape = *w.reshape;
        reshape.name = mul.name;
        for (const std::string& control : control_inputs(mul)) reshape.inputs.push_back(control);
        folds.replaced[w.reshape->name] = {};
        folds.replaced[w.node->name] = {std::move(filter), std::move(conv)};
        folds.replaced[mul.name] = {std::move(reshape)};
        scaled[mul.name] = {w.channels, w.rank, {}, {}, {}};
        return;
    }
    if (!m->p.bias_add) {
        // the rescaled node under the Mul's name, in the Mul's place
        conv.name = mul.name;
        for (const std::string& control : control_inputs(mul)) conv.inputs.push_back(control);
        folds.replaced[w.node->name] = {};
        folds.replaced[mul.name] = {std::move(filter), std::move(conv)};
        scaled[mul.name] = {w.channels, w.rank, {}, {}, {}};
        return;
    }
    // the rescaled node in its own place, a BiasAdd of the scaled bias under the Mul's name
    std::vector<double> bias(m->factor.size());
    for (size_t c = 0; c < bias.size(); ++c) bias[c] = m->p.bias_of(c) * m->factor[c];
    Node added = float_const(names.fresh(mul.name + "/folded_bias"), {w.channels},
                             std::vector<float>(bias.begin(), bias.end()), mul.device);
    folds.maybe_dead.insert(m->p.bias->name);
    folds.replaced[m->p.bias_add->name] = {};
    folds.replaced[w.node->name] = {std::move(filter), std::move(conv)};
    folds.replaced[mul.name] = {added, bias_add(mul.name, m->data, added.name, control_inputs(mul), mul.device)};
    scaled[mul.name] = {w.channels, w.rank, std::move(bias), m->data, control_inputs(mul)};
}

void fold_add(const Node& add, const View& view, Names& names, Folds& folds,
              const std::map<std::string, ScaledOutput>& scaled) {
    struct Match {
        std::string data;
        std::vector<double> bias;
        std::string constant;
        const std::pair<const std::string, ScaledOutput>* mul;
    };
    const std::optional<Match> m = one_side(add, [&](const std::string& data, const std::string& other) {
        std::optional<Match> out;
        auto s = scaled.find(node_of_input(data));
        if (s != scaled.end() && first_output(data) && view.read(s->first) == std::vector<std::string>{add.name})
            if (auto bias = per_channel(view.find(other), s->second.channels, s->second.rank))
                out = Match{data, std::move(*bias), node_of_input(other), &*s};
        return out;
    });
    if (!m) return;
    std::vector<double> values = m->bias;
    std::string data = m->data;
    std::vector<std::string> controls = control_inputs(add);
    const ScaledOutput& mul = m->mul->second;
    if (!mul.data.empty()) {
        // the Mul's BiasAdd joins this one: one bias behind the rescaled node
        for (size_t c = 0; c < values.size(); ++c) values[c] += mul.bias[c];
        data = mul.data;
        controls.insert(controls.end(), mul.controls.begin(), mul.controls.end());
        folds.replaced[m->mul->first] = {};
    }
    Node bias = float_const(names.fresh(add.name + "/folded_bias"), {static_cast<int64_t>(values.size())},
                            std::vector<float>(values.begin(), values.end()), add.device);
    folds.maybe_dead.insert(m->constant);
    Node joined = bias_add(add.name, data, bias.name, controls, add.device);
    folds.replaced[add.name] = {std::move(bias), std::move(joined)};
}

}  // namespace

Graph fold_batch_norms(Graph graph, const std::set<std::string>& exclude, bool mul_into_depthwise,
                       const std::vector<std::string>& outputs) {
    // Every fold starts at a batch norm or a Mul.
    bool any = false;
    for (const Node& n : graph) any = any || n.op == "Mul" || is_batch_norm(n);
    if (!any) return graph;
    const View view(graph, mul_into_depthwise, outputs);
    Names names(graph);
    Folds folds;
    std::map<std::string, ScaledOutput> scaled;  // folded Mul -> its output
    for (const Node& n : graph) {
        if (exclude.count(n.name)) continue;
        if (is_batch_norm(n)) fold_fused_batch_norm(n, view, names, folds);
        if (n.op == "Mul") fold_mul(n, view, names, folds, scaled);
    }
    for (const Node& n : graph)
        if ((n.op == "Add" || n.op == "AddV2") && !exclude.count(n.name)) fold_add(n, view, names, folds, scaled);
    if (folds.replaced.empty()) return graph;
    for (const std::string& o : outputs) folds.maybe_dead.erase(node_of_input(o));
    return splice(std::move(graph), folds.replaced, folds.maybe_dead);
}

}  // namespace npu::graphdef_rewrite
