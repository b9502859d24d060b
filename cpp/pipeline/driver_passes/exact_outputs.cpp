/*
 * Settles whether integers already known while compiling survive being written as fp16, and words
 * the error when one does not. output_element_type picks a type from a node's attributes;
 * inexact_output_refusal takes a type number and the values, lets a non-integer type pass at once
 * and otherwise tests value by value up to the first failure. No state is kept between calls.
 */
#include "exact_outputs.hpp"

#include <cmath>
#include <cstdio>

#include "common/fp16.hpp"
#include "element_types.hpp"
#include "ir/node_def_record.hpp"

namespace npu::driver {
namespace {

// How many values the line shows before it gives their count.
constexpr size_t SHOWN = 8;

std::string integer_text(double v) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.0f", v);
    return buffer;
}

// Whether fp16 holds `v` exactly (an fp16 number's value, not rounded, not past its range).
bool held_by_fp16(double v) {
    // The fp16 conversion starts from a float, so the double must first narrow without loss; NaN
    // leaves here too, since it equals nothing.
    const float f = static_cast<float>(v);
    if (static_cast<double>(f) != v) return false;
    // 3001 comes back as 3000 and fails the comparison; an infinite v would compare equal to
    // itself, so the finite test is what turns it away.
    const float back = fp16::to_float(fp16::from_float(f));
    return std::isfinite(back) && back == f;
}

std::string values_text(const std::vector<double>& values) {
    std::string text = "[";
    for (size_t i = 0; i < values.size() && i < SHOWN; ++i) text += (i ? ", " : "") + integer_text(values[i]);
    if (values.size() > SHOWN) text += ", ...";
    text += "]";
    if (values.size() > SHOWN) text += " (" + std::to_string(values.size()) + " values)";
    return text;
}

}  // namespace

std::optional<int64_t> output_element_type(const std::string& op,
                                           const std::vector<std::pair<std::string, std::string>>& attrs) {
    const char* key = op == "Shape" || op == "Size" || op == "Rank" || op == "ShapeN" ? "out_type"
                      : op == "Cast"                                              ? "DstT"
                                                                                  : nullptr;
    std::optional<int64_t> type, t, dtype;
    for (const auto& [k, value] : attrs) {
        const graphdef::AttrValueRead v = graphdef::read_attr_value(value);
        if (v.holds != graphdef::ATTR_TYPE) continue;
        const int64_t number = static_cast<int64_t>(v.scalar);
        if (key && k == key) type = number;
        if (k == "T") t = number;
        if (k == "dtype") dtype = number;
    }
    // No fallback to T here: a Shape's T is the type of the tensor it reads, so without out_type
    // the answer is none.
    if (key) return type;
    return dtype ? dtype : t;
}

bool integer_type(int64_t dtype) {
    // int32, uint8, int16, int8, int64, uint16, uint32, uint64 (types.proto)
    for (int64_t t : {3, 4, 5, 6, 9, 17, 22, 23})
        if (dtype == t) return true;
    return false;
}

std::optional<std::string> inexact_output_refusal(const std::string& name, const std::string& op, int64_t dtype,
                                                  const std::vector<double>& values) {
    if (!integer_type(dtype)) return std::nullopt;
    for (double v : values) {
        if (held_by_fp16(v)) continue;
        // The failing value is printed by itself because it may lie past the eight that
        // values_text shows.
        return "[ERROR] " + name + " " + op + ": an output of " + dtype_name(dtype) +
               " values known while compiling, " + values_text(values) +
               ", which the NPU writes as fp16 numbers, where " + integer_text(v) +
               " is none (fp16 holds each integer to 2048, and beyond it fewer): its values do not hang on the "
               "model's inputs; take them from the model itself rather than from the image's outputs";
    }
    return std::nullopt;
}

}  // namespace npu::driver
