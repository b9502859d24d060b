/*
 * Turns one conv2d or deconv request into a single command, assembled in a local word array and
 * added to the stream as the last step, so a request that fails on the way leaves the stream as it
 * was. Both kinds run through one template: sizes come from the request's shapes, tile units from
 * the geometry, rescale values from the formats and scales. The kinds differ in the weight's
 * channel order, the column unit and the point where the formats are packed.
 */
#include "conv_cmd.hpp"

#include <algorithm>

#include "tables_mac.hpp"

namespace npu::instr {
namespace {

// The conv2d fields at compile time: the dilations, then (after the filter) strides and paddings.
constexpr const Field* GEOMETRY_FIELDS[8] = {
    &field_of(tables::CONV2D, "dilation_height"), &field_of(tables::CONV2D, "dilation_width"),
    &field_of(tables::CONV2D, "stride_height"),   &field_of(tables::CONV2D, "stride_width"),
    &field_of(tables::CONV2D, "padding_top"),     &field_of(tables::CONV2D, "padding_bottom"),
    &field_of(tables::CONV2D, "padding_left"),    &field_of(tables::CONV2D, "padding_right")};
// conv2d and deconv share one layout, so the geometry fields serve both.
static_assert(tables::CONV2D.size == tables::DECONV.size);

template <const FieldTable& T, bool deconv>
void build(CommandStream& out, const ConvRequest& r, const mac::Geometry& g, bool compress) {
    const char* kind_name = deconv ? "deconv" : "conv2d";

    const int64_t batch = mac::entry(r.data_shape, 0, "data_shape");
    const int64_t data_height = mac::entry(r.data_shape, 1, "data_shape");
    const int64_t data_width = mac::entry(r.data_shape, 2, "data_shape");
    const int64_t filter_height = mac::entry(r.weight_shape, 0, "weight_shape");
    const int64_t filter_width = mac::entry(r.weight_shape, 1, "weight_shape");
    // The last two weight dimensions swap roles between the kinds: {3, 3, 16, 32} means 16 inputs
    // and 32 outputs for conv2d, but 32 inputs and 16 outputs for deconv.
    const int64_t in_channel = mac::entry(r.weight_shape, deconv ? 3 : 2, "weight_shape");
    const int64_t out_channel = mac::entry(r.weight_shape, deconv ? 2 : 3, "weight_shape");
    const int64_t out_height = mac::entry(r.out_shape, 1, "out_shape");
    const int64_t out_width = mac::entry(r.out_shape, 2, "out_shape");

    int64_t col_unit = 0;
    if (deconv) {
        col_unit = compress ? g.col_unit_8bit : g.col_unit_16bit;
    } else {
        col_unit = mac::conv_col_unit(g, r.data_format, r.weight_format, r.out_format);
        // A unit of 0 marks formats without a column unit and must be caught before it becomes the
        // tile size of the output channels.
        if (col_unit == 0) fail("[BUG] weight_format " + r.weight_format + " not supported");
    }
    const mac::TileCount rows = mac::tile_count(in_channel, g.row_unit);
    const mac::TileCount cols = mac::tile_count(out_channel, col_unit);
    const CommandKind& kind = require_kind_by_id(deconv ? DECONV_TYPE_ID : CONV2D_TYPE_ID);

    // CONV_INS_NUM must equal the ins_num of both kinds, 12 in the table: the final copy writes
    // that many words into the space that out.add sizes by ins_num.
    uint32_t w[CONV_INS_NUM] = {};
    static constexpr mac::FormatLabels DECONV_FORMATS = {"[BUG]", {"data_format", "weight format", "out format"}};
    // Called before the geometry for deconv and after the addresses for conv2d; the place settles
    // which failure is reported first when a request has both a bad format and a value too wide
    // for its field.
    auto formats = [&] {
        mac::put_formats<T>(w, r.data_format, r.weight_format, r.out_format,
                            deconv ? DECONV_FORMATS : mac::BUG_FORMATS);
    };
    mac::put_head<T>(w, kind.type_id, r.cmd_addr, CONV_INS_NUM);
    pack(w, NPU_FIELD(T, "data_addr"), r.data_addr);
    pack(w, NPU_FIELD(T, "out_addr"), r.out_addr);
    pack(w, NPU_FIELD(T, "in_channel"), in_channel);
    pack(w, NPU_FIELD(T, "out_channel"), out_channel);
    pack(w, NPU_FIELD(T, "w_row_loop_num"), rows.loop_num);
    pack(w, NPU_FIELD(T, "w_col_loop_num"), cols.loop_num);
    pack(w, NPU_FIELD(T, "w_last_row"), rows.last);
    pack(w, NPU_FIELD(T, "w_last_col"), cols.last);
    pack(w, NPU_FIELD(T, "data_height"), data_height);
    pack(w, NPU_FIELD(T, "data_width"), data_width);
    pack(w, NPU_FIELD(T, "batch"), batch);
    pack(w, NPU_FIELD(T, "add_bias"), r.use_bias ? 1 : 0);
    if (deconv) formats();
    for (int i = 0; i < 2; ++i) pack(w, *GEOMETRY_FIELDS[i], r.geometry[i]);
    pack(w, NPU_FIELD(T, "filter_height"), filter_height);
    pack(w, NPU_FIELD(T, "filter_width"), filter_width);
    for (int i = 2; i < 8; ++i) pack(w, *GEOMETRY_FIELDS[i], r.geometry[i]);
    pack(w, NPU_FIELD(T, "out_height"), out_height);
    pack(w, NPU_FIELD(T, "out_width"), out_width);
    pack(w, NPU_FIELD(T, "weight_addr"), r.weight_addr);
    if (!deconv) formats();

    mac::ScaleRequest s{kind_name, r.data_format, r.weight_format, r.out_format,
                        r.data_scale, r.weight_scale, r.out_scale, true};
    // Zeroed first, as encode_bias is skipped without a bias and put_rescale packs the whole of q
    // either way.
    mac::Rescale q{0, 0, 0, 0};
    mac::encode_output(s, q);
    if (r.use_bias) mac::encode_bias(s, r.bias_scale, q);
    mac::put_rescale<T>(w, q);
    std::copy(w, w + CONV_INS_NUM, out.add(kind));
}

}  // namespace

// The table and the flag of each instantiation must name the same kind; `compress` has no effect
// on conv2d.
void build_conv(CommandStream& out, const ConvRequest& r, bool deconv, const mac::Geometry& g, bool compress) {
    if (deconv) build<tables::DECONV, true>(out, r, g, compress);
    else build<tables::CONV2D, false>(out, r, g, compress);
}

}  // namespace npu::instr
