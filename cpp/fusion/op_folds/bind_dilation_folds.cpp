// The dilated-convolution folds. TensorFlow writes a dilated convolution as
// SpaceToBatchND -> Conv2D (or DepthwiseConv2dNative) -> BatchToSpaceND; the NPU's
// convolution takes the dilation itself, so one convolution with its dilation (the
// SpaceToBatchND's block shape) and padding mode takes the chain's place, where the
// chain's paddings and crops give TensorFlow's "SAME" or "VALID" zeros
// (common/window_padding.hpp, the rule the TensorFlow driver's load-time rewrite uses).
#include "bind_op_folds.hpp"
#include "common/window_padding.hpp"

namespace npu::op_folds {
namespace {

using namespace folds;

// The chain, consumer last.
struct DilationChain {
    py::object gather, gather_block, crops, conv, scatter, weights, input, scatter_block, paddings;
};

DilationChain dilation_chain(py::handle match_op) {
    DilationChain c;
    c.gather = py::reinterpret_borrow<py::object>(match_op);
    c.conv = input_at(c.gather, 0);
    c.gather_block = input_at(c.gather, 1);
    c.crops = input_at(c.gather, 2);
    c.scatter = input_at(c.conv, 0);
    c.weights = input_at(c.conv, 1);
    c.input = input_at(c.scatter, 0);
    c.scatter_block = input_at(c.scatter, 1);
    c.paddings = input_at(c.scatter, 2);
    return c;
}

// The absorbed operators feed nothing outside the chain.
bool dilation_chain_is_private(const DilationChain& c) {
    return feeds_only(c.conv, c.gather) && feeds_only(c.scatter, c.conv);
}

std::vector<int64_t> whole_values(py::handle op) {
    std::vector<int64_t> out;
    for (double v : operator_of(op).values()) {
        if (v != static_cast<double>(static_cast<int64_t>(v))) return {};
        out.push_back(static_cast<int64_t>(v));
    }
    return out;
}

bool all_ones(const ir::Shape& values) {
    for (int64_t v : values)
        if (v != 1) return false;
    return true;
}

// The padding mode of the one dilated convolution, or nullptr when the chain is no
// dilated convolution: the inner convolution is not "VALID" at stride 1 and dilation
// 1, or the blocks, paddings and crops give neither mode.
const char* dilation_padding(const DilationChain& c) {
    const ir::ConvFields* inner = operator_of(c.conv).conv_fields();
    if (!inner || inner->padding != "VALID" || !all_ones(inner->strides) || !all_ones(inner->dilations)) return nullptr;
    const auto& filter = operator_of(c.weights).shape();
    if (!filter || filter->size() != 4) return nullptr;
    SpaceToBatchChain chain;
    chain.scatter_block = whole_values(c.scatter_block);
    chain.paddings = whole_values(c.paddings);
    chain.gather_block = whole_values(c.gather_block);
    chain.crops = whole_values(c.crops);
    chain.kernel = {(*filter)[0], (*filter)[1]};
    return space_to_batch_padding(chain);
}

py::object build_dilated(const DilationChain& c, const char* type, const char* padding, py::object reference_tracker) {
    Operator& conv = operator_of(c.conv);
    py::object fused = new_operator(ops_module(), type, py::str(operator_of(c.gather).name_),
                                    host_operator(c.conv).attrs_field(), reference_tracker);
    operator_of(fused).set_input_operators({&operator_of(c.input), &operator_of(c.weights)});
    operator_of(fused).set_output_operators(operator_of(c.gather).output_operators());

    const std::vector<double> block = operator_of(c.scatter_block).values();
    if (block.size() < 2)
        fail("[ERROR] " + operator_of(c.scatter).name_ + " needs a block shape of two values for a dilated convolution");
    ir::ConvFields* geometry = operator_of(fused).conv_fields();
    if (!geometry) fail("[BUG] " + conv.name_ + ": " + type + " is not a convolution");
    if (geometry->dilations.size() != 4) fail("[ERROR] " + conv.name_ + " dilations must have 4 entries");
    if (geometry->strides.size() != 4) fail("[ERROR] " + conv.name_ + " strides must have 4 entries");
    geometry->dilations[1] = static_cast<int64_t>(block[0]);
    geometry->dilations[2] = static_cast<int64_t>(block[1]);
    geometry->padding = padding;
    return fused;
}

void rewire_dilated(py::list graph_ops, const DilationChain& c, py::handle fused) {
    py::list absorbed, producers;
    absorbed.append(c.gather);
    absorbed.append(c.conv);
    absorbed.append(c.scatter);
    producers.append(c.input);
    producers.append(c.weights);
    // The new operator goes where the chain began, behind its own producers.
    py::ssize_t index = static_cast<py::ssize_t>(graph_ops.size());
    for (py::handle op : absorbed) index = std::min(index, position_of(graph_ops, op));
    graph_edit().attr("replace_ops")(absorbed, producers, output_ops(c.gather), fused);
    graph_ops.insert(index, fused);
    for (py::handle op : absorbed) remove_op(graph_ops, op);
    release_input(graph_ops, c.scatter_block, c.scatter);
    release_input(graph_ops, c.paddings, c.scatter);
    release_input(graph_ops, c.gather_block, c.gather);
    release_input(graph_ops, c.crops, c.gather);
    settle_behind_producers(graph_ops, fused);
}

// The one convolution of the chain that `match_op` ends, or None when the chain is no
// dilated convolution of either padding mode.
template <const char* Type>
py::object fused_dilated(py::object match_op, py::object reference_tracker) {
    const DilationChain c = dilation_chain(match_op);
    const char* padding = dilation_padding(c);
    if (!padding) return py::none();
    return build_dilated(c, Type, padding, reference_tracker);
}

template <const char* Type>
py::object replace_dilated(py::list graph_ops, py::object match_op, py::object reference_tracker) {
    if (!dilation_chain_is_private(dilation_chain(match_op))) return py::none();
    py::object fused = fused_dilated<Type>(match_op, reference_tracker);
    if (fused.is_none()) return fused;
    operator_of(fused).gen_shape();
    rewire_dilated(graph_ops, dilation_chain(match_op), fused);
    return fused;
}

constexpr char CONV[] = "Conv2D", DS_CONV[] = "DepthwiseConv2dNative";

// A dilation fold class with its two steps as class methods: `_gen_fused_op_func`
// builds the convolution, `_replace_ops_func` splices it in for the chain.
template <const char* Type>
void make_dilation_fold(py::module_& m, py::handle base, const char* name, py::object pattern, const char* doc) {
    py::object cls = make_fold_class(m, base, name, pattern, doc, &replace_dilated<Type>);
    def_classmethod(cls, "_gen_fused_op_func", [](py::object, py::object match_op, py::object reference_tracker) {
        return fused_dilated<Type>(match_op, reference_tracker);
    }, py::arg("match_op"), py::arg("reference_tracker"));
    def_classmethod(cls, "_replace_ops_func", [](py::object, py::list graph_ops, py::object match_op,
                                                 py::object fused_op) {
        rewire_dilated(graph_ops, dilation_chain(match_op), fused_op);
    }, py::arg("graph_ops"), py::arg("match_op"), py::arg("fused_op"));
}

}  // namespace

void bind_dilation_folds(py::module_& m, py::handle base) {
    py::object any = any_op();
    py::object scatter = node("SpaceToBatchND", {any, any, any});
    make_dilation_fold<CONV>(m, base, "FoldConv2dDilation",
                             node("BatchToSpaceND", {node("Conv2D", {scatter, any}), any, any}),
                             "SpaceToBatchND -> Conv2D -> BatchToSpaceND becomes one dilated Conv2D.");
    make_dilation_fold<DS_CONV>(m, base, "FoldDepthwiseConv2dDilation",
                                node("BatchToSpaceND", {node("DepthwiseConv2dNative", {scatter, any}), any, any}),
                                "SpaceToBatchND -> DepthwiseConv2dNative -> BatchToSpaceND becomes one dilated "
                                "DepthwiseConv2dNative.");
}

}  // namespace npu::op_folds
