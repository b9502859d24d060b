// The convolution folds of the TensorFlow path: Conv2D or DepthwiseConv2dNative, then
// BiasAdd, optionally then Relu, become one fused operator.
#include "bind_folds.hpp"

namespace npu::graphdef_folds {
namespace {

using namespace folds;

// The fused ReLU forms run a plain convolution only with filters one column wide.
bool relu_form_fits(const BiasAddChain& c) {
    // Operators other than Conv2D pass with no look at their filter, so the width limit never
    // holds back a depthwise chain.
    if (operator_of(c.inner).type_ != "Conv2D") return true;
    const auto& filter = operator_of(c.weights).shape();
    // An unknown shape or one with fewer than two dimensions counts as not fitting. Dimension 1 is
    // the column count: a filter of shape (3, 1, 8, 16) passes, one of (3, 3, 8, 16) does not.
    return filter && filter->size() > 1 && (*filter)[1] <= 1;
}

bool biasadd_fits(const BiasAddChain& c) {
    return biasadd_chain_is_private(c) && !dilated_depthwise(c) && (!c.relu || relu_form_fits(c));
}

// The fused operator: inner_ops names the absorbed operators other than the root.
py::object build_fused(const BiasAddChain& c, const char* fused_type, py::object reference_tracker) {
    // The root is the last operator of the chain: for Conv2D, BiasAdd, Relu the list holds the
    // convolution's name, then the BiasAdd's; without a Relu the BiasAdd is the root and only the
    // convolution is listed.
    py::object fused = build_biasadd_fused(layers(), c, fused_type, reference_tracker);
    py::list inner;
    inner.append(py::str(operator_of(c.inner).name_));
    if (c.relu) inner.append(py::str(operator_of(c.biasadd).name_));
    host_operator(fused).set_inner_ops_field(inner);
    return fused;
}

// Answers None before anything is built or rewired when the chain does not fit, so a refused match
// keeps its operators and links.
py::object fold_chain(py::list graph_ops, py::object match_op, py::object reference_tracker, const char* fused_type,
                bool with_relu) {
    const BiasAddChain c = biasadd_chain(match_op, with_relu);
    if (!biasadd_fits(c)) return py::none();
    py::object fused = build_fused(c, fused_type, reference_tracker);
    // Runs ahead of the rewiring, so a failure while working out the shape comes before
    // rewire_biasadd is called.
    operator_of(fused).gen_shape();
    rewire_biasadd(graph_edit(), graph_ops, c, fused);
    return fused;
}

// Type and Relu are template arguments because ReplaceFunc is a plain function pointer and can
// carry no state of its own.
template <const char* Type, bool Relu>
py::object replace_biasadd(py::list graph_ops, py::object match_op, py::object reference_tracker) {
    return fold_chain(graph_ops, match_op, reference_tracker, Type, Relu);
}

// Named arrays, since a string literal cannot be a template argument.
constexpr char CONV_BIAS[] = "Conv2DBiasAdd", CONV_BIAS_RELU[] = "Conv2DBiasAddRelu",
               DS_BIAS[] = "DepthwiseConv2dBiasAdd", DS_BIAS_RELU[] = "DepthwiseConv2dBiasAddRelu";

py::object biasadd_pattern(const char* conv) { return node("BiasAdd", {node(conv, {any_op(), any_op()}), any_op()}); }
py::object relu_pattern(const char* conv) { return node("Relu", {biasadd_pattern(conv)}); }

}  // namespace

void bind_biasadd_folds(py::module_& m, py::handle base) {
    def_biasadd_entries(m, "_gen_biasadd_fused_op_func", "_replace_biasadd_ops_func", false, &build_fused,
                        &biasadd_fits, &graph_edit);
    def_biasadd_entries(m, "_gen_relu_fused_op_func", "_replace_relu_ops_func", true, &build_fused, &biasadd_fits,
                        &graph_edit);

    // The flag must agree with the pattern: false where the match ends at BiasAdd, true where it
    // ends at Relu.
    make_fold_class(m, base, "FoldConv2DBiasAdd", biasadd_pattern("Conv2D"),
                    "Conv2D -> BiasAdd becomes one Conv2DBiasAdd.", &replace_biasadd<CONV_BIAS, false>);
    make_fold_class(m, base, "FoldConv2DBiasAddRelu", relu_pattern("Conv2D"),
                    "Conv2D -> BiasAdd -> Relu becomes one Conv2DBiasAddRelu (filters one column wide).",
                    &replace_biasadd<CONV_BIAS_RELU, true>);
    make_fold_class(m, base, "FoldDepthwiseConv2dBiasAdd", biasadd_pattern("DepthwiseConv2dNative"),
                    "DepthwiseConv2dNative -> BiasAdd becomes one DepthwiseConv2dBiasAdd.", &replace_biasadd<DS_BIAS, false>);
    make_fold_class(m, base, "FoldDepthwiseConv2dBiasAddRelu", relu_pattern("DepthwiseConv2dNative"),
                    "DepthwiseConv2dNative -> BiasAdd -> Relu becomes one DepthwiseConv2dBiasAddRelu.",
                    &replace_biasadd<DS_BIAS_RELU, true>);
}

}  // namespace npu::graphdef_folds
