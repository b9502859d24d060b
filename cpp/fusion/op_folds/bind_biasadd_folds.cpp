// The bias-add folds of the d180 fold list: MatMul, Conv2D or DepthwiseConv2dNative, then
// BiasAdd, become one fused operator that keeps the BiasAdd's data format.
#include "bind_op_folds.hpp"

namespace npu::op_folds {
namespace {

using namespace folds;

// The fused operator: inner_ops holds the absorbed operator itself.
py::object build_fused(const BiasAddChain& c, const char* fused_type, py::object reference_tracker) {
    py::object fused = build_biasadd_fused(ops_module(), c, fused_type, reference_tracker);
    operator_of(fused).format = operator_of(c.root).format;
    py::list inner;
    inner.append(c.inner);
    host_operator(fused).set_inner_ops_field(inner);
    return fused;
}

template <const char* Type, bool ConstantWeights>
py::object replace_biasadd(py::list graph_ops, py::object match_op, py::object reference_tracker) {
    const BiasAddChain c = biasadd_chain(match_op, false);
    // A matrix multiply folds only with weights known while compiling.
    if (ConstantWeights && !operator_of(c.weights).is_content_prepared()) return py::none();
    if (!biasadd_chain_is_private(c) || dilated_depthwise(c)) return py::none();
    py::object fused = build_fused(c, Type, reference_tracker);
    operator_of(fused).gen_shape();
    rewire_biasadd(graph_edit(), graph_ops, c, fused);
    return fused;
}

constexpr char MATMUL_BIAS[] = "MatMulBiasAdd", CONV_BIAS[] = "Conv2DBiasAdd", DS_BIAS[] = "DepthwiseConv2dBiasAdd";

py::object biasadd_pattern(const char* inner) {
    return node("BiasAdd", {node(inner, {any_op(), any_op()}), any_op()});
}

}  // namespace

void bind_biasadd_folds(py::module_& m, py::handle base) {
    def_biasadd_entries(m, "_gen_biasadd_fused_op_func", "_replace_biasadd_ops_func", false, &build_fused,
                        &biasadd_chain_is_private, &graph_edit);

    make_fold_class(m, base, "FoldMatMulBiasAdd", biasadd_pattern("MatMul"),
                    "MatMul with constant weights -> BiasAdd becomes one MatMulBiasAdd.",
                    &replace_biasadd<MATMUL_BIAS, true>);
    make_fold_class(m, base, "FoldConv2DBiasAdd", biasadd_pattern("Conv2D"),
                    "Conv2D -> BiasAdd becomes one Conv2DBiasAdd.", &replace_biasadd<CONV_BIAS, false>);
    make_fold_class(m, base, "FoldDepthwiseConv2dBiasAdd", biasadd_pattern("DepthwiseConv2dNative"),
                    "DepthwiseConv2dNative -> BiasAdd becomes one DepthwiseConv2dBiasAdd.", &replace_biasadd<DS_BIAS, false>);
}

}  // namespace npu::op_folds
