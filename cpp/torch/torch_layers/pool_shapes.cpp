#include "pool_shapes.hpp"

#include <string>

#include "common/errors.hpp"
#include "common/shape_math.hpp"
#include "lowering/compile_context.hpp"
#include "op_support.hpp"

namespace npu::torch_ops::shape_step {
namespace {

// The output's shape and its bytes in the compile's element size: each step sets it last,
// once nothing of it can fail any more.
void set_output(ir::Operator& op, const Shape& shape) {
    op.set_own_shape(shape);
    op.size_ = lower::tensor_bytes(op, shape);
}

}  // namespace

Shape window_pool(ir::Operator& op, ir::Operator& data, pool::WindowKind kind, const WindowFields& f) {
    const bool average = kind == pool::WindowKind::Average;
    const pool::WindowPool w =
        pool::check_window_pool(kind, op.name_, dims_of(data), f.kernel, f.stride, f.padding, average ? Shape{} : f.dilation);
    set_output(op, w.out_shape);
    return w.stride;
}

Adaptive adaptive_pool(ir::Operator& op, ir::Operator& data, const Shape& output_size) {
    const Shape in = dims_of(data);
    if (in.size() != 4) fail("[ERROR] AdaptiveAvgPool2d operator " + op.name_ + ": input shape must be 4 dimensions.");
    // An entry other than 1 must be the input's own extent: the mean leaves that axis as it is.
    pool::check_adaptive_output_size({in[1], in[2]}, output_size, list_text(output_size));
    Adaptive out;
    out.axes = pool::adaptive_reduced_axes(op.name_, output_size);
    out.passes = reduce::reduce_passes(in, out.axes);
    set_output(op, {in[0], output_size[0], output_size[1], in[3]});
    return out;
}

Reduction reduction(ir::Operator& op, ir::Operator& data, const ReduceFields& f, bool ns_input, const Layout& input_layout,
                    bool own_format_same) {
    const Shape in = dims_of(data);
    reduce::check_rank(op.name_, in);
    Reduction out;
    out.axes = reduce::reduced_axes(op.name_, f.dim, in.size(), ns_input, ns_input ? input_layout : std::nullopt);
    // A scalar input has no axis to reduce: its reduction is a copy, without passes.
    if (!out.axes.empty()) out.passes = reduce::reduce_passes(in, out.axes);
    out.keeps_input_layout = f.keepdim;
    if (!f.keepdim) out.layout = reduce::output_transpose_dim(false, own_format_same, std::nullopt, in.size(), out.axes);
    set_output(op, reduce::output_shape(in, out.axes, f.keepdim));
    return out;
}

upsample::Plan upsample(ir::Operator& op, ir::Operator& data, int64_t s) {
    const Shape in = dims_of(data);
    if (in.size() != 4) fail("[ERROR] The input of NPU UpSampleNearest operator only supports four-dimensions tensor!");
    if (s < 1) fail("[ERROR] UpSampleNearest operator " + op.name_ + ": scale_factor " + std::to_string(s) + " must be 1 or more");
    upsample::Plan plan = upsample::plan(in, s);
    set_output(op, plan.out_shape);
    return plan;
}

}  // namespace npu::torch_ops::shape_step
