// TensorVectorCmd: a channel-last tensor combined with a per-channel vector; BNCmd: a
// channel-last tensor times one per-channel vector plus another. Both fold every
// dimension but the last into a height x width plane and cut the channels into
// slices of Config.OP_FP16_UNIT_CHANNEL, one op command per slice.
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

int64_t fp16_unit_channel() { return to_int(config_attr("OP_FP16_UNIT_CHANNEL"), "Config.OP_FP16_UNIT_CHANNEL"); }

// Keys in the request's order: cmd_addr, the addresses, shape (and calc_type), the
// formats with the output's first, the scales with the output's first.
ChannelRequest read_channel_request(py::handle attrs, int input_count, bool with_calc_type) {
    ChannelRequest r;
    for (int i = 0; i < input_count; ++i) r.inputs.push_back(channel_input(i));
    r.cmd_addr = op::get_int(attrs, "cmd_addr");
    for (Operand& in : r.inputs) in.addr = op::get_int(attrs, in.addr_key);
    r.output.addr = op::get_int(attrs, "out_addr");
    r.shape = op::get_shape(attrs, "shape");
    std::string calc_type;
    if (with_calc_type) calc_type = op::get_text(attrs, "calc_type");
    r.output.format = op::get_text(attrs, "out_format");
    for (Operand& in : r.inputs) in.format = op::get_text(attrs, in.format_key);
    r.output.scale = op::get_number(attrs, "out_scale");
    for (Operand& in : r.inputs) in.scale = op::get_number(attrs, in.scale_key);
    if (with_calc_type) r.mode = tensor_vector_mode(calc_type);
    return r;
}

traffic::Traffic tensor_vector_traffic(py::handle attrs, py::handle) { return traffic::of_channel(read_channel_request(attrs, 2, true)); }
traffic::Traffic batch_norm_traffic(py::handle attrs, py::handle) { return traffic::of_channel(read_channel_request(attrs, 3, false)); }

void bind_tensor_vector(py::object cls) {
    def_method(cls, "gen_cmd", [](py::object self, py::object attrs) {
        CommandStream out;
        build_tensor_vector(out, read_channel_request(attrs, 2, true), fp16_unit_channel());
        return op::finish(self, out);
    }, py::arg("attrs"));
}

void bind_batch_norm(py::object cls) {
    def_method(cls, "gen_cmd", [](py::object self, py::object attrs) {
        CommandStream out;
        build_batch_norm(out, read_channel_request(attrs, 3, false), fp16_unit_channel());
        return op::finish(self, out);
    }, py::arg("attrs"));
}

CommandDescriptor tensor_vector_descriptor() {
    CommandDescriptor d = op_kind(10, "TensorVector", "TensorVectorCmd", "TENSOR_VECTOR_INS_NUM", tables::TENSOR_VECTOR, TWO_IN_FORMAT_KEYS, TWO_IN_SCALE_KEYS);
    d.bind = &bind_tensor_vector;
    d.traffic = &op::guarded<&tensor_vector_traffic>;
    return d;
}
const KindRegistration tensor_vector_kind(tensor_vector_descriptor());
CommandDescriptor batch_norm_descriptor() {
    CommandDescriptor d = op_kind(26, "BN", "BNCmd", "BN_INS_NUM", tables::BN, {"data0_format", "data1_format", "data2_format", "out_format"}, {"data0_scale", "data1_scale", "data2_scale", "out_scale"});
    d.bind = &bind_batch_norm;
    d.traffic = &op::guarded<&batch_norm_traffic>;
    return d;
}
const KindRegistration batch_norm_kind(batch_norm_descriptor());

}  // namespace
}  // namespace npu::instr
