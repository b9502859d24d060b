/*
 * Turns weights and bias into the stream of 16-bit codes a command reads, and also prunes and
 * compresses weights. Both stream functions start from weight_plan, which fixes shape, tiling and
 * bias slots, then slot_bias narrows the bias to float32, and the layout code fills buffers sized
 * from the plan. A source whose layout reads in order is streamed in pieces; otherwise it is read
 * whole and passed to lay_out_weights. Pruning and compression work on plain float arrays and
 * share no state with the layouts.
 */
#include "weights.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "commands/instr_gen/mac_params.hpp"
#include "commands/instr_gen/prune.hpp"
#include "commands/instr_gen/weight_compression.hpp"
#include "commands/instr_gen/weight_layout.hpp"
#include "common/errors.hpp"
#include "common/shape_math.hpp"

namespace npu::lower {
namespace {

namespace layout = instr::layout;

// Bounds-checked read of a shape entry, so a shape that is too short fails with a message instead
// of reading past its end.
int64_t dim(const Shape& shape, size_t i) {
    if (i >= shape.size()) fail_index("list index out of range: weight_shape has no entry " + std::to_string(i));
    return shape[i];
}

// The source's rows are read in pieces of about this many bytes.
constexpr std::size_t ROW_PIECE_BYTES = 256 * 1024;

// The plan of `kind` for `count` weight values of `shape` and a bias of `bias_len` values,
// the source's count checked against it.
layout::WeightPlan weight_plan(WeightKind kind, int64_t count, const Shape& shape, int64_t bias_len,
                               const Settings& s) {
    layout::WeightPlan plan;
    if (kind == WeightKind::MatMul) {
        // Entries after the first two are ignored for MatMul.
        plan.shape = {dim(shape, 0), dim(shape, 1)};
        plan.view = layout::matrix_view(plan.shape[0], plan.shape[1]);
        plan.row_unit = s.mac.row_unit;
        plan.col_unit = s.col_unit_by_switch();
    } else {
        // Called for the bounds check alone: a three-entry shape fails at i = 3, before the copy
        // below could run past its end. Entries after the fourth are dropped.
        for (size_t i = 0; i < 4; ++i) dim(shape, i);
        plan.shape = Shape(shape.begin(), shape.begin() + 4);
    }
    if (kind == WeightKind::Conv2d) {
        plan.view = layout::conv_view(plan.shape[0], plan.shape[1], plan.shape[2], plan.shape[3]);
        plan.row_unit = s.mac.row_unit;
        // the conv2d command's own column unit for 16-bit data, weights and output
        plan.col_unit = instr::mac::conv_col_unit(s.mac, "int16", "int16", "int16");
    }
    if (kind == WeightKind::Depthwise) {
        plan.order = layout::WeightPlan::Order::Channels;
        // For shape {3, 3, 32, 2} this gives 9 taps and 64 channels.
        plan.taps = checked_mul(plan.shape[0], plan.shape[1]);
        plan.channels = checked_mul(plan.shape[2], plan.shape[3]);
        layout::check_source_count(count, plan.shape);  // the kernel before the bias is looked at
        // A bias length of 0 means no bias and passes. With 64 channels, a bias of 32 values is
        // refused.
        if (bias_len && bias_len != plan.channels)
            fail_value("cannot reshape array of size " + std::to_string(bias_len) + " into shape (" +
                       std::to_string(plan.channels) + ",1): the bias needs one value per output channel");
        plan.slots = layout::channel_bias_slots(plan.channels, plan.taps, bias_len);
    } else {
        // The slots are derived from the view and both units, so the branches above must have set
        // them first.
        plan.slots = layout::tile_bias_slots(plan.view, plan.row_unit, plan.col_unit, bias_len);
    }
    layout::check_source_count(count, plan.shape);
    return plan;
}

// The bias as the plan's slots index it, in float32.
std::vector<float> slot_bias(const layout::WeightPlan& plan, const std::vector<double>& bias) {
    // The largest end over the slots is the bias length the stream needs. Slots covering 0..16 and
    // 16..24 give 24: a bias of 20 values fails, while one of 30 has its last 6 ignored. Without
    // slots the result is empty.
    int64_t bias_end = 0;
    for (const layout::BiasSlot& slot : plan.slots) bias_end = std::max(bias_end, slot.begin + slot.count);
    if (bias_end > static_cast<int64_t>(bias.size())) fail_index("list index out of range");
    std::vector<float> bias_full(static_cast<size_t>(bias_end));
    for (int64_t i = 0; i < bias_end; ++i) bias_full[static_cast<size_t>(i)] = static_cast<float>(bias[static_cast<size_t>(i)]);
    return bias_full;
}

}  // namespace

WeightStream lay_out_weight_codes(WeightKind kind, const contents::ContentSource& source, const Shape& shape,
                                  const std::vector<double>& bias, const Settings& s) {
    // The division below would silently drop a trailing partial value; with 4-byte floats, 10
    // bytes would pass as 2 values.
    if (source.size() % sizeof(float) != 0)
        fail_value("a float32 weight of " + std::to_string(source.size()) + " bytes is no whole count of values");
    const int64_t count = static_cast<int64_t>(source.size() / sizeof(float));
    const layout::WeightPlan plan = weight_plan(kind, count, shape, static_cast<int64_t>(bias.size()), s);
    // A layout that jumps around in its source can't be fed from a forward reader. The bytes in
    // `whole` must outlive the call, because the values are passed as a pointer into them.
    if (!layout::reads_in_order(plan)) {
        const contents::Bytes whole = source.read();
        return lay_out_weights(kind, reinterpret_cast<const float*>(whole.data), count, shape, bias, s,
                               StreamForm::CodesOnly);
    }
    const std::vector<float> bias_full = slot_bias(plan, bias);
    WeightStream out;
    // The layout writes through a raw pointer, so the buffer needs its full size beforehand.
    // `values` stays empty.
    out.codes.resize(static_cast<size_t>(plan.weight_count() + plan.bias_count()));
    contents::PieceReader rows(source, ROW_PIECE_BYTES);
    // The layout asks for its next n values and the callback turns that into bytes: 5 values are a
    // request for 20 bytes.
    layout::lay_out_codes_in_order(
        [&](int64_t n) { return reinterpret_cast<const float*>(rows.next(static_cast<std::size_t>(n) * sizeof(float))); },
        plan, bias_full.data(), out.codes.data());
    // Leftover bytes would mean the codes cover just part of the weight, so the stream is refused
    // rather than returned.
    if (!rows.done()) fail("[BUG] a layout in order left part of its source unread");
    return out;
}

WeightStream lay_out_weights(WeightKind kind, const float* values, int64_t count, const Shape& shape,
                             const std::vector<double>& bias, const Settings& s, StreamForm form) {
    const layout::WeightPlan plan = weight_plan(kind, count, shape, static_cast<int64_t>(bias.size()), s);
    const int64_t nw = plan.weight_count(), nb = plan.bias_count();
    // The bias as the slots index it, and its places in the stream.
    const std::vector<float> bias_full = slot_bias(plan, bias);
    WeightStream out;
    out.codes.resize(static_cast<size_t>(nw + nb));
    if (form == StreamForm::CodesOnly) {
        layout::lay_out_codes(values, plan, bias_full.data(), out.codes.data());
        return out;
    }
    out.values.resize(static_cast<size_t>(nw + nb));
    layout::lay_out(values, plan, bias_full.data(), out.values.data(), out.codes.data());
    // The codes at the bias places are encoded again from the laid-out floats under this rule,
    // replacing what lay_out wrote there. The weight codes are left alone.
    const layout::CodeRule half = layout::code_rule(false, 0.0, "fp16");
    int64_t placed = 0;
    for (const layout::BiasSlot& slot : plan.slots) {
        for (int64_t i = 0; i < slot.count; ++i) {
            // `after` leaves out the bias values already in the stream, so `placed` is added. With
            // two slots of 16 values after 64 and 128 weights, the first fills 64..79 and the
            // second 144..159. This relies on the slots being in stream order.
            const size_t at = static_cast<size_t>(slot.after + placed + i);
            layout::encode_codes(out.values.data() + at, 1, half, out.codes.data() + at);
        }
        placed += slot.count;
    }
    return out;
}

void prune(float* values, size_t n, double share) {
    const int64_t count = instr::prune_count(static_cast<int64_t>(n), share);
    if (n == 0 || count <= 0) return;  // nothing is below the smallest magnitude
    // The magnitudes are kept apart from the values because the last loop pairs the two by index;
    // their order must not change while the gate is found.
    std::vector<double> magnitudes(n);
    for (size_t i = 0; i < n; ++i) magnitudes[i] = std::fabs(static_cast<double>(values[i]));
    // The comparison with the gate is strict, so ties at the gate survive: with a gate of 0.5,
    // -0.4 becomes 0 and -0.5 stays.
    const double gate = instr::prune_gate(magnitudes, count);
    for (size_t i = 0; i < n; ++i)
        if (magnitudes[i] < gate) values[i] = 0.0f;
}

CompressedWeights compress(const float* values, size_t n, const std::optional<std::array<double, 2>>& range) {
    const std::vector<double> weights(values, values + n);
    // The clip bounds go in as a pair of pointers, both null when no range is given.
    const instr::compression::Compressed c =
        instr::compression::compress(weights, range ? &(*range)[0] : nullptr, range ? &(*range)[1] : nullptr);
    CompressedWeights out;
    // The reader splits the buffer at this count: 4 mask words and 50 value words give 54 words
    // with mask_count 4.
    out.mask_count = c.mask.size();
    out.words.reserve(c.mask.size() + c.values.size());
    out.words.insert(out.words.end(), c.mask.begin(), c.mask.end());
    out.words.insert(out.words.end(), c.values.begin(), c.values.end());
    out.scale = instr::compression::SCALE_ONE;
    out.bias = instr::compression::BIAS_ZERO;
    return out;
}

}  // namespace npu::lower
