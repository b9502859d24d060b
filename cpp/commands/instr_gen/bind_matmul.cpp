// MatMulCmd: the 9-word fc command (type 64), led by copy commands that bring a
// run-time weight matrix larger than one tile into tile order in the temporary buffer;
// the tile-ordered stream of a constant weight matrix; the temporary size.
#include <cmath>
#include <string>
#include <vector>

#include "bind_command_classes.hpp"
#include "matmul_cmd.hpp"
#include "command_descriptor.hpp"
#include "bind_copy.hpp"
#include "bind_mac_common.hpp"
#include "bind_op_request.hpp"
#include "mcu_time_cmd.hpp"
#include "common/shape_math.hpp"
#include "tables_mac.hpp"
#include "bind_traffic.hpp"
#include "request_traffic.hpp"
#include "bind_weight_layout.hpp"

namespace npu::instr {
namespace {

// The path for constant weights, whose stream was already laid out by update_weights: one fc
// command reads it directly from weight_addr, with no copies and no temporary buffer.
py::tuple gen_matmul_cmd(py::object self, py::handle attrs) {
    FcRequest r;
    r.cmd_addr = op::get_int(attrs, "cmd_addr");
    r.data_addr = op::get_int(attrs, "data_addr");
    r.weight_addr = op::get_int(attrs, "weight_addr");
    r.out_addr = op::get_int(attrs, "out_addr");
    py::object bias_value = item(attrs, "bias_value");
    r.data_shape = to_int_vector(item(attrs, "data_shape"), "data_shape");
    r.weight_shape = to_int_vector(item(attrs, "weight_shape"), "weight_shape");
    // Looked up without keeping the value: no field of the request takes the output shape, so the
    // command words don't depend on it. The same goes for weight_len below.
    item(attrs, "out_shape");
    r.data_format = name_of(item(attrs, "data_format"));
    r.weight_format = name_of(item(attrs, "weight_format"));
    r.out_format = name_of(item(attrs, "out_format"));
    r.data_scale = op::get_number(attrs, "data_scale");
    r.weight_scale = op::get_number(attrs, "weight_scale");
    r.out_scale = op::get_number(attrs, "out_scale");
    item(attrs, "weight_len");
    // The same test decides whether matmul_layout puts bias values into the weight stream, so
    // command and stream agree as long as both are given the same bias_value.
    r.use_bias = mac::has_bias(bias_value);
    if (r.use_bias) r.bias_scale = op::get_number(attrs, "bias_scale");
    const mac::Geometry g = mac::geometry();
    CommandStream out;
    // The column unit follows DATA_COMPRESS_ENABLE at this moment. matmul_layout reads the switch
    // for itself, so it must not change between laying out the weights and generating the command
    // that reads them.
    build_fc(out, r, g, mac::col_unit_by_switch(g));
    return op::finish(self, out);
}

// Chooses between the two paths by the truth of frozen_weight. Constant weights are handed over
// whole to gen_matmul_cmd; run-time weights are read here and may first need copies into tile
// order.
py::tuple gen_matmul(py::object self, py::handle attrs) {
    const int frozen = PyObject_IsTrue(item(attrs, "frozen_weight").ptr());
    if (frozen < 0) throw py::error_already_set();
    if (frozen) return gen_matmul_cmd(self, attrs);

    FcRequest r;
    r.cmd_addr = op::get_int(attrs, "cmd_addr");
    const int64_t in_addr = op::get_int(attrs, "weight_addr");
    const int64_t tmp_addr = op::get_int(attrs, "tmp_addr");
    r.data_format = name_of(item(attrs, "data_format"));
    r.weight_format = name_of(item(attrs, "weight_format"));
    r.out_format = name_of(item(attrs, "out_format"));
    // The host object is kept beside the double made from it: the error message and the scale bits
    // of the copies both use it.
    py::object weight_scale = item(attrs, "weight_scale");
    r.data_scale = op::get_number(attrs, "data_scale");
    r.weight_scale = to_double(weight_scale, "weight_scale");
    r.out_scale = op::get_number(attrs, "out_scale");
    r.weight_shape = to_int_vector(item(attrs, "weight_shape"), "weight_shape");
    const int64_t k = mac::entry(r.weight_shape, 0, "weight_shape");
    const int64_t n = mac::entry(r.weight_shape, 1, "weight_shape");
    const mac::Geometry g = mac::geometry();
    const int64_t col_unit = mac::col_unit_by_switch(g);
    // The plan says whether copies are needed and how many temporary bytes they take.
    // matmul_tmp_size calls the same function with the same inputs, which keeps the buffer a
    // caller reserves in step with the copies generated here.
    const WeightCopies copies = weight_copies(k, n, r.weight_format, g, col_unit);

    r.data_addr = op::get_int(attrs, "data_addr");
    r.out_addr = op::get_int(attrs, "out_addr");
    py::object bias_value = item(attrs, "bias_value");
    r.data_shape = to_int_vector(item(attrs, "data_shape"), "data_shape");
    item(attrs, "out_shape");
    // Bias values reach the fc through the laid-out weight stream, and run-time weights have no
    // such stream. None or an empty list passes, because has_bias counts neither as a bias.
    if (mac::has_bias(bias_value))
        fail("[ERROR] MatMul with run-time weights can't add a bias: the weights are read as they are computed, "
             "with no bias values among them; add the bias with its own command");

    // The request starts from the caller's own matrix; the temporary address is passed to
    // run_time_fc separately, for the case where copies are made.
    r.weight_addr = in_addr;
    copy::CopyParams p;
    // Without copies the parameters keep their defaults, and the check on the inverse scale is
    // skipped because nothing would use it.
    if (copies.needed) {
        // The zero test comes first so that the division is reached only with a nonzero scale. The
        // finite test then catches NaN and scales too small to invert: 1e-310 would give 1e310,
        // which overflows a double. A scale of 0.25 passes and gives the copies an output scale of
        // 4.
        if (!(r.weight_scale != 0.0) || !std::isfinite(1.0 / r.weight_scale))
            fail("[ERROR] MatMul weight_scale " + repr_of(weight_scale) +
                 " can't scale the weight copies: their output scale is 1 / weight_scale");
        p.unit_channel = copy::copy_unit_channel(r.weight_format, r.weight_format);
        p.data_scale_bits = copy::scale_bits(weight_scale);
        p.out_scale_bits = copy::scale_bits(py::float_(1.0 / r.weight_scale));
    }
    const CommandStream out = run_time_fc(r, tmp_addr, copies, g, col_unit, p);
    const std::vector<uint32_t>& words = out.words();
    py::list names;
    // The list gets a single name, that of the fc kind, for the whole stream, whether or not copy
    // commands lead it.
    names.append(std::string(require_kind_by_id(FC_TYPE_ID).name));
    return py::make_tuple(names, to_list(words));
}

// Needs just the weight shape and format from the request, so a caller can ask for the size before
// any address has been assigned.
int64_t matmul_tmp_size(py::handle attrs) {
    const auto shape = to_int_vector(item(attrs, "weight_shape"), "weight_shape");
    const std::string weight_format = name_of(item(attrs, "weight_format"));
    const mac::Geometry g = mac::geometry();
    return weight_copies(mac::entry(shape, 0, "weight_shape"), mac::entry(shape, 1, "weight_shape"), weight_format, g,
                         mac::col_unit_by_switch(g))
        .tmp_bytes;
}

// Gathers the host's weight and bias objects unconverted and works out the plan for placing them;
// layout::as_lists later turns the two into the lists the host receives.
layout::HostLayout matmul_layout(py::handle attrs) {
    auto shape = to_int_vector(item(attrs, "weight_shape"), "weight_shape");
    layout::HostLayout l;
    l.value = item(attrs, "weight_value");
    l.bias = item(attrs, "bias_value");
    l.weight_scale = item(attrs, "weight_scale");
    l.bias_scale = item(attrs, "bias_scale");
    l.weight_format = item(attrs, "weight_format");
    l.bias_format = item(attrs, "bias_format");
    item(attrs, "data_format");
    item(attrs, "out_format");
    // Keeps the first two entries and drops the rest, so the plan is always for a matrix: {64, 32,
    // 1} becomes {64, 32}.
    shape = {mac::entry(shape, 0, "weight_shape"), mac::entry(shape, 1, "weight_shape")};
    const bool use_bias = mac::has_bias(l.bias);
    const mac::Geometry g = mac::geometry();
    l.plan.shape = shape;
    l.plan.view = layout::matrix_view(shape[0], shape[1]);
    l.plan.row_unit = g.row_unit;
    l.plan.col_unit = mac::col_unit_by_switch(g);
    // The length is asked for only when a bias is present, since len() of None would raise an
    // error.
    const int64_t bias_len = use_bias ? static_cast<int64_t>(py::len(l.bias)) : 0;
    // The bias slots are placed with the same row and column units as the plan itself; different
    // units would put the bias values where the command doesn't expect them.
    l.plan.slots = layout::tile_bias_slots(l.plan.view, g.row_unit, l.plan.col_unit, bias_len);
    return l;
}

// What the fc reads: its data and the weights where the request names them (a run-time
// weight's own place, before its copies).
traffic::Traffic matmul_traffic_of(py::handle attrs) {
    // Formats, shapes and addresses are filled in; the scales, the bias and tmp_addr are not read
    // for the count.
    FcRequest r;
    r.data_format = name_of(item(attrs, "data_format"));
    r.weight_format = name_of(item(attrs, "weight_format"));
    r.out_format = name_of(item(attrs, "out_format"));
    r.data_shape = to_int_vector(item(attrs, "data_shape"), "data_shape");
    r.weight_shape = to_int_vector(item(attrs, "weight_shape"), "weight_shape");
    r.data_addr = op::get_int(attrs, "data_addr");
    r.weight_addr = op::get_int(attrs, "weight_addr");
    r.out_addr = op::get_int(attrs, "out_addr");
    return traffic::of_fc(r);
}

// Wraps the count at the call, where the op kinds wrap their counters in op::guarded when they
// register.
traffic::Traffic count_matmul(py::handle attrs, py::handle) {
    return traffic::counted_or_nothing([&] { return matmul_traffic_of(attrs); });
}

// The names update_weights, get_tmp_size and gen_cmd are the ones dispatch looks up on the
// instance, so they must match it exactly.
void bind_matmul(py::object cls) {
    def_method(cls, "update_weights", [](py::object, py::object attrs) { return layout::as_lists(matmul_layout(attrs)); },
               py::arg("attrs"));
    def_method(cls, "get_tmp_size", [](py::object, py::object attrs) { return matmul_tmp_size(attrs); },
               py::arg("attrs"));
    // Gives the host the constant-weight path without the frozen_weight test. gen_cmd calls the
    // C++ function and not this attribute, so replacing the method on the class doesn't alter
    // gen_cmd.
    def_method(cls, "_gen_matmul_cmd", [](py::object self, py::object attrs) { return gen_matmul_cmd(self, attrs); },
               py::arg("attrs"));
    def_method(cls, "gen_cmd", [](py::object self, py::object attrs) { return gen_matmul(self, attrs); },
               py::arg("attrs"));
}

CommandDescriptor matmul_descriptor() {
    CommandDescriptor d = mac_kind(2, "MatMul", "MatMulCmd", "MATMUL_INS_NUM", 9, tables::MATMUL);
    // Dispatch checks these two flags before it creates an instance: without them update_weights
    // and get_tmp_size would report the op as not found, even though the class has both methods.
    d.serves_weights = true;
    d.serves_tmp_size = true;
    d.plan_weights = &matmul_layout;
    d.bind = &bind_matmul;
    d.traffic = &count_matmul;
    return d;
}
const KindRegistration matmul_kind(matmul_descriptor());

}  // namespace
}  // namespace npu::instr
