// FillCmd: zeroes one contiguous region. A copy op command whose input is its own
// parameter (0), flat-tiled into at most three commands. A region with a zero
// dimension holds nothing and gets no command.
#include "bind_command_classes.hpp"
#include "op_kinds.hpp"
#include "command_descriptor.hpp"
#include "common/address_spaces.hpp"
#include "common/shape_math.hpp"
#include "bind_op_request.hpp"
#include "op_tiler.hpp"
#include "tables_data_move.hpp"
#include "bind_traffic.hpp"
#include "request_traffic.hpp"

namespace npu::instr {
namespace {

using tables::FILL;

FillRequest read_fill_request(py::handle attrs) {
    FillRequest r;
    r.cmd_addr = op::get_int(attrs, "cmd_addr");
    r.out_addr = op::get_int(attrs, "out_addr");
    const std::vector<int64_t> shape = op::get_shape(attrs, "shape");
    r.out_format = op::get_text(attrs, "out_format");
    r.length = op::is_empty_region(shape) ? 0 : count_at_least_one(shape);
    return r;
}

traffic::Traffic fill_traffic(py::handle attrs, py::handle) { return traffic::of_fill(read_fill_request(attrs)); }

void bind_fill(py::object cls) {
    const int64_t para_input_addr = BASE_FE_ADDR;  // the input comes from `para`
    def_method(cls, "gen_cmd", [para_input_addr](py::object self, py::object attrs) {
        CommandStream out;
        build_fill(out, read_fill_request(attrs), para_input_addr);
        return op::finish(self, out);
    }, py::arg("attrs"));
}

CommandDescriptor fill_descriptor() {
    CommandDescriptor d = op_kind(14, "FILL", "FillCmd", "FILL_INS_NUM", tables::FILL, {"out_format"}, {});
    d.bind = &bind_fill;
    d.traffic = &op::guarded<&fill_traffic>;
    return d;
}
const KindRegistration fill_kind(fill_descriptor());

}  // namespace
}  // namespace npu::instr
