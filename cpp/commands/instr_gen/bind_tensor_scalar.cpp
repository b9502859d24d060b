// TensorScalarCmd: every element of a tensor combined with one fp16-coded scalar
// (tensor op scalar, and the one-input Exp and Log); TensorRScalarCmd: the scalar
// first (scalar - tensor, scalar / tensor), the scalar entering as input 0 through the
// parameter-input address. Both flat-tiled into at most three op commands.
#include "bind_command_classes.hpp"
#include "op_kinds.hpp"
#include "command_descriptor.hpp"
#include "common/address_spaces.hpp"
#include "common/shape_math.hpp"
#include "bind_op_request.hpp"
#include "op_tiler.hpp"
#include "tables_op.hpp"
#include "bind_traffic.hpp"
#include "request_traffic.hpp"

namespace npu::instr {
namespace {

using tables::TENSOR_SCALAR;
using tables::TENSOR_TENSOR;

// Both scalar kinds read the same request; they differ in how "calc_type" maps to a mode.
ScalarRequest read_scalar_request(py::handle attrs, int64_t (*mode_of)(const std::string&)) {
    ScalarRequest r;
    r.cmd_addr = op::get_int(attrs, "cmd_addr");
    r.data_addr = op::get_int(attrs, "data_addr");
    r.out_addr = op::get_int(attrs, "out_addr");
    r.length = count_at_least_one(op::get_shape(attrs, "shape"));
    const std::string calc_type = op::get_text(attrs, "calc_type");
    r.scalar = op::get_int(attrs, "scalar");
    r.out_format = op::get_text(attrs, "out_format");
    r.data_format = op::get_text(attrs, "data_format");
    r.out_scale = op::get_number(attrs, "out_scale");
    r.data_scale = op::get_number(attrs, "data_scale");
    r.mode = mode_of(calc_type);
    return r;
}

ScalarRequest read_tensor_scalar(py::handle attrs) { return read_scalar_request(attrs, tensor_scalar_mode); }
ScalarRequest read_reversed_scalar(py::handle attrs) { return read_scalar_request(attrs, reversed_scalar_mode); }

traffic::Traffic tensor_scalar_traffic(py::handle attrs, py::handle) { return traffic::of_scalar(read_tensor_scalar(attrs)); }
traffic::Traffic reversed_scalar_traffic(py::handle attrs, py::handle) {
    return traffic::of_scalar(read_reversed_scalar(attrs));
}

void bind_tensor_scalar(py::object cls) {
    def_method(cls, "gen_cmd", [](py::object self, py::object attrs) {
        CommandStream out;
        build_tensor_scalar(out, read_tensor_scalar(attrs));
        return op::finish(self, out);
    }, py::arg("attrs"));
}

void bind_reversed_scalar(py::object cls) {
    const int64_t para_input_addr = BASE_FE_ADDR;  // the input comes from `para`
    def_method(cls, "gen_cmd", [para_input_addr](py::object self, py::object attrs) {
        CommandStream out;
        build_reversed_scalar(out, read_reversed_scalar(attrs), para_input_addr);
        return op::finish(self, out);
    }, py::arg("attrs"));
}

CommandDescriptor tensor_scalar_descriptor() {
    CommandDescriptor d = op_kind(9, "TensorScalar", "TensorScalarCmd", "TENSOR_SCALAR_INS_NUM", tables::TENSOR_SCALAR, ONE_IN_FORMAT_KEYS, ONE_IN_SCALE_KEYS);
    d.bind = &bind_tensor_scalar;
    d.traffic = &op::guarded<&tensor_scalar_traffic>;
    return d;
}
const KindRegistration tensor_scalar_kind(tensor_scalar_descriptor());
CommandDescriptor reversed_scalar_descriptor() {
    CommandDescriptor d = op_kind(11, "TensorRScalar", "TensorRScalarCmd", "TENSOR_TENSOR_INS_NUM", tables::TENSOR_TENSOR, ONE_IN_FORMAT_KEYS, ONE_IN_SCALE_KEYS);
    d.bind = &bind_reversed_scalar;
    d.traffic = &op::guarded<&reversed_scalar_traffic>;
    return d;
}
const KindRegistration reversed_scalar_kind(reversed_scalar_descriptor());

}  // namespace
}  // namespace npu::instr
