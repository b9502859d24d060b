/*
 * Turns a reduction into a chain of reduce commands and works out the temporary bytes that chain
 * needs. dim_type picks the kind and its sizes, tmp_size checks those sizes against what the
 * commands can cover, and reduce_all, reduce_channel or reduce_width fills a Chain. The size
 * limits are tested in the size functions and not again by the builders, so a request should pass
 * tmp_size before its chain is built. Partial results go to tmp_addr and are read back by the last
 * command, so the order of the chain matters.
 */
#include "reduce_cmd.hpp"

#include "common/shape_math.hpp"
#include "op_tiler.hpp"
#include "op_words.hpp"
#include "tables_data_move.hpp"

namespace npu::instr {
namespace {

constexpr int64_t GROUP = tiling::UNIT_CHANNEL;  // values per group: 64
constexpr int64_t PARTIAL_SIZE = op::F16_SIZE;    // a partial result is fp16
// Format code that matches PARTIAL_SIZE: commands write partial results with it and the final
// command reads them with it, so the two constants must change together.
constexpr int64_t PARTIAL_CODE = 0;

// ---- Classification and sizes ------------------------------------------------

void require_group_unit(int64_t unit) {
    if (unit != GROUP)
        fail("[ERROR] Reduce splits channels into groups of " + std::to_string(GROUP) +
             ": Config.OP_FP16_UNIT_CHANNEL must be " + std::to_string(GROUP) + ", not " + std::to_string(unit));
}

// Builds one chain: a working command holds the shared fields, every command packs its
// own over it and is appended as a copy.
class Chain {
public:
    // Packs the fields that stay the same along the chain. The request is kept by reference, so it
    // must outlive the Chain.
    Chain(const ReduceRequest& r, int64_t reduce_axis) : r_(r) {
        pack(work_, NPU_FIELD(tables::REDUCE, "op_type"), op::TYPE_ID);
        pack(work_, NPU_FIELD(tables::REDUCE, "next_addr_mode"), 0);
        pack(work_, NPU_FIELD(tables::REDUCE, "addr_mode"), 0);
        pack(work_, NPU_FIELD(tables::REDUCE, "clr_cache"), 1);
        pack(work_, NPU_FIELD(tables::REDUCE, "reduce_axis"), reduce_axis);
        pack(work_, NPU_FIELD(tables::REDUCE, "reduce_mode"), r.mode);
        pack(work_, NPU_FIELD(tables::REDUCE, "proc_type"), op::REDUCE_PROC);
        out_scale_ = op::scale_word(r.out_scale);
        in_scale_ = op::scale_word(r.data_scale);
    }

    // What differs between the commands of one chain. Strides count elements, not bytes: the c
    // strides step from position to position, the wc strides from row to row.
    struct Cmd {
        int64_t height, width, channel;
        int64_t data_addr, in_format, out_addr, out_format;
        int64_t in_wc_stride, in_c_stride, out_wc_stride, out_c_stride;
        double divisor;
    };

    // The working command keeps its values between calls, so each field that can vary is packed
    // again here; one left out would carry over from the previous command.
    void add(const Cmd& c) {
        // Taken before the append, so it is this command's own position in the chain, from which
        // its link to the next one is computed.
        const int64_t index = static_cast<int64_t>(out_.size());
        pack(work_, NPU_FIELD(tables::REDUCE, "next_cmd_addr"), op::next_address(r_.cmd_addr, index));
        // Set on the first command only; later commands of the chain pack 0 over the constructor's
        // 1.
        pack(work_, NPU_FIELD(tables::REDUCE, "clr_cache"), index == 0 ? 1 : 0);
        pack(work_, NPU_FIELD(tables::REDUCE, "height"), c.height);
        pack(work_, NPU_FIELD(tables::REDUCE, "width"), c.width);
        pack(work_, NPU_FIELD(tables::REDUCE, "channel"), c.channel);
        pack(work_, NPU_FIELD(tables::REDUCE, "data_addr"), c.data_addr);
        pack(work_, NPU_FIELD(tables::REDUCE, "in_format"), c.in_format);
        pack(work_, NPU_FIELD(tables::REDUCE, "out_addr"), c.out_addr);
        pack(work_, NPU_FIELD(tables::REDUCE, "out_format"), c.out_format);
        pack(work_, NPU_FIELD(tables::REDUCE, "in_wc_stride"), c.in_wc_stride);
        pack(work_, NPU_FIELD(tables::REDUCE, "in_c_stride"), c.in_c_stride);
        pack(work_, NPU_FIELD(tables::REDUCE, "out_wc_stride"), c.out_wc_stride);
        pack(work_, NPU_FIELD(tables::REDUCE, "out_c_stride"), c.out_c_stride);
        pack(work_, NPU_FIELD(tables::REDUCE, "para"), op::half_word(c.divisor));
        pack(work_, NPU_FIELD(tables::REDUCE, "in_scale"), in_scale_);
        pack(work_, NPU_FIELD(tables::REDUCE, "out_scale"), out_scale_);
        std::copy(work_, work_ + op::INS_NUM, op::add_op(out_));
    }

