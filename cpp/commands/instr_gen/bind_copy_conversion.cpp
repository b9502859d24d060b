// The conversions between fp16 and int8 or int16 (Fp16ToInt8Cmd, Fp16ToInt16Cmd,
// Int8ToFp16Cmd, Int16ToFp16Cmd): the request becomes a copy request with the class's
// two formats, and the copy command converts while it copies.
#include "bind_command_classes.hpp"
#include "command_descriptor.hpp"
#include "common/shape_math.hpp"
#include "bind_copy.hpp"
#include "bind_op_request.hpp"
#include "tables_conversion.hpp"
#include "bind_traffic.hpp"

namespace npu::instr {
namespace {

struct CopyConversion {
    const char* class_name;
    const char* request_key;
    const char* data_format;
    const char* out_format;
};

constexpr CopyConversion COPY_CONVERSIONS[] = {
    {"Fp16ToInt8Cmd", "Fp16ToInt8", "fp16", "int8"},
    {"Fp16ToInt16Cmd", "Fp16ToInt16", "fp16", "int16"},
    {"Int8ToFp16Cmd", "Int8ToFp16", "int8", "fp16"},
    {"Int16ToFp16Cmd", "Int16ToFp16", "int16", "fp16"},
};

// The copy request: the ten values of the conversion request, read in its order, and
// the class's formats in place of any the request carries.
py::dict copy_request(const CopyConversion& kind, py::handle attrs) {
    const char* keys[] = {"cmd_addr",           "data_addr",          "out_addr",
                          "shape",              "data_channel_bias_width", "out_channel_bias_width",
                          "data_width_bias_width", "out_width_bias_width", "out_scale", "data_scale"};
    py::dict values;
    for (const char* key : keys) values[key] = item(attrs, key);
    py::dict request;
    for (const char* key : {"cmd_addr", "data_addr", "out_addr"}) request[key] = values[key];
    request["data_format"] = kind.data_format;
    request["out_format"] = kind.out_format;
    for (const char* key : {"data_channel_bias_width", "data_width_bias_width", "out_channel_bias_width",
                            "out_width_bias_width", "shape", "data_scale", "out_scale"})
        request[key] = values[key];
    return request;
}

template <size_t I>
void bind_copy_conversion(py::object cls) {
    def_method(cls, "gen_cmd", [](py::object self, py::object attrs) {
        return op::finish(self, copy::gen_copy(copy_request(COPY_CONVERSIONS[I], attrs)));
    }, py::arg("attrs"));
}

// The region is read in one format and written in the other.
template <size_t I>
traffic::Traffic copy_conversion_traffic(py::handle attrs, py::handle) {
    return traffic::counted_or_nothing([&] {
        const CopyConversion& kind = COPY_CONVERSIONS[I];
        const std::vector<int64_t> shape = op::get_shape(attrs, "shape");
        const int64_t n = op::is_empty_region(shape) ? 0 : count_at_least_one(shape);
        traffic::Traffic t;
        t.add_read(op::get_int(attrs, "data_addr"), n * op::require_format(kind.data_format, "data_format").size);
        t.add_write(op::get_int(attrs, "out_addr"), n * op::require_format(kind.out_format, "out_format").size);
        return t;
    });
}

// The conversion's own table (the copy's layout), in the order of COPY_CONVERSIONS.
constexpr const FieldTable* COPY_CONVERSION_TABLES[] = {&tables::FP16TOINT8, &tables::FP16TOINT16, &tables::INT8TOFP16,
                                                        &tables::INT16TOFP16};

// Each conversion carries its two scales; its formats are its own.
template <size_t I>
CommandDescriptor copy_conversion_descriptor(int order, std::string_view count_attr) {
    CommandDescriptor d = op_kind(order, COPY_CONVERSIONS[I].request_key, COPY_CONVERSIONS[I].class_name, count_attr,
                                  *COPY_CONVERSION_TABLES[I], {}, ONE_IN_SCALE_KEYS);
    d.bind = &bind_copy_conversion<I>;
    d.traffic = &copy_conversion_traffic<I>;
    return d;
}
const KindRegistration fp16_to_int8_kind(copy_conversion_descriptor<0>(23, "FP16TOINT8_INS_NUM"));
const KindRegistration fp16_to_int16_kind(copy_conversion_descriptor<1>(19, "FP16TOINT16_INS_NUM"));
const KindRegistration int8_to_fp16_kind(copy_conversion_descriptor<2>(21, "Int8TOFp16_INS_NUM"));
const KindRegistration int16_to_fp16_kind(copy_conversion_descriptor<3>(20, "Int16TOFp16_INS_NUM"));

}  // namespace
}  // namespace npu::instr
