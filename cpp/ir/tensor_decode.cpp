/*
 * Turns a constant's stored elements into doubles, from packed bytes or from a typed value list.
 * element_width decides which types are read at all: a width of 0 makes is_numeric false and
 * packed_count refuse. Packed content goes through decode_packed; for a typed list, listed_value
 * interprets an entry and expand_typed fills up the element count without converting anything.
 * checked_tensor_bytes works on the shape alone, and the refusals name the node.
 */
#include "tensor_decode.hpp"

#include <cstring>

#include "common/errors.hpp"
#include "common/fp16.hpp"
#include "common/shape_math.hpp"

namespace npu::ir::tensor {
namespace {

// A type added here also needs its case in decode_packed, which would otherwise return no values,
// its list in typed_list_name and its name in the text of unread_const_refusal.
size_t element_width(int64_t dtype) {
    switch (dtype) {
        case DT_FLOAT: return 4;
        case DT_DOUBLE: return 8;
        case DT_INT32: return 4;
        case DT_INT16: return 2;
        case DT_INT64: return 8;
        case DT_BOOL: return 1;
        case DT_HALF: return 2;
        case DT_BFLOAT16: return 2;
        default: return 0;
    }
}

// A 16-bit pattern of `dtype` (half or bfloat16) as its value.
double sixteen_bit_value(int64_t dtype, uint16_t bits) {
    if (dtype == DT_HALF) return fp16::to_float(bits);
    // For example 0x3F80 becomes 0x3F800000, which is 1.0.
    return fp16::bits_float(static_cast<uint32_t>(bits) << 16);  // bfloat16: float32's upper half
}

template <class T>
void decode_as(const char* content, size_t count, std::vector<double>& out) {
    for (size_t i = 0; i < count; ++i) {
        T v;
        // Copied rather than read through a cast pointer, since the bytes may lie at an address
        // not aligned for T.
        std::memcpy(&v, content + i * sizeof(T), sizeof(T));
        out.push_back(static_cast<double>(v));
    }
}

}  // namespace

int64_t checked_tensor_bytes(const std::vector<int64_t>& dims, int64_t element_bytes, const std::string& node) {
    auto shape_text = [&] {
        std::string out = "[";
        for (size_t i = 0; i < dims.size(); ++i) out += (i ? ", " : "") + std::to_string(dims[i]);
        return out + "]";
    };
    // Checked before the product, where two negative sizes would cancel into a plausible count.
    for (int64_t d : dims)
        if (d < 0) fail_value("[ERROR] " + node + " has the shape " + shape_text() + " with a negative dimension");
    // an empty shape or a zero product still holds one element (the host's element count)
    int64_t bytes = 0;
    // The refusal waits until after the catch, so one message with node and shape serves both
    // cases; `bytes` is still 0 after an overflow, hence the flag.
    bool overflow = false;
    try {
        bytes = checked_mul(count_at_least_one(dims), element_bytes);
    } catch (const Error&) {
        overflow = true;
    }
    // The limit itself fits: [8192, 8192] at 4 bytes is exactly 268435456 and passes.
    if (overflow || bytes > MAX_TENSOR_BYTES)
        fail_value("[ERROR] " + node + " of shape " + shape_text() + " needs " +
                   (overflow ? std::string("more than 2^63") : std::to_string(bytes)) + " bytes, more than the " +
                   std::to_string(MAX_TENSOR_BYTES) + " bytes an NPU address space holds");
    return bytes;
}

namespace {

// TensorFlow's element types by number, as its Python API names them.
const char* const TF_TYPE_NAMES[] = {
    nullptr,       "float32",      "float64",         "int32",              "uint8",          "int16",
    "int8",        "string",       "complex64",       "int64",              "bool",           "qint8",
    "quint8",      "qint32",       "bfloat16",        "qint16",             "quint16",        "uint16",
    "complex128",  "float16",      "resource",        "variant",            "uint32",         "uint64",
    "float8_e5m2", "float8_e4m3fn", "float8_e4m3fnuz", "float8_e4m3b11fnuz", "float8_e5m2fnuz", "int4",
    "uint4",       "int2",         "uint2",           "float4_e2m1fn",
};
// A name's position is its type number, in step with DataType (14 is bfloat16, 19 is float16), so
// a new name can only go at the end.
constexpr int64_t TF_TYPE_COUNT = sizeof(TF_TYPE_NAMES) / sizeof(TF_TYPE_NAMES[0]);

}  // namespace

// Leaves out 0, whose entry is null and could not be joined to a string.
bool tf_type_defined(int64_t dtype) { return dtype > 0 && dtype < TF_TYPE_COUNT; }

std::string tf_type_name(int64_t dtype) {
    return tf_type_defined(dtype) ? std::string("tf.") + TF_TYPE_NAMES[dtype] : "type " + std::to_string(dtype);
}

std::string unread_const_refusal(const std::string& node, int64_t dtype) {
    return "[ERROR] " + node + " Const dtype is not supportted: its dtype is " + tf_type_name(dtype) +
           ", where the NPU reads tf.float32, tf.float16, tf.bfloat16, tf.float64, tf.int32, tf.int16, tf.int64 and "
           "tf.bool constants alone";
}

bool is_numeric(int64_t dtype) { return element_width(dtype) != 0; }

// int16 has no list of its own and shares int32's; a type that is not read gets null.
const char* typed_list_name(int64_t dtype) {
    switch (dtype) {
        case DT_FLOAT: return "float_val";
        case DT_DOUBLE: return "double_val";
        case DT_INT32:
        case DT_INT16: return "int_val";
        case DT_HALF:
        case DT_BFLOAT16: return "half_val";
        case DT_INT64: return "int64_val";
        case DT_BOOL: return "bool_val";
        default: return nullptr;
    }
}

size_t packed_count(int64_t dtype, size_t length, const std::string& node) {
    const size_t width = element_width(dtype);
    // Must come before the remainder below, which would divide by 0.
    if (width == 0) fail_value(unread_const_refusal(node, dtype));
    if (length % width != 0)
        fail_value("[ERROR] " + node + " Const tensor content of " + std::to_string(length) +
                   " bytes is not a whole number of " + std::to_string(width) + "-byte elements");
    return length / width;
}

std::vector<double> decode_packed(int64_t dtype, const char* content, size_t length, const std::string& node) {
    const size_t count = packed_count(dtype, length, node);
    std::vector<double> out;
    out.reserve(count);
    switch (dtype) {
        case DT_FLOAT: decode_as<float>(content, count, out); break;
        case DT_INT32: decode_as<int32_t>(content, count, out); break;
        case DT_INT64: decode_as<int64_t>(content, count, out); break;
        case DT_DOUBLE: decode_as<double>(content, count, out); break;
        case DT_INT16: decode_as<int16_t>(content, count, out); break;
        case DT_HALF:
        case DT_BFLOAT16:
            for (size_t i = 0; i < count; ++i) {
                uint16_t bits;
                std::memcpy(&bits, content + i * 2, 2);
                out.push_back(sixteen_bit_value(dtype, bits));
            }
            break;
        case DT_BOOL:
            for (size_t i = 0; i < count; ++i) out.push_back(content[i] != 0 ? 1.0 : 0.0);
            break;
        // An unread type does not get here, since packed_count has already refused it.
        default: break;
    }
    return out;
}

double listed_value(int64_t dtype, double listed) {
    if (dtype != DT_HALF && dtype != DT_BFLOAT16) return listed;
    // The entry is a bit pattern held as a number: for a half, 15360 is 0x3C00 and gives 1.0. The
    // casts keep its low 16 bits.
    return sixteen_bit_value(dtype, static_cast<uint16_t>(static_cast<int64_t>(listed)));
}

std::vector<double> expand_typed(const std::vector<double>& values, int64_t element_count, const std::string& node) {
    const size_t count = element_count > 0 ? static_cast<size_t>(element_count) : 0;
    if (values.size() > count)
        fail_value("[ERROR] " + node + " Const holds " + std::to_string(values.size()) + " values for " +
                   std::to_string(count) + " elements");
    std::vector<double> out(values);
    // [1, 2] for 4 elements gives [1, 2, 2, 2]. The check above rules out a longer list, so resize
    // never cuts values off.
    out.resize(count, values.empty() ? 0.0 : values.back());
    return out;
}

}  // namespace npu::ir::tensor