    const CommandStream& stream() const { return out_; }

private:
    const ReduceRequest& r_;
    uint32_t work_[op::INS_NUM] = {};
    uint32_t out_scale_ = 0, in_scale_ = 0;
    CommandStream out_;
};

// Every value of the tensor to one value: one command over at most 64 values, else the
// groups of 64 (and the rest) into partial results and one command over those.
}  // namespace

// Folds the shape around the axis into h (before), w (the axis) and c (after). Shape {2, 3, 4}
// along axis 1 gives reduce_width with 2, 3, 4; along axis -1 it gives h = 6, w = 4, c = 1, so
// reduce_channel with 6 positions of 4 values.
DimType dim_type(const std::vector<int64_t>& shape, int64_t axis) {
    const int64_t rank = static_cast<int64_t>(shape.size());
    if (axis < 0) axis += rank;  // counted from the end
    if (axis < 0 || axis >= rank) fail_index("list index out of range: axis outside the shape");
    const int64_t h = count_at_least_one(std::vector<int64_t>(shape.begin(), shape.begin() + axis));
    const int64_t w = shape[static_cast<size_t>(axis)];
    const int64_t c = count_at_least_one(std::vector<int64_t>(shape.begin() + axis + 1, shape.end()));
    // The reduced length moves into the c slot here and in the next case, because those values lie
    // side by side in memory. This test must come first, since the next one would also match it.
    if (c == 1 && h == 1) return {"reduce_all", 1, 1, w};
    if (c == 1) return {"reduce_channel", 1, h, w};
    return {"reduce_width", h, w, c};
}

// Mean shares the mode of Sum: what tells them apart is the divisor, which the builders set from
// the request's mean flag.
int64_t reduce_mode(const std::string& type) {
    if (type == "Sum" || type == "Mean") return 0;
    if (type == "Max") return 1;
    if (type == "Min") return 2;
    fail("[BUG] reduce type " + type + " error");
}

// The bytes of one partial result, for a request whose output format is `format`.
int64_t partial_size(const std::optional<std::string>& format) {
    // The format is only validated; it does not change the size, because partial results are fp16
    // whatever the output is.
    if (!format) fail_attribute("'ReduceCmd' object has no attribute 'format'");
    if (!op::is_format(*format)) fail("[ERROR] out_format " + *format + " not supported");
    return PARTIAL_SIZE;
}

// Up to 64 values need no buffer, and the format is then not looked at. For c = 200 there are 3
// full groups and a rest of 8, so 4 partial results and 8 bytes. The largest c that passes the
// 64-partial limit is 4096.
int64_t all_tmp_size(int64_t c, const std::optional<std::string>& format) {
    if (c <= GROUP) return 0;
    const int64_t groups = c / GROUP;
    const int64_t partials = groups + (c % GROUP > 0 ? 1 : 0);
    // The final command reduces the partial results as one position of at most 64.
    if (groups > tiling::UNIT_WIDTH || partials > GROUP)
        fail("[ERROR] Reduce num " + std::to_string(c) + " is not supported");
    return partials * partial_size(format);
}

// One partial result per position and group: w = 10 and c = 100 give 2 groups, 20 results and 40
// bytes. More than 64 groups would not fit the final command's single group.
int64_t channel_tmp_size(int64_t w, int64_t c, const std::optional<std::string>& format) {
    const int64_t groups = (c + GROUP - 1) / GROUP;
    if (groups > GROUP) fail("[ERROR] Reduce channel num " + std::to_string(c) + " is not supported");
    return checked_mul(groups, w) * partial_size(format);
}

// Needs no buffer, as each command writes finished results. The channel count is not limited here
// because reduce_width adds a command for every further 64 channels.
int64_t width_tmp_size(int64_t h, int64_t w) {
    // One command covers every row and position: both must fit their 12-bit fields.
    if (h > tiling::UNIT_HEIGHT || w > tiling::UNIT_WIDTH)
        fail("[ERROR] Reduce height num " + std::to_string(h) + " or width num " + std::to_string(w) +
             " is not supported");
    return 0;
}

int64_t tmp_size(const DimType& t, const std::optional<std::string>& format) {
    if (t.name == "reduce_all") return all_tmp_size(t.c, format);
    if (t.name == "reduce_channel") return channel_tmp_size(t.w, t.c, format);
    return width_tmp_size(t.h, t.w);
}

// ---- Commands ------------------------------------------------------------------

CommandStream reduce_all(const ReduceRequest& r, int64_t channel, int64_t unit) {
    const op::Format in = op::require_format(r.data_format, "in_format");
    const op::Format out = op::require_format(r.out_format, "out_format");
    // For a mean, the divisor is the full count and is applied once, in the command that writes
    // the output. Dividing inside the groups would give a short last group too much weight.
    const double divisor = r.mean ? static_cast<double>(channel) : 1.0;
    Chain chain(r, 0);
    if (channel <= GROUP) {
        chain.add({1, 1, channel, r.data_addr, in.code, r.out_addr, out.code, channel, channel, 1, 1, divisor});
        return chain.stream();
    }
    require_group_unit(unit);
    const int64_t groups = channel / GROUP;
    const int64_t rest = channel % GROUP;
    // The full groups are treated as positions of one row. With 200 values this is width 3 and
    // channel 64, leaving partial results 0 to 2 next to each other.
    chain.add({1, groups, GROUP, r.data_addr, in.code, r.tmp_addr, PARTIAL_CODE, groups * GROUP, GROUP, groups, 1, 1.0});
    int64_t partials = groups;
    if (rest > 0) {
        // The rest becomes one more partial result right behind the others: for 200 values, the 8
        // starting at element 192 go to slot 3.
        chain.add({1, 1, rest, op::element_address(r.data_addr, groups * GROUP, in.size), in.code,
                   op::element_address(r.tmp_addr, groups, PARTIAL_SIZE), PARTIAL_CODE, groups, groups, 1, 1, 1.0});
        ++partials;
    }
    // Reduces the adjacent partial results to the output value, for example 4 of them with divisor
    // 200 for a mean of 200 values.
    chain.add({1, 1, partials, r.tmp_addr, PARTIAL_CODE, r.out_addr, out.code, partials, partials, 1, 1, divisor});
    return chain.stream();
}

// Each of `width` positions reduces its `channel` adjacent values: one command when they
// fit one group, else one command per group into partial results (position-major) and
// a final command over each position's partial results.
CommandStream reduce_channel(const ReduceRequest& r, int64_t width, int64_t channel, int64_t unit) {
    // Must precede the integer division below, which is undefined for a zero unit.
    if (unit == 0) fail_zero_division("float division by zero");
    const int64_t groups = (channel + unit - 1) / unit;
    const op::Format in = op::require_format(r.data_format, "in_format");
    const double divisor = r.mean ? static_cast<double>(channel) : 1.0;
    Chain chain(r, 0);
    // A single group needs no partial results, so this path also accepts a unit other than 64.
    if (groups == 1) {
        const op::Format out = op::require_format(r.out_format, "out_format");
        chain.add({1, width, channel, r.data_addr, in.code, r.out_addr, out.code, width * channel, channel, width, 1,
                   divisor});
        return chain.stream();
    }
    require_group_unit(unit);
    for (int64_t i = 0; i < groups; ++i) {
        // The last group takes what is left: 100 channels with unit 64 give groups of 64 and 36.
        const int64_t c = i == groups - 1 ? channel - (groups - 1) * unit : unit;
        // Input steps by the whole channel count, so each command sees its own slice of every
        // position. Output steps by the group count, so position p of group i lands in slot p x
        // groups + i and the partial results of one position end up adjacent, as the final command
        // needs.
        chain.add({1, width, c, op::element_address(r.data_addr, i * unit, in.size), in.code,
                   op::element_address(r.tmp_addr, i, PARTIAL_SIZE), PARTIAL_CODE, width * channel, channel,
                   width * groups, groups, 1.0});
    }
    if (!op::is_format(r.out_format)) fail("[ERROR] out_format " + r.out_format + " not supported");
    const op::Format out = op::require_format(r.out_format, "out_format");
    chain.add({1, width, groups, r.tmp_addr, PARTIAL_CODE, r.out_addr, out.code, width * groups, groups, 1, 1, divisor});
    return chain.stream();
}

// `height` rows of `width` positions of `channel` values: every channel of a row is
// reduced across the row's positions, one command per group of 64 channels.
CommandStream reduce_width(const ReduceRequest& r, int64_t height, int64_t width, int64_t channel,
                           int64_t unit) {
    require_group_unit(unit);
    const int64_t groups = (channel + GROUP - 1) / GROUP;
    // Axis 1 reduces across the positions, while the other two builders use 0.
    Chain chain(r, 1);
    // No channels give an empty stream, and the formats are then not checked.
    if (groups <= 0) return chain.stream();
    const op::Format in = op::require_format(r.data_format, "in_format");
    const op::Format out = op::require_format(r.out_format, "out_format");
    const double divisor = r.mean ? static_cast<double>(width) : 1.0;
    // Groups hold different channels, so nothing has to be combined afterwards and each command
    // carries the mean's divisor itself. For 130 channels the groups are 64, 64 and 2, the last
    // starting at element 128 of both input and output.
    for (int64_t i = 0; i < groups; ++i) {
        const int64_t c = i == groups - 1 ? channel - (groups - 1) * GROUP : GROUP;
        chain.add({height, width, c, op::element_address(r.data_addr, i * GROUP, in.size), in.code,
                   op::element_address(r.out_addr, i * GROUP, out.size), out.code, width * channel, channel, channel,
                   channel, divisor});
    }
    return chain.stream();
}

}  // namespace npu::instr
