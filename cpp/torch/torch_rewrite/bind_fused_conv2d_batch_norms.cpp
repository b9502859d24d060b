// fused_conv2d_batch_norms: each batch norm that reads a convolution or linear layer
// alone folds into that layer's weight and bias. Every candidate is read before the
// first edit, so a failure leaves graph and weights as they were; a layer whose output
// or parameters something else reads too, a transposed convolution (its weight's first
// axis is the input channels), a linear layer on data of another rank than 2 (the batch
// norm's channels, axis 1, are then not the layer's features, the last axis; the graph
// fixes that rank or one run of the saved model gives it) and a layer of another channel
// count than its batch norm keep their batch norm.
#include "batch_norm_fold.hpp"
#include "bind_passes.hpp"
#include "torch/torch_layers/batch_norm_refusals.hpp"

namespace npu::torch_rewrite {
namespace {

struct BatchNormFold {
    py::object bn, layer;
    py::object weight_node, bias_node;  // the producers of the layer's weight and bias
    py::str weight_key;
    py::object bias_key;  // None when the layer has no bias
    std::vector<py::object> param_nodes;  // scale, shift, mean, variance
    py::object new_weight, new_bias;      // the folded tensors
};

// The state-dictionary key of the parameter `value` reads, failing with KeyError as the
// lookups do.
py::object key_of(const PassInputs& in, py::handle value) {
    py::object key = in.parameters[py::str(debug_name(value))];
    if (!in.state.contains(key)) throw py::key_error(str_of(key));
    return key;
}

// `value` reads a parameter that no other value of the graph reads, and only `reader` reads it.
bool own_parameter(const PassInputs& in, py::handle value, py::handle reader) {
    if (!read_only_by(value, reader)) return false;
    py::object key = key_of(in, value);
    int readers = 0;
    for (auto [name, k] : in.parameters)
        if (k.equal(key)) ++readers;
    return readers == 1;
}

py::array array_of(py::handle tensor) { return tensor.attr("detach")().attr("cpu")().attr("numpy")(); }

template <class T>
void fold_into(BatchNormFold& f, const std::vector<py::array>& p, py::array weight, py::object bias, double eps) {
    using Arr = py::array_t<T, py::array::c_style | py::array::forcecast>;
    Arr w = Arr::ensure(weight);
    const size_t channels = static_cast<size_t>(w.shape(0));
    std::vector<Arr> a;
    for (const py::array& x : p) a.push_back(Arr::ensure(x));
    std::vector<T> zeros(channels, T(0));
    Arr b = bias.is_none() ? Arr() : Arr::ensure(bias);
    const BatchNormParams<T> params{a[0].data(), a[1].data(), a[2].data(), a[3].data(),
                                    bias.is_none() ? zeros.data() : b.data(), channels, eps};
    const FoldedBatchNorm<T> folded = fold_batch_norm(params);
    const size_t row = channels ? static_cast<size_t>(w.size()) / channels : 0;
    // the folded weight is written once, into the buffer its tensor takes over
    std::vector<py::ssize_t> shape(w.shape(), w.shape() + w.ndim());
    Arr new_weight(shape);
    scale_rows(w.data(), channels, row, folded.factor, new_weight.mutable_data());
    Arr new_bias(std::vector<py::ssize_t>{static_cast<py::ssize_t>(channels)});
    std::copy(folded.bias.begin(), folded.bias.end(), new_bias.mutable_data());
    f.new_weight = torch().attr("from_numpy")(new_weight);
    f.new_bias = torch().attr("from_numpy")(new_bias);
}

// A batch norm behind a layer folds only where its statistics and affine parameters, and
// the layer's weight and bias, are tensors the module holds: the fold rewrites them.
void check_foldable(Holder& h, const PassInputs& in, py::handle bn, py::handle layer) {
    static const char* const roles[] = {"weight (scale)", "bias (shift)", "running mean", "running variance"};
    // without weight and bias the batch norm is refused with FUSE_BN off too: say what computes the same
    const bool affine_less = is_none_typed(input_of(bn, 1)) || is_none_typed(input_of(bn, 2));
    // without running statistics it normalises by the batch's own: refused without FUSE_BN too
    const bool batch_statistics = is_none_typed(input_of(bn, 3)) || is_none_typed(input_of(bn, 4));
    auto refuse = [&](const std::string& what, py::handle value) {
        h.refuse_at(bn, "[ERROR] batch norm " + debug_name(output_of(bn)) + " cannot fold into the " +
                            (kind_of(layer) == "aten::linear" ? "linear layer " : "convolution ") +
                            debug_name(output_of(layer)) + " before it: " + what +
                            (is_none_typed(value) ? " is None" : " is no tensor the module holds") +
                            (affine_less ? std::string(" (a batch norm without weight and bias is refused with "
                                                       "FUSE_BN and without it: ") +
                                               torch_ops::affine_less_batch_norm_ways() + ")"
                             : batch_statistics
                                 ? std::string(" (a batch norm without running statistics normalises by the "
                                               "batch's own statistics and is refused with FUSE_BN and without "
                                               "it: ") +
                                       torch_ops::batch_statistics_batch_norm_ways() + ")"
                                 : std::string(" (FUSE_BN folds a batch norm whose weight, bias, running "
                                               "mean and running variance are the module's own; leave "
                                               "FUSE_BN off for this model)")));
    };
    for (size_t i = 1; i <= 4; ++i)
        if (!in.is_parameter(input_of(bn, i))) refuse(std::string("its ") + roles[i - 1], input_of(bn, i));
    if (!in.is_parameter(input_of(layer, 1))) refuse("the layer's weight", input_of(layer, 1));
    if (!is_none_typed(input_of(layer, 2)) && !in.is_parameter(input_of(layer, 2)))
        refuse("the layer's bias", input_of(layer, 2));
}

// A linear layer feeding a batch norm: the layer whose output's rank decides the fold.
bool is_linear_under(py::handle bn) { return kind_of(producer_of(bn, 0)) == "aten::linear"; }

// Whether a batch norm of `channels` channels normalises the output channels of its layer,
// the first axis of `weight`: every statistic and affine parameter holds one value each.
bool same_channels(const std::vector<py::array>& params, const py::array& weight) {
    for (const py::array& p : params)
        if (weight.ndim() == 0 || p.size() != weight.shape(0)) return false;
    return true;
}

// The rank of a linear layer's output: the graph's where it fixes it, else the run's.
size_t linear_output_rank(const PassInputs& in, GraphFacts& facts, py::handle linear) {
    const std::optional<size_t> known = facts.of(output_of(linear)).rank;
    return known ? *known : dims_of(shape_in(in.evaluated, debug_name(output_of(linear)))).size();
}

std::optional<BatchNormFold> plan_fold(Holder& h, const PassInputs& in, GraphFacts& facts, py::handle bn) {
    h.working_on(bn);
    py::object layer = producer_of(bn, 0);
    const std::string kind = kind_of(layer);
    if (kind != "aten::_convolution" && kind != "aten::linear") return std::nullopt;
    if (kind == "aten::_convolution" && is_transposed_conv(layer)) return std::nullopt;
    if (!read_only_by(output_of(layer), bn)) return std::nullopt;
    if (kind == "aten::linear" && linear_output_rank(in, facts, layer) != 2) return std::nullopt;
    check_foldable(h, in, bn, layer);
    BatchNormFold f;
    f.bn = py::reinterpret_borrow<py::object>(bn);
    f.layer = layer;
    f.weight_node = producer_of(layer, 1);
    f.bias_node = producer_of(layer, 2);
    py::object weight_value = input_of(layer, 1), bias_value = input_of(layer, 2);
    f.weight_key = py::str(key_of(in, weight_value));
    const bool has_bias = !is_none_typed(bias_value);
    f.bias_key = has_bias ? key_of(in, bias_value) : py::object(py::none());
    std::vector<py::array> params;
    for (size_t i = 1; i <= 4; ++i) {
        params.push_back(array_of(in.state[key_of(in, input_of(bn, i))]));
        f.param_nodes.push_back(producer_of(bn, i));
    }
    if (!own_parameter(in, weight_value, layer) || (has_bias && !own_parameter(in, bias_value, layer)))
        return std::nullopt;
    const size_t eps_at = py::len(inputs_of(bn)) - 2;
    const double eps = to_double(torch_utils().attr("get_constant")(producer_of(bn, eps_at)), "eps");
    py::array weight = array_of(in.state[f.weight_key]);
    if (!same_channels(params, weight)) return std::nullopt;
    py::object bias = has_bias ? py::object(array_of(in.state[f.bias_key])) : py::object(py::none());
    const std::string dtype = str_of(weight.dtype());
    if (dtype == "float32") fold_into<float>(f, params, weight, bias, eps);
    else if (dtype == "float64") fold_into<double>(f, params, weight, bias, eps);
    else fail("[ERROR] batch norm " + debug_name(output_of(bn)) + " cannot fold into weights of type " + dtype);
    return f;
}

void apply_fold(Holder& h, const PassInputs& in, const BatchNormFold& f) {
    in.state[f.weight_key] = f.new_weight;
    if (!f.bias_key.is_none()) {
        in.state[f.bias_key] = f.new_bias;
    } else {
        py::object constant = tensor_constant(h.graph, f.new_bias);
        output_of(constant).attr("setTypeAs")(output_of(f.weight_node));
        constant.attr("insertBefore")(f.weight_node);
        f.layer.attr("replaceInputWith")(output_of(f.bias_node), output_of(constant));
        if (!has_uses(output_of(f.bias_node))) f.bias_node.attr("destroy")();
    }
    rewire(output_of(f.bn), output_of(f.layer));
    h.log("Fuse BN Node:" + debug_name(output_of(f.bn)) + " to Conv Node:" + debug_name(output_of(f.layer)));
}

}  // namespace

namespace {

void fold_batch_norms(Holder& h) {
    std::vector<py::object> bns;
    std::vector<py::object> linears;  // the linear layers under a batch norm: their output's rank is read
    for (py::handle node : h.graph.attr("nodes")()) {
        if (kind_of(node) != "aten::batch_norm") continue;
        bns.push_back(py::reinterpret_borrow<py::object>(node));
        if (is_linear_under(node)) linears.push_back(producer_of(node, 0));
    }
    PassInputs in(h, !linears.empty());
    GraphFacts facts(in);
    std::vector<std::string> run_for;  // the ranks the graph does not fix, from one run
    for (const py::object& linear : linears)
        if (!facts.of(output_of(linear)).rank) run_for.push_back(debug_name(output_of(linear)));
    if (!run_for.empty()) in.evaluate(h, run_for, std::set<std::string>(run_for.begin(), run_for.end()));
    std::vector<BatchNormFold> folds;
    for (const py::object& node : bns) {
        std::optional<BatchNormFold> f;
        if (h.planned([&] { f = plan_fold(h, in, facts, node); }) && f) folds.push_back(std::move(*f));
    }
    for (const BatchNormFold& f : folds) apply_fold(h, in, f);
    // the batch norms, then the producers of their statistics that nothing reads any more
    for (const BatchNormFold& f : folds) {
        f.bn.attr("destroy")();
        for (const py::object& p : f.param_nodes)
            if (!has_uses(output_of(p))) p.attr("destroy")();
    }
    h.script_module.attr("load_state_dict")(in.state);
}

}  // namespace

void fused_conv2d_batch_norms(Holder& h) {
    fold_batch_norms(h);
    h.edited();
}

}  // namespace npu::torch_rewrite
