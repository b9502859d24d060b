// Pooling: MaxPool and AvgPool, lowered to the pooling command (a 1 x 1 maximum to a copy).
#include "pool.hpp"

#include <variant>

#include "common/hardware_limits.hpp"
#include "common/shape_math.hpp"
#include "common/window_padding.hpp"
#include "hook_support.hpp"
#include "lowering/compile_context.hpp"
#include "lowering/copy.hpp"
#include "lowering/data_move.hpp"
#include "lowering/flops.hpp"
#include "lowering/ops/pooling.hpp"
#include "lowering/pooling.hpp"

namespace npu::ops {

// The steps depend on their order: the shape and format checks come first, the window checks next,
// and the operator's shape, size and description are written only after the padding has passed.
// The four pad fields of f are filled along the way and are all 0 whenever this returns true.
bool pool_gen_shape(ir::Operator& op, PoolFields& f) {
    if (!every_input_shaped(op)) return false;
    const std::string& name = op.name_;
    require_input_count(op, op.type_, op.input_num_);
    const Shape& in = input_shape(op, 0);
    if (in.size() != 4 || f.data_format != "NHWC") fail("[ERROR] " + name + " Pool input0 shape error");
    // Window and stride agree on all axes, so windows never overlap, and the size check on ksize
    // below covers strides as well.
    if (f.ksize != f.strides) fail("[ERROR] " + name + " ksize is not equal to strides");
    const auto& window = limits::row(limits::Limit::PoolSide);
    const std::string range_message = "[ERROR] " + name + " ksize must in range [" + std::to_string(window.low) +
                                      ", " + std::to_string(window.high) + "]";
    // The length must be known before axes 1 and 2 are indexed. Only height and width are held to
    // the range; the batch and channel entries are not checked here.
    if (f.ksize.size() != 4) fail(range_message);
    for (int axis : {1, 2}) limits::check(limits::Limit::PoolSide, f.ksize[axis], range_message);
    const int64_t kh = f.ksize[1], kw = f.ksize[2], sh = f.strides[1], sw = f.strides[2];
    // A convolution without padding before the pooling is the usual cause (Keras's
    // default padding="valid" shrinks 13 x 13 to 11 x 11): padding keeps whole windows.
    if (in[1] % kh != 0 || in[2] % kw != 0)
        fail("[ERROR] " + name + " pool input shape " + ints_text(in) + " ksize " + ints_text(f.ksize) +
             " not supported, input h/w must be divisible by ksize: its input's " + std::to_string(in[1]) + " x " +
             std::to_string(in[2]) + " is no whole number of " + std::to_string(kh) + " x " + std::to_string(kw) +
             " windows; give the pooling an input of whole windows (in a Keras model, padding=\"same\" in the "
             "convolutions before it keeps their sizes)");
    int64_t oh = 0, ow = 0;
    // Both paddings give the same output for the inputs that get this far, since windows already
    // tile height and width exactly.
    if (f.padding == "SAME") {
        const WindowPadding h = same_padding(in[1], kh, sh), w = same_padding(in[2], kw, sw);
        oh = h.out, ow = w.out;
        f.pad_top = h.before, f.pad_bottom = h.after;
        f.pad_left = w.before, f.pad_right = w.after;
    } else if (f.padding == "VALID") {
        // With kh equal to sh this is in[1] / kh: a height of 12 with window and stride 2 gives
        // (12 - 2 + 2) / 2 = 6.
        oh = (in[1] - kh + sh) / sh;
        ow = (in[2] - kw + sw) / sw;
        f.pad_top = f.pad_bottom = f.pad_left = f.pad_right = 0;
    } else {
        fail("[ERROR] " + name + " Pool padding not supported");
    }
    // The lowering call is given no padding, so a nonzero amount has to be refused here.
    if (f.pad_top || f.pad_bottom || f.pad_left || f.pad_right) fail("[ERROR] " + name + " Pool padding not supported");
    op.shape_ = Shape{in[0], oh, ow, in[3]};
    op.size_ = checked_mul(count_at_least_one(own_shape(op)), ir::F16_BYTES);
    op.extra_info_ = f.data_format + ", strides: " + ints_text(f.strides) + ", k_size: " + ints_text(f.ksize) + ", " +
                     f.padding;
    return true;
}

int64_t pool_flops(const ir::Operator& op, const PoolFields& f) {
    // Entries 1 and 2 are read next, so three entries are enough here, whereas the shape step asks
    // for four. The count uses the output's shape, which pool_gen_shape must have set.
    if (f.ksize.size() < 3) fail_index("list index out of range");
    return lower::pool_flops(own_shape(op), f.data_format, f.ksize[1], f.ksize[2]);
}

void pool_prepare_content(const ir::Operator& op, const std::string& type) {
    refuse_constant_inputs(op, type + " prepare content is not supported");
}

void pool_write_op_cmd(ir::Operator& op, const PoolFields& f, bool average, lower::RequestRecord& request) {
    // This test comes before the shape guard, so an operator that writes nothing returns quietly
    // even when its shape step has not run.
    if (lower::writes_nothing(op)) return;
    // The 4-D input and window the commands read, as gen_shape checked them; a call
    // before gen_shape is refused instead of reading past their ends.
    const Shape& in = input_shape(op, 0);
    if (in.size() != 4 || f.ksize.size() != 4)
        fail("[BUG] " + op.name_ + " has no 4-D input and window yet: gen_shape has not run");
    // The result may be empty, in which case the request record stays as it was; otherwise it
    // holds whichever command form was written, and the visitor records that form.
    const auto written = lower::ops::write_pool_commands(op, input_of(op, 0), average, in, f.ksize[1], f.ksize[2]);
    if (written) std::visit([&](const auto& form) { lower::records::record(request, form); }, *written);
}

}  // namespace npu::ops
