// The plan of a zero padding: one fill, then the input's batch items copied into the
// output's interior.
#include "pad.hpp"

#include <type_traits>

#include "common/hardware_limits.hpp"
#include "common/shape_math.hpp"
#include "ir/operator.hpp"
#include "lowering/data_move.hpp"

namespace npu::lower::ops {

namespace copy_plan = ir::copy_plan;

namespace {

// The product of the entries from `from` up to, not including, `to`. An empty range gives 1, so a
// shape of rank 0 counts as one element; a zero entry gives 0.
int64_t count_between(const Shape& s, size_t from, size_t to) {
    int64_t n = 1;
    for (size_t i = from; i < to; ++i) n = checked_mul(n, s[i]);
    return n;
}

}  // namespace

ir::Bulk padded_value(const ir::Bulk& value, const Shape& in, const std::vector<std::pair<int64_t, int64_t>>& pairs) {
    const int64_t n_in = count_between(in, 0, in.size());
    if (value.count() != n_in)
        fail_value("a value of " + std::to_string(value.count()) + " elements does not fit the shape " + list_text(in));
    if (pairs.size() != in.size()) fail("[BUG] a pad of " + list_text(in) + " with " + std::to_string(pairs.size()) + " amounts");
    // Strides are taken over the output's shape, so an input index shifted by its leading pads
    // lands directly in `padded`. For `in` [2, 3] with pairs (1, 0) and (2, 1), the output is [3,
    // 6] with strides [6, 1], and input element (1, 2) goes to (1 + 1) * 6 + (2 + 2) = 16.
    Shape out, strides(in.size(), 1);
    for (size_t i = 0; i < in.size(); ++i) out.push_back(in[i] + pairs[i].first + pairs[i].second);
    for (size_t i = in.size(); i-- > 1;) strides[i - 1] = checked_mul(strides[i], out[i]);
    const int64_t n_out = count_between(out, 0, out.size());
    return value.visit([&](const auto& v) {
        using T = std::decay_t<decltype(v[0])>;
        std::vector<T> padded(static_cast<size_t>(n_out), T(0));
        Shape index(in.size(), 0);
        for (int64_t k = 0; k < n_in; ++k) {
            int64_t at = 0;
            for (size_t d = 0; d < in.size(); ++d) at += (index[d] + pairs[d].first) * strides[d];
            padded[static_cast<size_t>(at)] = v[static_cast<size_t>(k)];
            // Steps `index` like an odometer, last axis first, carrying when an axis wraps. This
            // keeps it in step with `k`, which walks the input in row-major order.
            for (size_t d = in.size(); d-- > 0;) {
                if (++index[d] < in[d]) break;
                index[d] = 0;
            }
        }
        return ir::Bulk(std::move(padded), ir::Bulk::Dims{n_out}).typed(value.element_type());
    });
}

PadRecord pad_record(const Shape& in, const std::vector<std::pair<int64_t, int64_t>>& pairs) {
    PadRecord r;
    const size_t rank = in.size();
    // A rank outside 1 to 4, or pairs of another count, gives the default record: one batch item
    // and no leading amounts.
    if (rank < 1 || rank > 4 || pairs.size() != rank) return r;
    r.pad_c0 = pairs[rank - 1].first;
    if (rank >= 2) r.pad_w0 = pairs[rank - 2].first;
    if (rank >= 3) r.pad_h0 = pairs[rank - 3].first;
    if (rank == 4) r.dim4_batch = in[0];
    return r;
}

std::vector<copy_plan::Block> pad_item_blocks(const copy_plan::Block& preferred, const Shape& item) {
    if (copy_plan::fits(preferred)) return {preferred};
    const int64_t c_in = preferred.data_channel, c_out = preferred.out_channel;
    const int64_t w_in = item.size() >= 2 ? item[item.size() - 2] : 1;
    const int64_t rows = item.size() >= 3 ? count_between(item, 0, item.size() - 2) : 1;
    const int64_t row_in = checked_mul(preferred.data_width, c_in), row_out = checked_mul(preferred.out_width, c_out);
    // With equal channels a row is contiguous on both sides, so one run covers it. An item [2, 3,
    // 4] going into width 5 is 2 runs of 12 elements, stepping 12 in the source and 20 in the
    // output.
    if (c_in == c_out) return copy_plan::plan({rows, checked_mul(w_in, c_in), row_in, row_out}, copy_plan::Block{});
    std::vector<copy_plan::Block> blocks;
    // Padded channels leave a gap after each pixel, so the plan's steps are spent on pixels and
    // the row's step goes into the offsets. An item [2, 3, 4] going into width 5 and 6 channels
    // has its second row at source 12, output 30.
    for (int64_t h = 0; h < rows; ++h)
        for (copy_plan::Block b : copy_plan::plan({w_in, c_in, c_in, c_out}, copy_plan::Block{})) {
            b.src_offset = checked_add(b.src_offset, checked_mul(h, row_in));
            b.dst_offset = checked_add(b.dst_offset, checked_mul(h, row_out));
            blocks.push_back(std::move(b));
        }
    return blocks;
}

CopyForm pad_commands(CommandRun& run, const Shape& in, const Shape& out, const PadRecord& r, int64_t in_addr,
                      int64_t out_addr, const Settings& s, const std::string& rank_refusal) {
    const size_t rank = in.size();
    limits::check(limits::Limit::PadRank, static_cast<int64_t>(rank), rank_refusal);
    FillForm zeros;
    zeros.shape = out;
    zeros.out_addr = out_addr;
    // The fill covers the interior too, so it must come before the copies or it would erase them.
    fill(run, zeros);

    const int64_t c_in = in[rank - 1], c_out = out[rank - 1];
    const int64_t w_in = rank >= 3 ? in[rank - 2] : 1, w_out = rank >= 3 ? out[rank - 2] : 1;
    // A single batch item keeps its leading 1, which only multiplies the row count by one.
    const Shape item = r.dim4_batch > 1 ? Shape(in.begin() + 1, in.end()) : in;
    copy_plan::Block preferred;
    preferred.shape = item;
    preferred.data_channel = c_in;
    preferred.data_width = w_in;
    preferred.out_channel = c_out;
    preferred.out_width = w_out;
    const std::vector<copy_plan::Block> blocks = pad_item_blocks(preferred, item);
    // One element size for every byte count: the tensors hold fp16.
    const int64_t pad_offset = checked_mul(r.pad_h0 * w_out * c_out + r.pad_w0 * c_out + r.pad_c0, ir::F16_BYTES);
    // Bytes from one batch item to the next: [2, 2, 3, 4] holds 48 elements, 96 bytes, so 48 per
    // item. Dividing the output by the same batch count relies on the batch axis gaining no
    // padding.
    const int64_t in_item = floor_div(checked_mul(shape_count(in), ir::F16_BYTES), r.dim4_batch);
    const int64_t out_item = floor_div(checked_mul(shape_count(out), ir::F16_BYTES), r.dim4_batch);
    CopyForm last;
    for (int64_t i = 0; i < r.dim4_batch; ++i) {
        const int64_t src = checked_add(in_addr, i * in_item);
        const int64_t dst = checked_add(out_addr, checked_add(i * out_item, pad_offset));
        // Read before the copies are appended, so it is the address where this item's commands
        // begin.
        last.cmd_addr = run.next_cmd_addr();
        copy_blocks(run, blocks, src, dst, s);
        last.data_addr = src;
        last.out_addr = dst;
    }
    // The form describes the uncut request, even where `blocks` holds several smaller copies.
    last.shape = item;
    last.data_channel_bias_width = c_in;
    last.data_width_bias_width = w_in;
    last.out_channel_bias_width = c_out;
    last.out_width_bias_width = w_out;
    return last;
}

}  // namespace npu::lower::ops
