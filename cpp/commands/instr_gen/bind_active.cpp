// ActiveCmd: an activation applied element by element (ReLU with an upper bound,
// sigmoid, tanh, SELU, and the two-input PReLU), flat-tiled into at most three op
// commands.
#include "bind_command_classes.hpp"
#include "op_kinds.hpp"
#include "command_descriptor.hpp"
#include "common/shape_math.hpp"
#include "bind_op_request.hpp"
#include "op_tiler.hpp"
#include "tables_op.hpp"
#include "bind_traffic.hpp"
#include "request_traffic.hpp"

namespace npu::instr {
namespace {

using tables::ACTIVE;

// Serves both gen_cmd and the traffic estimate, so the two see a request in the same way. A
// missing key surfaces here, before any command is built.
ActiveRequest read_active_request(py::handle attrs) {
    ActiveRequest r;
    r.cmd_addr = op::get_int(attrs, "cmd_addr");
    r.out_addr = op::get_int(attrs, "out_addr");
    // The operation is elementwise, so the dimensions are folded into one length and their layout
    // is not kept.
    r.length = count_at_least_one(op::get_shape(attrs, "shape"));
    const std::string calc_type = op::get_text(attrs, "calc_type");
    r.mode = find_active_mode(calc_type);
    // The mode is a pointer that is null for an unknown calc_type, so this test must stay ahead of
    // the dereferences below.
    if (!r.mode) fail("");
    if (r.mode->two_inputs) {
        r.data0_addr = op::get_int(attrs, "data0_addr");
        r.data1_addr = op::get_int(attrs, "data1_addr");
        r.out_format = op::get_text(attrs, "out_format");
        r.data0_format = op::get_text(attrs, "data0_format");
        r.data1_format = op::get_text(attrs, "data1_format");
        r.out_scale = op::get_number(attrs, "out_scale");
        r.data0_scale = op::get_number(attrs, "data0_scale");
        r.data1_scale = op::get_number(attrs, "data1_scale");
    } else {
        // One-input requests use the unnumbered keys data_addr, data_format and data_scale, yet
        // land in the data0 fields; the data1 fields are not set here.
        r.data0_addr = op::get_int(attrs, "data_addr");
        r.out_format = op::get_text(attrs, "out_format");
        r.data0_format = op::get_text(attrs, "data_format");
        r.out_scale = op::get_number(attrs, "out_scale");
        r.data0_scale = op::get_number(attrs, "data_scale");
    }
    // Read only for modes that use the bound, so other requests may omit the key.
    if (r.mode->reads_max_value) r.relu_max_value = op::get_int(attrs, "relu_max_value");
    return r;
}

traffic::Traffic active_traffic(py::handle attrs, py::handle) { return traffic::of_active(read_active_request(attrs)); }

void bind_active(py::object cls) {
    def_method(cls, "gen_cmd", [](py::object self, py::object attrs) {
        CommandStream out;
        build_active(out, read_active_request(attrs));
        return op::finish(self, out);
    }, py::arg("attrs"));
}

CommandDescriptor active_descriptor() {
    CommandDescriptor d = op_kind(12, "Active", "ActiveCmd", "ACTIVE_INS_NUM", tables::ACTIVE, ONE_IN_FORMAT_KEYS, ONE_IN_SCALE_KEYS);
    d.bind = &bind_active;
    d.traffic = &op::guarded<&active_traffic>;
    return d;
}
// Initialising this constant at load time is what runs active_descriptor; nothing else in the file
// calls it.
const KindRegistration active_kind(active_descriptor());

}  // namespace
}  // namespace npu::instr
