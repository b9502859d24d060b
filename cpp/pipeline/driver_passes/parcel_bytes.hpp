// The byte contents of a parcel: command words and weights, little-endian. Plain C++.
//
// Contents arrive as views over the buffers their operators keep (16-bit codes, 32-bit
// words, ...), never widened into a copy; they are appended in bulk, with their range
// checked in one pass before anything is written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/packing_stamp.hpp"

namespace npu::driver {

// A read-only view of the integers of one bulk value, in the element type its holder
// keeps them in. It owns nothing: the holder outlives every use of the view.
struct CodeSpan {
    enum class Type { I8, U16, I16, U32, I32, I64 };
    Type type = Type::I64;
    const void* data = nullptr;
    size_t size = 0;

    CodeSpan() = default;
    CodeSpan(const int8_t* p, size_t n) : type(Type::I8), data(p), size(n) {}
    CodeSpan(const uint16_t* p, size_t n) : type(Type::U16), data(p), size(n) {}
    CodeSpan(const int16_t* p, size_t n) : type(Type::I16), data(p), size(n) {}
    CodeSpan(const uint32_t* p, size_t n) : type(Type::U32), data(p), size(n) {}
    CodeSpan(const int32_t* p, size_t n) : type(Type::I32), data(p), size(n) {}
    CodeSpan(const int64_t* p, size_t n) : type(Type::I64), data(p), size(n) {}
    template <class T>
    CodeSpan(const std::vector<T>& v) : CodeSpan(v.data(), v.size()) {}  // NOLINT: a view of the vector

    size_t element_bytes() const;
    // The elements [first, first + n) (the caller keeps them inside the view).
    CodeSpan slice(size_t first, size_t n) const;
};

// Bytes written into memory of a size fixed beforehand (a host bytes object made at the
// content's final size), through the growing interface of std::string that the appends
// below use (`Out` is either): the content is written once, where it stays.
class FixedBytes {
public:
    FixedBytes(char* data, size_t capacity) : data_(data), capacity_(capacity) {}
    size_t size() const { return size_; }
    // Grows (zero-filled) or shrinks the content; beyond the capacity is a fault.
    void resize(size_t n, char fill = '\0');
    char& operator[](size_t i) { return data_[i]; }

private:
    char* data_;
    size_t capacity_;
    size_t size_ = 0;
};

// Appends `n` 16-bit (32-bit) elements as little-endian bytes in one step (a copy of
// their memory on a little-endian host, byte by byte elsewhere).
template <class Out>
void append_le16(Out& out, const uint16_t* p, size_t n);
template <class Out>
void append_le32(Out& out, const uint32_t* p, size_t n);

// The appends below check their elements' range before they write anything: one that
// fails leaves `out` as it was.

// Words as unsigned 32-bit little-endian; a word outside 0 .. 2^32-1 fails.
template <class Out>
void append_words(Out& out, CodeSpan words, const std::string& owner);

struct WeightItem {
    std::string name;
    int64_t addr = 0;  // byte offset inside WEIGHT
    int bits = 16;     // 16: fp16 bit patterns; 8: signed bytes; other: nothing
    CodeSpan values;
};

// Appends `item` at its address: zero bytes up to it when the content is shorter, then
// its elements. 16-bit elements are fp16 bit patterns, written as unsigned 16-bit words
// (so negative constants, whose patterns have the sign bit set, pack); 8-bit elements are
// signed bytes.
template <class Out>
void append_weight(Out& out, const WeightItem& item);

// The codes of a constant, handed to `write(piece, first)` in pieces of at most
// PACK_PIECE_BYTES of their memory, in order (`first` for the first; an empty view is one
// empty piece, so that its gap is still written). With `release`, the codes are the
// caller's alone and never read again: each piece's whole pages go back to the system once
// it is written, so a large weight's codes and its bytes in the weight content never stand
// side by side.
constexpr size_t PACK_PIECE_BYTES = size_t(256) << 10;
void write_in_pieces(CodeSpan codes, bool release, const std::function<void(CodeSpan, bool)>& write);

// Appends an activation table (bytes 0..255) at its address.
template <class Out>
void append_table(Out& out, int64_t addr, CodeSpan table, const std::string& owner);

// One block of a weight space whose elements are typed by the data format: "int16"
// signed 16-bit, "int8" signed bytes, "fp16" unsigned 16-bit bit patterns.
struct FormattedBlock {
    std::string name;
    int64_t addr = 0;  // byte offset inside WEIGHT
    std::string format;
    CodeSpan values;
};

// Bytes per element of `format`, 0 for a format without an element form.
int format_bytes(const std::string& format);

// Appends `block` where the stream ends. Blocks lie back to back, each at the running
// offset or at the next multiple of 4 (the planner rounds every WEIGHT block up to 4
// bytes), the gap filled with zero bytes; any other address (a gap, an overlap, another
// order, an address never set) fails with "[BUG] <name> <what> addr error". A block of a
// format without an element form is neither checked nor written (answers false).
template <class Out>
bool append_block(Out& out, const FormattedBlock& block, const char* what);

// The packing stamp (packing_time, source_date_time) is common/packing_stamp.hpp's.
using npu::packing_time;
using npu::source_date_time;

}  // namespace npu::driver
