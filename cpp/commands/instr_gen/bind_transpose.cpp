// TransposeCmd: one 7-word transpose command (type 67) per request, transposing
// `batch` matrices of total_row x total_col 8-bit or 16-bit elements.
#include "bind_command_classes.hpp"
#include "transpose_cmd.hpp"
#include "command_descriptor.hpp"
#include "common/shape_math.hpp"
#include "bind_mac_common.hpp"
#include "bind_op_request.hpp"
#include "mcu_time_cmd.hpp"
#include "tables_mac.hpp"
#include "bind_traffic.hpp"
#include "request_traffic.hpp"

namespace npu::instr {
namespace {

// Gathers the request's fields by key and turns the data_format item into its name. gen_transpose
// and count_transpose both read through here, so the command and its traffic count rest on the
// same values.
TransposeRequest read_transpose_request(py::handle attrs) {
    TransposeRequest r;
    r.cmd_addr = op::get_int(attrs, "cmd_addr");
    r.data_addr = op::get_int(attrs, "data_addr");
    r.out_addr = op::get_int(attrs, "out_addr");
    r.batch = op::get_int(attrs, "batch");
    r.total_row = op::get_int(attrs, "total_row");
    r.total_col = op::get_int(attrs, "total_col");
    r.data_format = name_of(item(attrs, "data_format"));
    return r;
}

py::tuple gen_transpose(py::object self, py::handle attrs) {
    const TransposeRequest r = read_transpose_request(attrs);
    TransposeUnits u;
    // For an unknown format no unit constant is looked up and u keeps its defaults.
    if (mac::format_code(r.data_format) >= 0) {  // an unknown format is the builder's to refuse
        u.row_16bit = mac::module_constant("TRANS_ROW_UNIT_16BIT");
        u.row_8bit = mac::module_constant("TRANS_ROW_UNIT_8BIT");
        u.col = mac::module_constant("TRANS_COL_UNIT");
    }
    CommandStream out;
    build_transpose(out, r, u);
    return op::finish(self, out);
}

traffic::Traffic count_transpose(py::handle attrs, py::handle) {
    // The request is read inside the lambda, so a missing or bad field fails within
    // counted_or_nothing and not before it is entered.
    return traffic::counted_or_nothing([&] { return traffic::of_transpose(read_transpose_request(attrs)); });
}

void bind_transpose(py::object cls) {
    def_method(cls, "gen_cmd", [](py::object self, py::object attrs) { return gen_transpose(self, attrs); },
               py::arg("attrs"));
}

CommandDescriptor transpose_descriptor() {
    CommandDescriptor d = mac_kind(6, "Transpose", "TransposeCmd", "TRANSPOSE_INS_NUM", 7, tables::TRANSPOSE);
    // mac_kind fills in keys for data, weights and output. A transpose has one format, no scales
    // and plain integer dimensions, so the three lists are replaced.
    d.format_keys = {"data_format"};
    d.scale_keys = {};
    d.dimension_keys = {"batch", "total_row", "total_col"};
    d.bind = &bind_transpose;
    d.traffic = &count_transpose;
    return d;
}
// Registers the kind during static initialisation; all_kinds later sorts it by its order of 6,
// whatever the link order.
const KindRegistration transpose_kind(transpose_descriptor());

}  // namespace
}  // namespace npu::instr
