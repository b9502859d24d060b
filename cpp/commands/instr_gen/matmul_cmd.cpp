/*
 * Builds the fc command of a k x n weight matrix and, for weights known only at run time, the copy
 * commands that put them into tile order first. The array works on tiles of row_unit x col_unit,
 * so a matrix larger than one tile must lie tile after tile in memory. run_time_fc ties the steps
 * together: it appends the copies, points the request at the temporary buffer and at the address
 * behind the copies, then appends the fc. The copy decision and the builders must be given the
 * same geometry and column unit, or the tiles will not match the command.
 */
#include "matmul_cmd.hpp"

#include <algorithm>

#include "common/shape_math.hpp"
#include "mcu_time_cmd.hpp"
#include "tables_mac.hpp"

namespace npu::instr {

WeightCopies weight_copies(int64_t k, int64_t n, const std::string& weight_format, const mac::Geometry& g,
                           int64_t col_unit) {
    int64_t size = 0;
    if (weight_format == "int16") size = 2;
    else if (weight_format == "int8") size = 1;
    else fail("[ERROR] weight_format " + weight_format + " not supported");
    // A matrix within one tile is already in tile order, so it is read in place and needs no
    // temporary bytes. With units of 4 x 4, a 4 x 4 matrix needs no copy, while 5 x 4 does.
    const bool needed = k > g.row_unit || n > col_unit;
    return {needed, size, needed ? checked_mul(checked_mul(k, n), size) : 0};
}

void build_fc(CommandStream& out, const FcRequest& r, const mac::Geometry& g, int64_t col_unit) {
    uint32_t w[FC_INS_NUM] = {};
    const int64_t batch = mac::entry(r.data_shape, 0, "data_shape");
    const int64_t k = mac::entry(r.weight_shape, 0, "weight_shape");
    const int64_t n = mac::entry(r.weight_shape, 1, "weight_shape");
    const mac::TileCount rows = mac::tile_count(k, g.row_unit);
    const mac::TileCount cols = mac::tile_count(n, col_unit);
    mac::put_head<tables::MATMUL>(w, FC_TYPE_ID, r.cmd_addr, FC_INS_NUM);
    pack(w, NPU_FIELD(tables::MATMUL, "data_addr"), r.data_addr);
    pack(w, NPU_FIELD(tables::MATMUL, "out_addr"), r.out_addr);
    pack(w, NPU_FIELD(tables::MATMUL, "w_last_row"), rows.last);
    pack(w, NPU_FIELD(tables::MATMUL, "w_last_col"), cols.last);
    pack(w, NPU_FIELD(tables::MATMUL, "w_total_row"), k);
    pack(w, NPU_FIELD(tables::MATMUL, "w_total_col"), n);
    pack(w, NPU_FIELD(tables::MATMUL, "w_row_loop_num"), rows.loop_num);
    pack(w, NPU_FIELD(tables::MATMUL, "w_col_loop_num"), cols.loop_num);
    pack(w, NPU_FIELD(tables::MATMUL, "batch"), batch);
    pack(w, NPU_FIELD(tables::MATMUL, "add_bias"), r.use_bias ? 1 : 0);
    pack(w, NPU_FIELD(tables::MATMUL, "weight_addr"), r.weight_addr);
    static constexpr mac::FormatLabels FC_FORMATS = {"[ERROR]", {"data_format", "weight_format", "out_format"}};
    mac::put_formats<tables::MATMUL>(w, r.data_format, r.weight_format, r.out_format, FC_FORMATS);
    mac::ScaleRequest s{"fc", r.data_format, r.weight_format, r.out_format,
                        r.data_scale, r.weight_scale, r.out_scale, false};
    mac::Rescale q{0, 0, 0, 0};
    mac::encode_output(s, q);
    if (r.use_bias) mac::encode_bias(s, r.bias_scale, q);
    mac::put_rescale<tables::MATMUL>(w, q);
    // Words reach the stream only here, after the shape, format and scale checks, so a request
    // that fails one of them leaves `out` as it was.
    std::copy(w, w + FC_INS_NUM, out.add(require_kind_by_id(FC_TYPE_ID)));
}

void append_weight_copies(CommandStream& out, const FcRequest& r, int64_t in_addr, int64_t tmp_addr,
                          const mac::Geometry& g, int64_t col_unit, int64_t element_size, const copy::CopyParams& p) {
    const int64_t k = mac::entry(r.weight_shape, 0, "weight_shape");
    const int64_t n = mac::entry(r.weight_shape, 1, "weight_shape");
    const mac::TileCount rows = mac::tile_count(k, g.row_unit);
    const mac::TileCount cols = mac::tile_count(n, col_unit);
    // The copy of tile (i, j), placed at `cmd_addr`.
    auto tile_copy = [&](int64_t i, int64_t j, int64_t cmd_addr) {
        const int64_t row_len = i + 1 < rows.loop_num ? g.row_unit : rows.last;
        const int64_t col_len = j + 1 < cols.loop_num ? col_unit : cols.last;
        copy::CopyRequest c;
        c.cmd_addr = cmd_addr;
        // The source step is plain row-major. At the destination, the tile rows above fill i *
        // row_unit * n elements and the j tiles to the left col_unit * row_len each. For a 5 x 6
        // matrix in 4 x 4 units, tile (0, 1) is read from element 4 and written to element 16.
        c.data_addr = checked_add(in_addr, checked_mul(checked_add(checked_mul(i * g.row_unit, n), j * col_unit), element_size));
        c.out_addr = checked_add(tmp_addr, checked_mul(checked_add(checked_mul(i * g.row_unit, n), j * col_unit * row_len),
                                                       element_size));
        c.data_format = c.out_format = r.weight_format;
        c.shape = {row_len, col_len};
        // Source rows lie n elements apart, destination rows only col_len apart, which packs each
        // tile without gaps.
        c.data_channel_bias_width = n;
        c.out_channel_bias_width = col_len;
        c.data_width_bias_width = c.out_width_bias_width = 1;
        return c;
    };
    // The last tile's copy has the largest addresses: it is checked before the run is built.
    if (rows.loop_num > 0 && cols.loop_num > 0) {
        const copy::CopyRequest last = tile_copy(rows.loop_num - 1, cols.loop_num - 1, r.cmd_addr);
        CommandStream probe;
        copy::append_copy_cmds(probe, last, copy::copy_geometry(last), p);
    }
    for (int64_t i = 0; i < rows.loop_num; ++i) {
        for (int64_t j = 0; j < cols.loop_num; ++j) {
            // The address counts from the words already in `out`, so `out` must be empty on entry
            // and stand for the stream that begins at r.cmd_addr.
            const copy::CopyRequest c =
                tile_copy(i, j, checked_add(r.cmd_addr, static_cast<int64_t>(out.words().size()) * UINT_SIZE));
            copy::append_copy_cmds(out, c, copy::copy_geometry(c), p);
        }
    }
}

CommandStream run_time_fc(FcRequest r, int64_t tmp_addr, const WeightCopies& copies, const mac::Geometry& g,
                          int64_t col_unit, const copy::CopyParams& p) {
    CommandStream out;
    if (copies.needed) {
        append_weight_copies(out, r, r.weight_addr, tmp_addr, g, col_unit, copies.element_size, p);
        r.weight_addr = tmp_addr;
        // The copies have to be in the stream by now, because their length decides where the fc
        // command sits. `r` is a copy, so the caller's request stays unchanged.
        r.cmd_addr = checked_add(r.cmd_addr, static_cast<int64_t>(out.words().size()) * UINT_SIZE);
    }
    build_fc(out, r, g, col_unit);
    return out;
}

}  // namespace npu::instr
