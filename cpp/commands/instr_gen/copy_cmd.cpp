/*
 * Plans a region copy and emits it in two steps that run in order. copy_geometry folds the shape
 * into rows, pixels and channels and settles the row extents; append_copy_cmds takes that result
 * with the same request, cuts the channels into blocks and packs one command for each. Addresses,
 * formats and pixel strides are still read from the request, but row extents only from the
 * geometry, because contiguous copies get new ones there. The stream grows only after every
 * command has been packed in a local buffer.
 */
#include "copy_cmd.hpp"

#include <algorithm>

#include "common/data_formats.hpp"
#include "common/shape_math.hpp"
#include "mcu_time_cmd.hpp"
#include "op_words.hpp"
#include "op_tiler.hpp"
#include "tables_data_move.hpp"

namespace npu::instr::copy {

std::optional<OpFormat> op_format(const std::string& name) {
    const DataFormat* f = find_format(name);
    if (!f) return std::nullopt;
    // An op command carries `code`; the same table row also holds a `mac_code` for the MAC-array
    // commands, which must not be mixed up with it.
    return OpFormat{static_cast<int>(f->code), f->size};
}

CopyGeometry copy_geometry(const CopyRequest& r) {
    const auto& shape = r.shape;
    if (shape.empty()) fail_index("list index out of range: the copy shape has no dimension");
    CopyGeometry g;
    g.channel = shape.back();
    // A region with a zero dimension holds nothing: no command copies it.
    if (std::find(shape.begin(), shape.end(), 0) != shape.end()) {
        // Channel 0 is what makes append_copy_cmds emit nothing: {4, 0, 8} must not keep its 8
        // channels.
        g.channel = 0;
        return g;
    }
    // An extent of 1 on both sides stands for pixels that follow each other without row gaps. If
    // only one side has it, the copy takes the strided path below with the extents as given.
    if (r.data_width_bias_width == 1 && r.out_width_bias_width == 1) {
        // Contiguous rows: the pixels split into rows of a length chosen here.
        const std::vector<int64_t> pixels(shape.begin(), shape.end() - 1);
        const auto hw = tiling::require_height_width(count_at_least_one(pixels), tiling::UNIT_WIDTH, tiling::UNIT_HEIGHT);
        g.height = hw.first;
        g.width = hw.second;
        // The extents must follow the chosen width so that rows stay back to back: with 6 pixels
        // cut into 2 rows of 3, row 1 starts at pixel 3. Keeping the request's 1 would start it at
        // pixel 1, inside row 0.
        g.data_width_bias_width = g.width;
        g.out_width_bias_width = g.width;
        return g;
    }
    if (shape.size() < 2) fail_index("list index out of range: a strided copy needs a shape of two dimensions or more");
    // All leading dimensions fold into rows, so {2, 4, 10, 16} gives 8 rows of 10 pixels with 16
    // channels, and one row extent has to hold across both leading dimensions.
    g.height = count_at_least_one(std::vector<int64_t>(shape.begin(), shape.end() - 2));
    g.width = shape[shape.size() - 2];
    g.data_width_bias_width = r.data_width_bias_width;
    g.out_width_bias_width = r.out_width_bias_width;
    // The caller's extents fix where each row starts, so an oversized plane is refused here and
    // not cut again as contiguous pixels are.
    if (g.width > tiling::UNIT_WIDTH || g.height > tiling::UNIT_HEIGHT)
        fail("[ERROR] width " + std::to_string(g.width) + " or height " + std::to_string(g.height) + " not supported");
    return g;
}

void append_copy_cmds(CommandStream& out, const CopyRequest& r, const CopyGeometry& g, const CopyParams& p) {
    using tables::COPY;
    static constexpr const Field& op_type = field_of(COPY, "op_type");
    static constexpr const Field& next_addr_mode = field_of(COPY, "next_addr_mode");
    static constexpr const Field& addr_mode = field_of(COPY, "addr_mode");
    static constexpr const Field& clr_cache = field_of(COPY, "clr_cache");
    static constexpr const Field& next_cmd_addr = field_of(COPY, "next_cmd_addr");
    static constexpr const Field& data_addr = field_of(COPY, "data_addr");
    static constexpr const Field& out_addr = field_of(COPY, "out_addr");
    static constexpr const Field& in_format = field_of(COPY, "in_format");
    static constexpr const Field& out_format = field_of(COPY, "out_format");
    static constexpr const Field& proc_type = field_of(COPY, "proc_type");
    static constexpr const Field& height = field_of(COPY, "height");
    static constexpr const Field& width = field_of(COPY, "width");
    static constexpr const Field& channel = field_of(COPY, "channel");
    static constexpr const Field& in_wc_stride = field_of(COPY, "in_wc_stride");
    static constexpr const Field& in_c_stride = field_of(COPY, "in_c_stride");
    static constexpr const Field& out_wc_stride = field_of(COPY, "out_wc_stride");
    static constexpr const Field& out_c_stride = field_of(COPY, "out_c_stride");
    static constexpr const Field& in_scale = field_of(COPY, "in_scale");
    static constexpr const Field& out_scale = field_of(COPY, "out_scale");

    tiling::check_plane(g.height, g.width, tiling::UNIT_WIDTH, tiling::UNIT_HEIGHT);
    // This return comes before the format look-ups, so an empty region with an unknown format adds
    // nothing and does not fail.
    if (tiling::channel_group_count(g.channel, p.unit_channel) <= 0) return;
    const auto in_fmt = op_format(r.data_format);
    if (!in_fmt) fail("[BUG] data_format " + r.data_format + " not supported");
    const auto out_fmt = op_format(r.out_format);
    if (!out_fmt) fail("[BUG] out_format " + r.out_format + " not supported");

    const CommandKind& kind = require_kind_by_id(OP_TYPE_ID);
    // Row strides are in elements: 10 pixels of 16 elements give 160. They come from the full
    // region, so a block holding only some of the channels still steps over the whole pixel.
    const int64_t in_wc = checked_mul(g.data_width_bias_width, r.data_channel_bias_width);
    const int64_t out_wc = checked_mul(g.out_width_bias_width, r.out_channel_bias_width);
    auto fill = [&](uint32_t* w, const tiling::Block& b) {
        pack(w, op_type, OP_TYPE_ID);
        pack(w, next_addr_mode, 0);
        pack(w, addr_mode, 0);
        pack(w, clr_cache, b.index == 0 ? 1 : 0);
        // Command b.index links to the one after it, 17 words further on, and the last links just
        // past the run. The commands must therefore be placed back to back from r.cmd_addr.
        pack(w, next_cmd_addr, checked_add(r.cmd_addr, checked_mul(kind.ins_num * UINT_SIZE, b.index + 1)));
        // The offset counts elements, and each side scales it by its own element size: for int8 to
        // fp16, offset 32 moves the input by 32 bytes and the output by 64.
        pack(w, data_addr, checked_add(r.data_addr, checked_mul(b.offset, in_fmt->size)));
        pack(w, out_addr, checked_add(r.out_addr, checked_mul(b.offset, out_fmt->size)));
        pack(w, in_format, in_fmt->code);
        pack(w, out_format, out_fmt->code);
        pack(w, proc_type, op::COPY_PROC);
        pack(w, height, b.height);
        pack(w, width, b.width);
        pack(w, channel, b.cur_channel);
        pack(w, in_wc_stride, in_wc);
        pack(w, in_c_stride, r.data_channel_bias_width);
        pack(w, out_wc_stride, out_wc);
        pack(w, out_c_stride, r.out_channel_bias_width);
        pack(w, in_scale, p.data_scale_bits);
        pack(w, out_scale, p.out_scale_bits);
    };
    // The last command has the largest addresses: if any field of the run overflows, the
    // first or the last command shows it, so both are checked before the run is built.
    {
        uint32_t probe[17] = {};
        // The first block takes a full unit or, if the region has fewer channels, all of them: 20
        // channels with a unit of 32 give 20.
        fill(probe, tiling::Block{0, 0, g.height, g.width, g.channel, std::min(g.channel, p.unit_channel)});
        fill(probe, tiling::last_channel_block(g.height, g.width, g.channel, p.unit_channel));
    }
    const auto blocks = tiling::channel_blocks(g.height, g.width, g.channel, p.unit_channel, tiling::UNIT_WIDTH,
                                               tiling::UNIT_HEIGHT);
    if (blocks.empty()) return;
    // Each block is written at the slot of its own index, so the indices must run from 0 to
    // blocks.size() - 1 to stay inside this buffer.
    std::vector<uint32_t> words(blocks.size() * static_cast<size_t>(kind.ins_num), 0u);
    for (const tiling::Block& b : blocks)
        fill(words.data() + static_cast<size_t>(b.index) * static_cast<size_t>(kind.ins_num), b);
    // The pointer from out.add is valid only until the next add, so each command is copied at
    // once.
    for (size_t i = 0; i < blocks.size(); ++i)
        std::copy_n(words.data() + i * static_cast<size_t>(kind.ins_num), kind.ins_num, out.add(kind));
}

}  // namespace npu::instr::copy
