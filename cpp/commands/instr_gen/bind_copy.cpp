// CopyCmd: the host's copy requests read into typed ones; the channel unit from the
// configuration; traffic; the kind's descriptor.
#include <algorithm>

#include "bind_copy.hpp"
#include "host/unit_channels_host.hpp"
#include "bind_op_request.hpp"
#include "bind_command_classes.hpp"
#include "command_descriptor.hpp"
#include "common/shape_math.hpp"
#include "tables_data_move.hpp"
#include "bind_traffic.hpp"
#include "request_traffic.hpp"

namespace npu::instr::copy {


int64_t copy_unit_channel(const std::string& data_format, const std::string& out_format) {
    if (data_format == out_format) return op_unit_channel(std::vector<std::string>{data_format});
    // A conversion cuts by the fp16 unit, capped like every op unit so it fits the channel field.
    return std::min<int64_t>(MAX_OP_UNIT_CHANNEL, op_unit_channel_of("fp16"));
}

uint32_t scale_bits(py::handle scale) { return op::scale_word(to_double(scale, "scale")); }

namespace {

std::string format_arg(py::handle value) { return name_of(value); }

}  // namespace

py::tuple gen_copy(py::handle attrs) {
    CopyRequest r;
    r.cmd_addr = int_item(attrs, "cmd_addr");
    r.data_addr = int_item(attrs, "data_addr");
    r.out_addr = int_item(attrs, "out_addr");
    r.out_format = format_arg(item(attrs, "out_format"));
    r.data_format = format_arg(item(attrs, "data_format"));
    py::object out_scale = item(attrs, "out_scale");
    py::object data_scale = item(attrs, "data_scale");
    r.shape = to_int_vector(item(attrs, "shape"), "shape");
    r.data_channel_bias_width = int_item(attrs, "data_channel_bias_width");
    r.out_channel_bias_width = int_item(attrs, "out_channel_bias_width");
    r.data_width_bias_width = int_item(attrs, "data_width_bias_width");
    r.out_width_bias_width = int_item(attrs, "out_width_bias_width");

    const CopyGeometry g = copy_geometry(r);
    CopyParams p;
    p.unit_channel = copy_unit_channel(r.data_format, r.out_format);
    CommandStream out;
    if (g.channel > 0) {
        // The formats are checked before the scales are packed, as in the first command.
        if (!op_format(r.data_format)) fail("[BUG] data_format " + r.data_format + " not supported");
        if (!op_format(r.out_format)) fail("[BUG] out_format " + r.out_format + " not supported");
        p.out_scale_bits = scale_bits(out_scale);
        p.data_scale_bits = scale_bits(data_scale);
    }
    append_copy_cmds(out, r, g, p);
    return to_host(out);
}

namespace {

// A copy reads its region at the input and writes it at the output.
traffic::Traffic copy_traffic_of(py::handle attrs) {
    CopyRequest r;
    r.shape = to_int_vector(item(attrs, "shape"), "shape");
    r.data_format = name_of(item(attrs, "data_format"));
    r.out_format = name_of(item(attrs, "out_format"));
    r.data_addr = int_item(attrs, "data_addr");
    r.out_addr = int_item(attrs, "out_addr");
    return traffic::of_copy(r);
}

traffic::Traffic count_copy_traffic(py::handle attrs, py::handle) {
    return traffic::counted_or_nothing([&] { return copy_traffic_of(attrs); });
}

void bind_copy(py::object cls) {
    def_method(cls, "gen_cmd", [](py::object self, py::object attrs) {
        return op::finish(self, gen_copy(attrs));
    }, py::arg("attrs"));
}

CommandDescriptor copy_descriptor() {
    CommandDescriptor d = op_kind(13, "Copy", "CopyCmd", "COPY_INS_NUM", tables::COPY, ONE_IN_FORMAT_KEYS, ONE_IN_SCALE_KEYS);
    d.bind = &bind_copy;
    d.traffic = &count_copy_traffic;
    return d;
}
const KindRegistration copy_kind(copy_descriptor());

}  // namespace
}  // namespace npu::instr::copy
