// The conversions that involve fp32 (Fp32ToInt8Cmd, Fp32ToInt16Cmd, Int8ToFp32Cmd,
// Int16ToFp32Cmd, Fp16ToFp32Cmd): a dense run of elements, flat-tiled with 32 channels
// per tile into at most three op commands of processing type 7 and a conversion code.
// A region with a zero dimension holds nothing and gets no command.
#include "bind_command_classes.hpp"
#include "op_kinds.hpp"
#include "command_descriptor.hpp"
#include "common/shape_math.hpp"
#include "bind_op_request.hpp"
#include "op_tiler.hpp"
#include "tables_conversion.hpp"
#include "bind_traffic.hpp"

namespace npu::instr {
namespace {

// One row describes a conversion for the reader, the traffic counter and the descriptor alike, so
// the three can't disagree about its sizes or its scales.
struct Conversion {
    const char* class_name;
    const char* request_key;
    const FieldTable* table;
    // in_size and out_size are bytes per element: a length of 6 in the Fp32ToInt16 row counts 6 *
    // F32_SIZE bytes read and 6 * INT16_SIZE bytes written.
    int64_t in_size, out_size, format_proc_mode;
    bool scaled;  // carries the two scales
};

// The position of a row is part of its meaning. It is cast to F32Conversion for the builder and is
// the template argument in the registrations below, so moving or inserting a row means changing
// the enum and those arguments with it.
const Conversion F32_CONVERSIONS[] = {
    {"Fp32ToInt8Cmd", "Fp32ToInt8", &tables::FP32TOINT8, op::F32_SIZE, op::INT8_SIZE, 2, true},
    {"Fp32ToInt16Cmd", "Fp32ToInt16", &tables::FP32TOINT16, op::F32_SIZE, op::INT16_SIZE, 3, true},
    {"Int8ToFp32Cmd", "Int8ToFp32", &tables::INT8TOFP32, op::INT8_SIZE, op::F32_SIZE, 4, true},
    {"Int16ToFp32Cmd", "Int16ToFp32", &tables::INT16TOFP32, op::INT16_SIZE, op::F32_SIZE, 5, true},
    {"Fp16ToFp32Cmd", "Fp16ToFp32", &tables::FP16TOFP32, op::F16_SIZE, op::F32_SIZE, 1, false},
};

ConversionRequest read_conversion_request(const Conversion& kind, py::handle attrs) {
    ConversionRequest r;
    r.cmd_addr = op::get_int(attrs, "cmd_addr");
    r.data_addr = op::get_int(attrs, "data_addr");
    r.out_addr = op::get_int(attrs, "out_addr");
    const std::vector<int64_t> shape = op::get_shape(attrs, "shape");
    // The empty test has to come first, because the count treats a shape as holding at least one
    // element. A shape of (4, 0, 8) gives length 0 and so no command.
    r.length = op::is_empty_region(shape) ? 0 : count_at_least_one(shape);
    // Fp16ToFp32 is the one row without scales; its request may leave both keys out, and the
    // fields keep their defaults.
    if (kind.scaled) {
        r.out_scale = op::get_number(attrs, "out_scale");
        r.data_scale = op::get_number(attrs, "data_scale");
    }
    return r;
}

// The row index is a template parameter because a descriptor holds a plain function pointer: each
// index yields its own function with the row built in.
template <size_t I>
traffic::Traffic f32_conversion_traffic(py::handle attrs, py::handle) {
    const Conversion& kind = F32_CONVERSIONS[I];
    const ConversionRequest r = read_conversion_request(kind, attrs);
    traffic::Traffic t;
    t.add_read(r.data_addr, r.length * kind.in_size);
    t.add_write(r.out_addr, r.length * kind.out_size);
    return t;
}

template <size_t I>
void bind_f32_conversion(py::object cls) {
    def_method(cls, "gen_cmd", [](py::object self, py::object attrs) {
        const Conversion& kind = F32_CONVERSIONS[I];
        CommandStream out;
        // The builder gets the enum value and not the row, so the enumerators must follow the
        // order of F32_CONVERSIONS.
        build_f32_conversion(out, static_cast<F32Conversion>(I), read_conversion_request(kind, attrs));
        return op::finish(self, out);
    }, py::arg("attrs"));
}

template <size_t I>
CommandDescriptor f32_conversion_descriptor(int order, std::string_view count_attr) {
    const Conversion& c = F32_CONVERSIONS[I];
    // The scale keys are declared under the same flag that makes the reader ask for them; the
    // format key list is empty because the conversion itself fixes both formats.
    CommandDescriptor d = op_kind(order, c.request_key, c.class_name, count_attr, *c.table, {},
                                  c.scaled ? ONE_IN_SCALE_KEYS : std::vector<std::string_view>{});
    d.bind = &bind_f32_conversion<I>;
    d.traffic = &op::guarded<&f32_conversion_traffic<I>>;
    return d;
}
// The template argument picks the row, while the first call argument is the kind's order; the two
// numberings are independent, as row 0 with order 22 shows.
const KindRegistration fp32_to_int8_kind(f32_conversion_descriptor<0>(22, "FP32TOINT8_INS_NUM"));
const KindRegistration fp32_to_int16_kind(f32_conversion_descriptor<1>(18, "FP32TOINT16_INS_NUM"));
const KindRegistration int8_to_fp32_kind(f32_conversion_descriptor<2>(25, "INT8TOFP32_INS_NUM"));
const KindRegistration int16_to_fp32_kind(f32_conversion_descriptor<3>(24, "INT16TOFP32_INS_NUM"));
const KindRegistration fp16_to_fp32_kind(f32_conversion_descriptor<4>(17, "FP16TOFP32_INS_NUM"));

}  // namespace
}  // namespace npu::instr
