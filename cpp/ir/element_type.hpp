// The element type a value has for the framework that gave it (a numpy dtype, a torch
// dtype), beside the C++ type its buffer is stored in. A value's buffer holds its numbers
// exactly: in the storage type of its element type, or as doubles (a host array of a type
// the IR has no buffer for, converted once). Plain C++.
#pragma once

#include <cstdint>
#include <type_traits>

namespace npu::ir {

enum class ElementType : uint8_t { Bool, UInt8, Int8, Int16, UInt16, Int32, Int64, Float16, Float32, Float64 };

// The element type a buffer of `T` holds when nothing else is said.
template <class T>
constexpr ElementType natural_element_type() {
    if constexpr (std::is_same_v<T, double>) return ElementType::Float64;
    else if constexpr (std::is_same_v<T, float>) return ElementType::Float32;
    else if constexpr (std::is_same_v<T, int64_t>) return ElementType::Int64;
    else if constexpr (std::is_same_v<T, int32_t>) return ElementType::Int32;
    else if constexpr (std::is_same_v<T, uint16_t>) return ElementType::UInt16;
    else {
        static_assert(std::is_same_v<T, uint8_t>, "no element type for this buffer");
        return ElementType::UInt8;
    }
}

// Whether a buffer of `T` holds every number of `type` exactly: its natural type, doubles,
// or a wider buffer of the same kind (bool and the small integers in bytes or words,
// float16 in floats).
template <class T>
constexpr bool holds_exactly(ElementType type) {
    if (type == natural_element_type<T>() || std::is_same_v<T, double>) return true;
    switch (type) {
        case ElementType::Bool: return std::is_integral_v<T>;
        case ElementType::Int8:
        case ElementType::Int16: return std::is_same_v<T, int32_t> || std::is_same_v<T, int64_t>;
        case ElementType::UInt8: return std::is_same_v<T, int32_t> || std::is_same_v<T, int64_t> || std::is_same_v<T, uint16_t>;
        case ElementType::Float16: return std::is_same_v<T, float>;
        default: return false;
    }
}

inline bool is_floating(ElementType t) {
    return t == ElementType::Float16 || t == ElementType::Float32 || t == ElementType::Float64;
}
inline bool is_integral(ElementType t) { return !is_floating(t) && t != ElementType::Bool; }

// numpy's name of the type ("bool", "int8", "float32", ...).
inline const char* element_type_name(ElementType t) {
    switch (t) {
        case ElementType::Bool: return "bool";
        case ElementType::UInt8: return "uint8";
        case ElementType::Int8: return "int8";
        case ElementType::Int16: return "int16";
        case ElementType::UInt16: return "uint16";
        case ElementType::Int32: return "int32";
        case ElementType::Int64: return "int64";
        case ElementType::Float16: return "float16";
        case ElementType::Float32: return "float32";
        case ElementType::Float64: return "float64";
    }
    return "?";
}

}  // namespace npu::ir
