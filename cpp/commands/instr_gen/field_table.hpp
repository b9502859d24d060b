// Field tables of the NPU command words and the field packer.
//
// A field table places every named field of one command kind at an inclusive
// bit range [end, begin] of one 32-bit word. Tables are constexpr, so a builder
// resolves its fields at compile time (`field_of`) and packs with `pack`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/errors.hpp"

namespace npu::instr {

struct Field {
    std::string_view name;
    int word;   // index of the 32-bit word in the command
    int end;    // highest bit, inclusive
    int begin;  // lowest bit, inclusive

    constexpr int width() const { return end - begin + 1; }
    constexpr uint32_t mask() const {  // the field's bits in place
        return width() >= 32 ? 0xFFFFFFFFu : (((1u << width()) - 1u) << begin);
    }
};

struct FieldTable {
    std::string_view attr;  // name of the class attribute that holds the table
    const Field* fields;
    std::size_t size;

    constexpr const Field* begin() const { return fields; }
    constexpr const Field* end() const { return fields + size; }
};

template <std::size_t N>
constexpr FieldTable make_table(std::string_view attr, const Field (&fields)[N]) {
    return FieldTable{attr, fields, N};
}

// The field `name` of `table`, or nullptr.
constexpr const Field* find_field(const FieldTable& table, std::string_view name) {
    for (const Field& f : table)
        if (f.name == name) return &f;
    return nullptr;
}

// The field `name` of `table`. In a constant expression a missing name does not compile.
// The entry is returned from inside the loop, never through a pointer compared with null:
// under the undefined-behaviour sanitizer such a comparison is not a constant expression.
constexpr const Field& field_of(const FieldTable& table, std::string_view name) {
    for (std::size_t i = 0; i < table.size; ++i)
        if (table.fields[i].name == name) return table.fields[i];
    throw "no such field in the table";
}

// Whether `table` has a field `name`; usable in constant expressions.
constexpr bool has_field(const FieldTable& table, std::string_view name) {
    for (std::size_t i = 0; i < table.size; ++i)
        if (table.fields[i].name == name) return true;
    return false;
}

// The field `name` of the constant table `table`, found while compiling: every use
// resolves once, to a constant, and a name the table lacks does not compile.
#define NPU_FIELD(table, name)                                                                   \
    ([]() -> const ::npu::instr::Field& {                                                       \
        static constexpr const ::npu::instr::Field& npu_field_ = ::npu::instr::field_of(table, name); \
        return npu_field_;                                                                      \
    }())

// "[BUG] <name> cmd set overflow! value 0x<hex>, bit (<end + 1>, <begin>)"; `hex`
// is the value in lower-case hexadecimal as the host prints it ("-5" for -5).
std::string overflow_message(std::string_view name, const std::string& hex, int end, int begin);
std::string hex_of(int64_t value);

// Whether `value` fits the field: 0 <= value < 2^width.
constexpr bool fits(const Field& f, int64_t value) {
    return value >= 0 && (f.width() >= 63 || value < (int64_t{1} << f.width()));
}

// Writes `value` into field `f` of `words`: clears the field's bits and ORs the value in.
// A negative value or one wider than the field is refused with the overflow message;
// the words are unchanged then.
inline void pack(uint32_t* words, const Field& f, int64_t value) {
    if (!fits(f, value)) fail(overflow_message(f.name, hex_of(value), f.end, f.begin));
    uint32_t& w = words[f.word];
    w = (w & ~f.mask()) | (static_cast<uint32_t>(value) << f.begin);
}

// The value field `f` holds in `words`: what `pack` wrote there.
constexpr int64_t unpack(const uint32_t* words, const Field& f) {
    return static_cast<int64_t>((words[f.word] & f.mask()) >> f.begin);
}

}  // namespace npu::instr
