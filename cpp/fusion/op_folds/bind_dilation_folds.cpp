// The dilated-convolution folds. TensorFlow writes a dilated convolution as
// SpaceToBatchND -> Conv2D (or DepthwiseConv2dNative) -> BatchToSpaceND; the NPU's
// convolution takes the dilation itself, so one convolution with its dilation (the
// SpaceToBatchND's block shape) and padding mode (from the input and output sizes)
// takes the chain's place.
#include "bind_op_folds.hpp"

namespace npu::op_folds {
namespace {

using namespace folds;

// The chain, consumer last. Without a BatchToSpaceND (the depthwise form) `gather`,
// `gather_block` and `crops` stay empty and the convolution is the root.
struct DilationChain {
    py::object root, gather, gather_block, crops, conv, scatter, weights, input, scatter_block, paddings;
};

DilationChain dilation_chain(py::handle match_op, bool gathered) {
    DilationChain c;
    c.root = py::reinterpret_borrow<py::object>(match_op);
    if (gathered) {
        c.gather = c.root;
        c.conv = input_at(c.root, 0);
        c.gather_block = input_at(c.root, 1);
        c.crops = input_at(c.root, 2);
    } else {
        c.conv = c.root;
    }
    c.scatter = input_at(c.conv, 0);
    c.weights = input_at(c.conv, 1);
    c.input = input_at(c.scatter, 0);
    c.scatter_block = input_at(c.scatter, 1);
    c.paddings = input_at(c.scatter, 2);
    return c;
}

// The absorbed operators feed nothing outside the chain.
bool dilation_chain_is_private(const DilationChain& c) {
    if (c.gather && !feeds_only(c.conv, c.gather)) return false;
    return feeds_only(c.scatter, c.conv);
}

struct Spatial {
    int64_t h, w;
};
Spatial spatial_of(py::handle op) {
    const auto& s = operator_of(op).shape();
    if (!s || s->size() != 4) fail("[ERROR] " + operator_of(op).name_ + " needs an NHWC shape for a dilated convolution");
    return {(*s)[1], (*s)[2]};
}

py::object build_dilated(const DilationChain& c, const char* type, py::object reference_tracker) {
    Operator& conv = operator_of(c.conv);
    py::object fused = new_operator(ops_module(), type, py::str(operator_of(c.root).name_), conv.attrs_, reference_tracker);
    py::list inputs;
    inputs.append(c.input);
    inputs.append(c.weights);
    fused.attr("input_ops") = inputs;
    fused.attr("output_ops") = copy_of(output_ops(c.root));

    const std::vector<double> block = operator_of(c.scatter_block).values();
    if (block.size() < 2)
        fail("[ERROR] " + operator_of(c.scatter).name_ + " needs a block shape of two values for a dilated convolution");
    ops::ConvFields* geometry = operator_of(fused).conv_fields();
    if (!geometry) fail("[BUG] " + conv.name_ + ": " + type + " is not a convolution");
    if (geometry->dilations.size() != 4) fail("[ERROR] " + conv.name_ + " dilations must have 4 entries");
    if (geometry->strides.size() != 4) fail("[ERROR] " + conv.name_ + " strides must have 4 entries");
    geometry->dilations[1] = static_cast<int64_t>(block[0]);
    geometry->dilations[2] = static_cast<int64_t>(block[1]);

    const Spatial in = spatial_of(c.input), out = spatial_of(c.root);
    geometry->padding = dilation_padding(in.h, in.w, out.h, out.w, geometry->strides[1], geometry->strides[2]);
    return fused;
}

void rewire_dilated(py::list graph_ops, const DilationChain& c, py::handle fused) {
    py::list absorbed, producers;
    if (c.gather) absorbed.append(c.gather);
    absorbed.append(c.conv);
    absorbed.append(c.scatter);
    producers.append(c.input);
    producers.append(c.weights);
    // The new operator goes where the chain began, behind its own producers.
    py::ssize_t index = static_cast<py::ssize_t>(graph_ops.size());
    for (py::handle op : absorbed) index = std::min(index, position_of(graph_ops, op));
    graph_edit().attr("replace_ops")(absorbed, producers, output_ops(c.root), fused);
    graph_ops.insert(index, fused);
    for (py::handle op : absorbed) remove_op(graph_ops, op);
    release_input(graph_ops, c.scatter_block, c.scatter);
    release_input(graph_ops, c.paddings, c.scatter);
    if (c.gather) {
        release_input(graph_ops, c.gather_block, c.gather);
        release_input(graph_ops, c.crops, c.gather);
    }
    settle_behind_producers(graph_ops, fused);
}

template <const char* Type, bool Gathered>
py::object replace_dilated(py::list graph_ops, py::object match_op, py::object reference_tracker) {
    const DilationChain c = dilation_chain(match_op, Gathered);
    if (!dilation_chain_is_private(c)) return py::none();
    py::object fused = build_dilated(c, Type, reference_tracker);
    operator_of(fused).gen_shape();
    rewire_dilated(graph_ops, c, fused);
    return fused;
}

constexpr char CONV[] = "Conv2D", DS_CONV[] = "DepthwiseConv2dNative";

}  // namespace

void bind_dilation_folds(py::module_& m, py::handle base) {
    py::object any = any_op();
    py::object scatter = node("SpaceToBatchND", {any, any, any});
    make_fold_class(m, base, "FoldConv2dDilation", node("BatchToSpaceND", {node("Conv2D", {scatter, any}), any, any}),
                    "SpaceToBatchND -> Conv2D -> BatchToSpaceND becomes one dilated Conv2D.",
                    &replace_dilated<CONV, true>);
    make_fold_class(m, base, "FoldDepthwiseConv2dDilation", node("DepthwiseConv2dNative", {scatter, any}),
                    "SpaceToBatchND -> DepthwiseConv2dNative becomes one dilated DepthwiseConv2dNative; the "
                    "BatchToSpaceND behind it stays.",
                    &replace_dilated<DS_CONV, false>);
}

}  // namespace npu::op_folds
