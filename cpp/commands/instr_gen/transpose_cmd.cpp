/*
 * Turns one request into a transpose command: the format picks the row unit, both matrix sizes are
 * split into tiles, and the words are packed locally, then copied to the stream.
 */
#include "transpose_cmd.hpp"

#include <algorithm>

#include "tables_mac.hpp"

namespace npu::instr {

void build_transpose(CommandStream& out, const TransposeRequest& r, const TransposeUnits& u) {
    const int64_t cmd_addr = r.cmd_addr, data_addr = r.data_addr, out_addr = r.out_addr;
    const int64_t batch = r.batch, total_row = r.total_row, total_col = r.total_col;
    const std::string& data_format = r.data_format;
    const int code = mac::format_code(data_format);
    if (code < 0) fail("[BUG] data_format " + data_format + " not supported");
    const int64_t row_unit = code == 0 ? u.row_16bit : u.row_8bit;
    // With a unit of 32, 100 rows make 4 tiles, the last of 4 rows.
    const mac::TileCount rows = mac::tile_count(total_row, row_unit);
    const mac::TileCount cols = mac::tile_count(total_col, u.col);

    // Starts at zero so that bits without a field, such as 30 to 24 of word 5, stay clear.
    uint32_t w[TRANSPOSE_INS_NUM] = {};
    mac::put_head<tables::TRANSPOSE>(w, TRANSPOSE_TYPE_ID, cmd_addr, TRANSPOSE_INS_NUM);
    pack(w, NPU_FIELD(tables::TRANSPOSE, "data_addr"), data_addr);
    pack(w, NPU_FIELD(tables::TRANSPOSE, "out_addr"), out_addr);
    pack(w, NPU_FIELD(tables::TRANSPOSE, "batch"), batch);
    pack(w, NPU_FIELD(tables::TRANSPOSE, "data_format"), code);
    pack(w, NPU_FIELD(tables::TRANSPOSE, "row_loop_num"), rows.loop_num);
    pack(w, NPU_FIELD(tables::TRANSPOSE, "col_loop_num"), cols.loop_num);
    pack(w, NPU_FIELD(tables::TRANSPOSE, "last_row"), rows.last);
    pack(w, NPU_FIELD(tables::TRANSPOSE, "last_col"), cols.last);
    pack(w, NPU_FIELD(tables::TRANSPOSE, "total_row"), total_row);
    pack(w, NPU_FIELD(tables::TRANSPOSE, "total_col"), total_col);
    // The stream grows only here, so a rejected format appends nothing.
    std::copy(w, w + TRANSPOSE_INS_NUM, out.add(require_kind_by_id(TRANSPOSE_TYPE_ID)));
}


}  // namespace npu::instr
