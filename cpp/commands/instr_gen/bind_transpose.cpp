// TransposeCmd: one 7-word transpose command (type 67) per request, transposing
// `batch` matrices of total_row x total_col 8-bit or 16-bit elements.
#include "bind_command_classes.hpp"
#include "command_descriptor.hpp"
#include "common/shape_math.hpp"
#include "bind_mac_common.hpp"
#include "bind_op_request.hpp"
#include "mcu_time_cmd.hpp"
#include "tables_mac.hpp"
#include "bind_traffic.hpp"

namespace npu::instr {
namespace {

constexpr int TRANSPOSE_TYPE_ID = 67;
constexpr int TRANSPOSE_INS_NUM = 7;

py::tuple gen_transpose(py::object self, py::handle attrs) {
    const int64_t cmd_addr = op::get_int(attrs, "cmd_addr");
    const int64_t data_addr = op::get_int(attrs, "data_addr");
    const int64_t out_addr = op::get_int(attrs, "out_addr");
    const int64_t batch = op::get_int(attrs, "batch");
    const int64_t total_row = op::get_int(attrs, "total_row");
    const int64_t total_col = op::get_int(attrs, "total_col");
    const std::string data_format = name_of(item(attrs, "data_format"));
    const int code = mac::format_code(data_format);
    if (code < 0) fail("[BUG] data_format " + data_format + " not supported");
    const int64_t row_unit = mac::module_constant(code == 0 ? "TRANS_ROW_UNIT_16BIT" : "TRANS_ROW_UNIT_8BIT");
    const mac::TileCount rows = mac::tile_count(total_row, row_unit);
    const mac::TileCount cols = mac::tile_count(total_col, mac::module_constant("TRANS_COL_UNIT"));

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
    py::list words = mac::word_list(w, TRANSPOSE_INS_NUM);
    self.attr("cmd") = mac::word_list(w, TRANSPOSE_INS_NUM);
    py::list names;
    names.append(std::string(require_kind_by_id(TRANSPOSE_TYPE_ID).name));
    return py::make_tuple(names, words);
}

// A transpose reads and writes its matrices once.
traffic::Traffic transpose_traffic_of(py::handle attrs) {
    const int64_t size = name_of(item(attrs, "data_format")) == "int8" ? 1 : 2;
    const int64_t bytes = checked_mul(checked_mul(op::get_int(attrs, "batch"), op::get_int(attrs, "total_row")),
                                      checked_mul(op::get_int(attrs, "total_col"), size));
    traffic::Traffic t;
    t.add_read(op::get_int(attrs, "data_addr"), bytes);
    t.add_write(op::get_int(attrs, "out_addr"), bytes);
    return t;
}

traffic::Traffic count_transpose(py::handle attrs, py::handle) {
    return traffic::counted_or_nothing([&] { return transpose_traffic_of(attrs); });
}

void bind_transpose(py::object cls) {
    def_method(cls, "gen_cmd", [](py::object self, py::object attrs) { return gen_transpose(self, attrs); },
               py::arg("attrs"));
}

CommandDescriptor transpose_descriptor() {
    CommandDescriptor d = mac_kind(6, "Transpose", "TransposeCmd", "TRANSPOSE_INS_NUM", 7, tables::TRANSPOSE);
    d.format_keys = {"data_format"};
    d.scale_keys = {};
    d.dimension_keys = {"batch", "total_row", "total_col"};
    d.bind = &bind_transpose;
    d.traffic = &count_transpose;
    return d;
}
const KindRegistration transpose_kind(transpose_descriptor());

}  // namespace
}  // namespace npu::instr
