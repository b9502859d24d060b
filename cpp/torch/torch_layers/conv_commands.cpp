/*
 * Turns a convolution operator into hardware commands by running a callback inside
 * lower::write_commands and handing back what the commands read. The plain and transposed paths
 * share conv_command, which gathers the operands, and write_conv, which places the command; the
 * depthwise path delegates its sequence to the lowering. A transposed convolution is first spread
 * out in scratch memory, so expansion_tmp_size and expansion must agree on buffer sizes and order.
 * Results start as empty optionals that the callback fills, so an operator that writes nothing
 * yields an empty one.
 */
#include "conv_commands.hpp"

#include <algorithm>

#include "common/errors.hpp"
#include "common/shape_math.hpp"
#include "lowering/command_frame.hpp"
#include "lowering/compile_context.hpp"
#include "lowering/ops/conv.hpp"
#include "lowering/stream_keys.hpp"

namespace npu::torch_ops::commands {
namespace {

// The address is taken before lower::conv2d writes, so cmd_addr names the start of this command;
// in the transposed path that is behind the fills and copies already in the run.
void write_conv(lower::CommandRun& run, ConvCommand& c, const lower::Settings& s) {
    c.cmd_addr = run.next_cmd_addr();
    lower::conv2d(run, c.operands, c.window, s);
}

ConvCommand conv_command(int64_t data_addr, int64_t weight_addr, int64_t out_addr, const Shape& data_shape,
                         const Shape& weight_hwio, const Shape& out_shape, const lower::ConvWindow& window,
                         bool use_bias) {
    ConvCommand c;
    c.operands.data_addr = data_addr;
    c.operands.weight_addr = weight_addr;
    c.operands.out_addr = out_addr;
    c.operands.data_shape = data_shape;
    c.operands.weight_shape = weight_hwio;
    c.operands.out_shape = out_shape;
    c.operands.use_bias = use_bias;
    c.window = window;
    return c;
}

// Callers index entries 0 to 3 with unchecked operator[], so a shape of another rank has to be
// refused here first.
void check_nhwc(const Shape& s, const char* what) {
    if (s.size() != 4) fail_value(std::string("[BUG] ") + what + " is a channels-last shape of 4 entries");
}

}  // namespace

std::optional<ConvCommand> conv2d(ir::Operator& op, ir::Operator& data, int64_t weight_addr, const Shape& data_shape,
                                  const Shape& weight_hwio, const Shape& out_shape, const lower::ConvWindow& window,
                                  bool use_bias) {
    std::optional<ConvCommand> c;
    lower::write_commands(op, [&](lower::CommandRun& run, const lower::Settings& settings) {
        // Entry 2 of the [kh, kw, in, out] weight is the input channels and entry 3 the output
        // channels. Both limits are checked before the command is built, so a refused weight
        // leaves no convolution command in the run.
        lower::check_weight_rows(op.name_, weight_hwio.at(2), settings);
        lower::check_weight_cols(op.name_, weight_hwio.at(3), lower::conv_col_unit(settings));
        c = conv_command(lower::operand_address(op, data), weight_addr, lower::output_address(op), data_shape, weight_hwio,
                         out_shape, window, use_bias);
        write_conv(run, *c, settings);
    });
    return c;
}

std::optional<lower::DepthwiseCommand> depthwise(ir::Operator& op, ir::Operator& data, int64_t weight_addr,
                                                 const Shape& in, const Shape& weight_hwcm, const Shape& out,
                                                 const lower::ConvWindow& window, bool use_bias, int64_t own_bytes) {
    std::optional<lower::DepthwiseCommand> ds;
    lower::write_commands(op, [&](lower::CommandRun& run, const lower::Settings& settings) {
        check_nhwc(in, "a depthwise input");
        check_nhwc(out, "a depthwise output");
        const lower::DepthwiseOperands d =
            lower::ops::depthwise_operands(op, data, weight_addr, in, weight_hwcm, out, use_bias, own_bytes);
        ds = lower::depthwise(run, d, window, settings);
    });
    return ds;
}

int64_t expansion_tmp_size(const Shape& in, int64_t sh, int64_t sw) {
    check_nhwc(in, "a transposed convolution's input");
    const int64_t n = in[0], h = in[1], w = in[2], c = in[3];
    // Multiplies the dimensions and the F16 element size with overflow checks, so an oversized
    // shape is refused instead of wrapping to a small scratch size.
    auto bytes = [](std::initializer_list<int64_t> dims) {
        int64_t count = 1;
        for (int64_t d : dims) count = checked_mul(count, d);
        return checked_mul(count, ir::F16_BYTES);
    };
    // With both strides above 1 two buffers lie back to back: A widened, then B also heightened.
    // For in [1, 2, 3, 4] and strides (2, 2), A has 1*2*3*2*4 = 48 elements and B 96, so the
    // result is 144 times F16_BYTES.
    if (sh > 1 && sw > 1) return checked_add(bytes({n, h, w, sw, c}), bytes({n, h, sh, w, sw, c}));
    if (sh > 1) return bytes({n, h, sh, w, c});
    if (sw > 1) return bytes({n, h, w, sw, c});
    return 0;
}

Expansion expansion(const Shape& in, int64_t sh, int64_t sw, int64_t data_addr, int64_t tmp_addr) {
    check_nhwc(in, "a transposed convolution's input");
    const int64_t n = in[0], h = in[1], w = in[2], c = in[3];
    Expansion e;
    auto fill = [&](Shape shape, int64_t out) {
        lower::FillForm f;
        f.shape = std::move(shape);
        f.out_addr = out;
        e.fills.push_back(f);
    };
    // Copies `runs` packed runs of run_length elements, placing their starts `pitch` elements
    // apart in the destination. The gap of pitch - run_length elements is not written and keeps
    // the zeros of the preceding fill; with c = 4 and sw = 2, runs land at elements 0, 8, 16 and
    // so on.
    auto copy = [&](int64_t runs, int64_t run_length, int64_t pitch, int64_t from, int64_t to) {
        lower::CopyForm f;
        f.shape = {1, runs, run_length};
        f.data_channel_bias_width = run_length;
        f.data_width_bias_width = 1;
        f.out_channel_bias_width = pitch;
        f.out_width_bias_width = 1;
        f.data_addr = from;
        f.out_addr = to;
        e.copies.push_back(f);
    };
    if (sh > 1 && sw > 1) {
        // This must equal the first term of expansion_tmp_size, since B starts directly behind A;
        // a mismatch would overlap the buffers or run past the scratch.
        const int64_t a_bytes = checked_mul(checked_mul(checked_mul(n, h), checked_mul(w, sw)), checked_mul(c, ir::F16_BYTES));
        const int64_t b_addr = checked_add(tmp_addr, a_bytes);
        fill({n, h, w, checked_mul(c, sw)}, tmp_addr);
        copy(checked_mul(checked_mul(n, h), w), c, checked_mul(sw, c), data_addr, tmp_addr);
        // B is filled as h rows of width w*sh*sw but read as h*sh rows of width w*sw: the same
        // elements in the same order. A whole widened row of w*sw*c elements is copied at a pitch
        // of sh such rows, leaving sh - 1 zero rows behind it.
        fill({n, h, checked_mul(checked_mul(w, sh), sw), c}, b_addr);
        copy(checked_mul(n, h), checked_mul(checked_mul(w, sw), c), checked_mul(checked_mul(checked_mul(w, sw), sh), c),
             tmp_addr, b_addr);
        e.conv_data_shape = {n, checked_mul(h, sh), checked_mul(w, sw), c};
        e.conv_data_addr = b_addr;
    } else if (sh > 1) {
        // With stride in height alone, whole input rows are copied directly from the input, so no
        // intermediate buffer is needed and the result starts at tmp_addr.
        fill({n, h, checked_mul(w, sh), c}, tmp_addr);
        copy(checked_mul(n, h), checked_mul(w, c), checked_mul(checked_mul(sh, w), c), data_addr, tmp_addr);
        e.conv_data_shape = {n, checked_mul(h, sh), w, c};
        e.conv_data_addr = tmp_addr;
    } else if (sw > 1) {
        fill({n, h, w, checked_mul(c, sw)}, tmp_addr);
        copy(checked_mul(checked_mul(n, h), w), c, checked_mul(sw, c), data_addr, tmp_addr);
        e.conv_data_shape = {n, h, checked_mul(w, sw), c};
        e.conv_data_addr = tmp_addr;
    } else {
        e.conv_data_shape = in;
        e.conv_data_addr = data_addr;
    }
    return e;
}

std::optional<TransposedCommands> transposed(ir::Operator& op, ir::Operator& data, int64_t weight_addr,
                                             const Shape& in, const Shape& weight_hwio, const Shape& out,
                                             const Shape& stride, const Shape& padding, const Shape& dilation,
                                             bool use_bias) {
    std::optional<TransposedCommands> written;
    lower::write_commands(op, [&](lower::CommandRun& run, const lower::Settings& settings) {
        // The vectors are indexed without bounds checks below, so their sizes are verified first.
        if (stride.size() != 2 || padding.size() != 2 || dilation.size() != 2 || weight_hwio.size() != 4)
            fail_value("[BUG] " + op.name_ + ": a transposed convolution's geometry has two entries a kind");
        const int64_t sh = stride[0], sw = stride[1];
        // Scratch is requested under the same condition that makes expansion_tmp_size nonzero; for
        // strides (1, 1) the 0 is never used as an address.
        const int64_t tmp = sh > 1 || sw > 1 ? lower::scratch_address(op) : 0;
        TransposedCommands t;
        t.expansion = expansion(in, sh, sw, lower::operand_address(op, data), tmp);
        // expansion pushes fills and copies in pairs, so one index serves both. A fill must
        // precede its copy or it would erase the data, and the second copy reads the buffer that
        // the first one wrote.
        for (size_t i = 0; i < t.expansion.fills.size(); ++i) {
            lower::fill(run, t.expansion.fills[i]);
            lower::copy(run, t.expansion.copies[i], settings);
        }
        lower::ConvWindow window;
        window.dilation_height = dilation[0];
        window.dilation_width = dilation[1];
        // The window's strides are left at their defaults because the expansion already applied
        // them. Kernel 3 with padding 1 gives 3 - 1 - 1 = 1: an input height of 4 at stride 2
        // expands to 8, and 8 + 2 - 3 + 1 = 8 rows come out. A padding above kernel - 1 would turn
        // negative here, which choose_form's contract rules out.
        window.pad_top = window.pad_bottom = weight_hwio[0] - padding[0] - 1;
        window.pad_left = window.pad_right = weight_hwio[1] - padding[1] - 1;
        t.conv = conv_command(t.expansion.conv_data_addr, weight_addr, lower::output_address(op),
                              t.expansion.conv_data_shape, weight_hwio, out, window, use_bias);
        write_conv(run, t.conv, settings);
        written = std::move(t);
    });
    return written;
}

}  // namespace npu::torch_ops::commands
