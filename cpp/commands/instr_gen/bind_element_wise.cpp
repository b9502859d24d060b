// ElementWiseCmd and SquaredDifferenceCmd at the host edge: requests read into typed
// ones, traffic, the kinds' descriptors.
#include <cmath>

#include "bind_command_classes.hpp"
#include "element_wise_cmd.hpp"
#include "command_descriptor.hpp"
#include "common/shape_math.hpp"
#include "bind_op_request.hpp"
#include "op_tiler.hpp"
#include "tables_op.hpp"
#include "bind_traffic.hpp"
#include "request_traffic.hpp"

namespace npu::instr {
namespace {

using tables::ELEMENT_WISE;


// gen_cmd and the traffic counter both read their request through this function, so the bytes
// counted belong to the same addresses, formats and length the command is built from.
ElementWiseRequest read_element_wise(py::handle attrs) {
    ElementWiseRequest r;
    r.cmd_addr = op::get_int(attrs, "cmd_addr");
    r.data0_addr = op::get_int(attrs, "data0_addr");
    r.data1_addr = op::get_int(attrs, "data1_addr");
    r.out_addr = op::get_int(attrs, "out_addr");
    // Only the element count survives from the shape; a command that works element by element has
    // no use for the separate dimensions.
    r.length = count_at_least_one(op::get_shape(attrs, "shape"));
    const std::string calc_type = op::get_text(attrs, "calc_type");
    r.data0_format = op::get_text(attrs, "data0_format");
    r.data1_format = op::get_text(attrs, "data1_format");
    r.out_format = op::get_text(attrs, "out_format");
    r.data0_scale = op::get_number(attrs, "data0_scale");
    r.data1_scale = op::get_number(attrs, "data1_scale");
    r.out_scale = op::get_number(attrs, "out_scale");
    // The calc_type text becomes a mode last, after the other fields have been read, so a problem
    // with one of those shows up before one with the calculation name.
    r.mode = tensor_tensor_mode(calc_type);
    return r;
}

// Differs from the element-wise reader in two ways: there is no calc_type, since the calculation
// is fixed by the kind, and there is a tmp_addr for use between the two commands.
SquaredDifferenceRequest read_squared_difference(py::handle attrs) {
    SquaredDifferenceRequest q;
    q.cmd_addr = op::get_int(attrs, "cmd_addr");
    q.data0_addr = op::get_int(attrs, "data0_addr");
    q.data1_addr = op::get_int(attrs, "data1_addr");
    q.tmp_addr = op::get_int(attrs, "tmp_addr");
    q.out_addr = op::get_int(attrs, "out_addr");
    q.data0_format = op::get_text(attrs, "data0_format");
    q.data1_format = op::get_text(attrs, "data1_format");
    q.out_format = op::get_text(attrs, "out_format");
    q.data0_scale = op::get_number(attrs, "data0_scale");
    q.data1_scale = op::get_number(attrs, "data1_scale");
    q.out_scale = op::get_number(attrs, "out_scale");
    q.length = count_at_least_one(op::get_shape(attrs, "shape"));
    return q;
}

// The second argument is the result of gen_cmd, which dispatch passes to each counter; the request
// alone settles the bytes here, so it stays unnamed.
traffic::Traffic element_wise_traffic(py::handle attrs, py::handle) {
    return traffic::of_element_wise(read_element_wise(attrs));
}

traffic::Traffic squared_difference_traffic(py::handle attrs, py::handle) {
    return traffic::of_squared_difference(read_squared_difference(attrs));
}

// The instance goes on to op::finish together with the words, unlike the squared difference below,
// which hands its stream straight to to_host.
void bind_element_wise(py::object cls) {
    def_method(cls, "gen_cmd", [](py::object self, py::object attrs) {
        CommandStream out;
        build_element_wise(out, read_element_wise(attrs));
        return op::finish(self, out);
    }, py::arg("attrs"));
}

void bind_squared_difference(py::object cls) {
    def_method(cls, "gen_cmd", [](py::object /*self*/, py::object attrs) {
        CommandStream out;
        build_squared_difference(out, read_squared_difference(attrs));
        return to_host(out);
    }, py::arg("attrs"));
}

// op_kind fills the shared fields; the class binder and the traffic counter are added afterwards.
// Both are plain function pointers, which is why the guard takes the counter as a template
// argument and not as a captured value.
CommandDescriptor element_wise_descriptor() {
    CommandDescriptor d = op_kind(8, "ElementWise", "ElementWiseCmd", "ELEMENT_WISE_INS_NUM", tables::ELEMENT_WISE, TWO_IN_FORMAT_KEYS, TWO_IN_SCALE_KEYS);
    d.bind = &bind_element_wise;
    d.traffic = &op::guarded<&element_wise_traffic>;
    return d;
}
// A namespace-scope object, so the descriptor is handed over during static initialisation, before
// dispatch looks up a kind by its key.
const KindRegistration element_wise_kind(element_wise_descriptor());
// Built from two element-wise commands: no table, word count or constructor of its own.
CommandDescriptor squared_difference_descriptor() {
    CommandDescriptor d;
    d.order = 27;
    d.request_key = "SquaredDifference";
    d.class_name = "SquaredDifferenceCmd";
    d.format_keys = TWO_IN_FORMAT_KEYS;
    d.scale_keys = TWO_IN_SCALE_KEYS;
    // Set by hand because this descriptor doesn't go through op_kind; the key must stay the one
    // read_squared_difference takes its length from.
    d.dimension_keys = {"shape"};
    d.bind = &bind_squared_difference;
    d.traffic = &op::guarded<&squared_difference_traffic>;
    return d;
}
const KindRegistration squared_difference_kind(squared_difference_descriptor());

}  // namespace
}  // namespace npu::instr
