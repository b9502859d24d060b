// The conversions that involve fp32 (Fp32ToInt8Cmd, Fp32ToInt16Cmd, Int8ToFp32Cmd,
// Int16ToFp32Cmd, Fp16ToFp32Cmd): a dense run of elements, flat-tiled with 32 channels
// per tile into at most three op commands of processing type 7 and a conversion code.
// A region with a zero dimension holds nothing and gets no command.
#include "command_classes.hpp"
#include "common/shape_math.hpp"
#include "op_request.hpp"
#include "op_tiler.hpp"
#include "tables_conversion.hpp"
#include "traffic.hpp"

namespace npu::instr {
namespace {

constexpr int64_t CONVERT_PROC = 7;

// One row describes a conversion completely: the request reader, the command builder and the
// traffic counter all take their differences from it, so none of them branches on the class name.
struct Conversion {
    const char* class_name;
    const char* request_key;
    const FieldTable* table;
    int64_t in_size, out_size, format_proc_mode;
    bool scaled;  // carries the two scales
};

// The objects at the end of the file refer to these rows by index. A new row needs its own
// ClassMethods and TrafficCounter there, with the same index for the name and for the template
// argument.
const Conversion F32_CONVERSIONS[] = {
    {"Fp32ToInt8Cmd", "Fp32ToInt8", &tables::FP32TOINT8, op::F32_SIZE, op::INT8_SIZE, 2, true},
    {"Fp32ToInt16Cmd", "Fp32ToInt16", &tables::FP32TOINT16, op::F32_SIZE, op::INT16_SIZE, 3, true},
    {"Int8ToFp32Cmd", "Int8ToFp32", &tables::INT8TOFP32, op::INT8_SIZE, op::F32_SIZE, 4, true},
    {"Int16ToFp32Cmd", "Int16ToFp32", &tables::INT16TOFP32, op::INT16_SIZE, op::F32_SIZE, 5, true},
    {"Fp16ToFp32Cmd", "Fp16ToFp32", &tables::FP16TOFP32, op::F16_SIZE, op::F32_SIZE, 1, false},
};

struct ConversionRequest {
    int64_t cmd_addr, data_addr, out_addr, length;
    // The defaults stay in place for an unscaled conversion, whose scales are neither read nor
    // written.
    double out_scale = 1.0, data_scale = 1.0;
};

// Both gen_cmd and the traffic counter read attrs through this function, so they agree on the
// addresses and on the length.
ConversionRequest read_conversion_request(const Conversion& kind, py::handle attrs) {
    ConversionRequest r;
    r.cmd_addr = op::get_int(attrs, "cmd_addr");
    r.data_addr = op::get_int(attrs, "data_addr");
    r.out_addr = op::get_int(attrs, "out_addr");
    const std::vector<int64_t> shape = op::get_shape(attrs, "shape");
    // The shape is flattened to one element count: [2, 3, 8] gives 48, while [2, 0, 8] gives 0.
    r.length = op::is_empty_region(shape) ? 0 : shape_count(shape);
    if (kind.scaled) {
        r.out_scale = op::get_number(attrs, "out_scale");
        r.data_scale = op::get_number(attrs, "data_scale");
    }
    return r;
}

void build(CommandStream& out, const Conversion& kind, const ConversionRequest& r) {
    // The table is known only at run time here, so fields are found by name through the op::put
    // helpers; NPU_FIELD needs a constant table.
    const FieldTable& table = *kind.table;
    const auto blocks =
        tiling::flat_blocks(r.length, tiling::F32_UNIT_CHANNEL, tiling::UNIT_WIDTH, tiling::UNIT_HEIGHT);
    for (const tiling::Block& b : blocks) {
        uint32_t* w = op::add_op(out);
        op::put_head(w, table, {"clr_cache"}, b.index, r.cmd_addr);
        // Input and output advance by the same number of elements but by different sizes. In
        // Fp32ToInt8 an element takes 4 bytes on the input side and 1 on the output side.
        op::put(w, table, "data_addr", op::element_address(r.data_addr, b.offset, kind.in_size));
        op::put(w, table, "out_addr", op::element_address(r.out_addr, b.offset, kind.out_size));
        op::put(w, table, "format_proc_mode", kind.format_proc_mode);
        op::put(w, table, "proc_type", CONVERT_PROC);
        op::put_dense_block(w, table, b.height, b.width, b.channel);
        // The scales go in as the request gives them, with no reciprocal taken here, and are the
        // same in every block.
        if (kind.scaled) {
            const uint32_t in_scale = op::scale_word(r.data_scale);
            const uint32_t out_scale = op::scale_word(r.out_scale);
            op::put(w, table, "in_scale", in_scale);
            op::put(w, table, "out_scale", out_scale);
        }
    }
}

// The row index is a template parameter so that each conversion has a plain function of its own,
// whose address can be given to op::guarded without captured state. The second argument is
// ignored: the traffic follows from the request alone. For Fp32ToInt8, 48 elements count as 192
// bytes read and 48 written.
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
        // The stream is new for each call, so commands of one request do not carry over to the
        // next.
        CommandStream out;
        build(out, kind, read_conversion_request(kind, attrs));
        return op::finish(self, out);
    }, py::arg("attrs"));
}

// No other code here uses these objects; constructing them at load time is what passes on each
// class name with its bind function.
const ClassMethods fp32_to_int8_methods(F32_CONVERSIONS[0].class_name, &bind_f32_conversion<0>);
const ClassMethods fp32_to_int16_methods(F32_CONVERSIONS[1].class_name, &bind_f32_conversion<1>);
const ClassMethods int8_to_fp32_methods(F32_CONVERSIONS[2].class_name, &bind_f32_conversion<2>);
const ClassMethods int16_to_fp32_methods(F32_CONVERSIONS[3].class_name, &bind_f32_conversion<3>);
const ClassMethods fp16_to_fp32_methods(F32_CONVERSIONS[4].class_name, &bind_f32_conversion<4>);
// Counters go by the request key, such as "Fp32ToInt8", and not by the class name, because the key
// is what gen_op_cmd hands to traffic::record.
const traffic::TrafficCounter fp32_to_int8_counter(F32_CONVERSIONS[0].request_key, &op::guarded<&f32_conversion_traffic<0>>);
const traffic::TrafficCounter fp32_to_int16_counter(F32_CONVERSIONS[1].request_key, &op::guarded<&f32_conversion_traffic<1>>);
const traffic::TrafficCounter int8_to_fp32_counter(F32_CONVERSIONS[2].request_key, &op::guarded<&f32_conversion_traffic<2>>);
const traffic::TrafficCounter int16_to_fp32_counter(F32_CONVERSIONS[3].request_key, &op::guarded<&f32_conversion_traffic<3>>);
const traffic::TrafficCounter fp16_to_fp32_counter(F32_CONVERSIONS[4].request_key, &op::guarded<&f32_conversion_traffic<4>>);

}  // namespace
}  // namespace npu::instr
