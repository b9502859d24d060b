/*
 * Turns integer views into little-endian bytes at the end of a growing buffer, either a
 * std::string or a FixedBytes. Each public append picks a target width and range, and visit
 * recovers the element type from the view's tag. put_checked then scans the range, pads to the
 * address and hands over to put_as, which does the writing. write_in_pieces stands apart: it cuts
 * one large view into slices for a callback that does the appending.
 */
#include "parcel_bytes.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "common/errors.hpp"
#include "common/large_blocks.hpp"

namespace npu::driver {
namespace {

#if defined(__BYTE_ORDER__) && defined(__ORDER_LITTLE_ENDIAN__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr bool kLittleEndianHost = true;
#else
constexpr bool kLittleEndianHost = false;
#endif

template <class Out>
void pad_to(Out& out, int64_t addr) {
    // Grows but does not cut: an address at or before the end leaves the content as it is. The
    // comparison is signed, so a negative address pads nothing instead of becoming a huge size.
    if (addr > static_cast<int64_t>(out.size())) out.resize(static_cast<size_t>(addr), '\0');
}

// Grows `out` by `bytes` and answers where the new bytes start.
template <class Out>
unsigned char* grow(Out& out, size_t bytes) {
    const size_t at = out.size();
    out.resize(at + bytes);
    return reinterpret_cast<unsigned char*>(&out[0]) + at;
}

// The elements as N-wide little-endian words: their memory as it is when it already has
// that form, else each element narrowed to N and written byte by byte.
template <class N, class T, class Out>
void put_as(Out& out, const T* p, size_t n) {
    // An empty view may carry a null pointer, which memcpy must not be given even for zero bytes.
    if (n == 0) return;
    unsigned char* dst = grow(out, n * sizeof(N));
    // Equal width is enough here, signedness aside: int16 -2 and uint16 0xFFFE share the same
    // bytes. A different width or a big-endian host takes the loop below.
    if (kLittleEndianHost && sizeof(T) == sizeof(N)) {
        std::memcpy(dst, p, n * sizeof(N));
        return;
    }
    using U = std::make_unsigned_t<N>;
    for (size_t i = 0; i < n; ++i) {
        // Going through the unsigned type makes the shifts below act on plain bits: int64 -2 as
        // int8 becomes 0xFE, and 0x1234 as uint16 is written 34 12.
        const U v = static_cast<U>(static_cast<N>(p[i]));
        for (size_t b = 0; b < sizeof(N); ++b) dst[i * sizeof(N) + b] = static_cast<unsigned char>(v >> (8 * b));
    }
}

// Checks that every element lies in lo..hi (failing with `message` of the first that does
// not, `out` unchanged), then pads `out` with zeros up to `at` and appends them as N-wide
// little-endian words. In range, an element's value is the same as an N; of the same
// width, its bits are too.
template <class N, class T, class Message, class Out>
void put_checked(Out& out, int64_t at, const T* p, size_t n, int64_t lo, int64_t hi,
                 const Message& message) {
    // Starting from the opposite ends means elements in range cannot push min below lo or max
    // above hi. The scan has no early exit; the offending value is looked up in a second loop that
    // runs just on failure.
    int64_t min = hi, max = lo;
    for (size_t i = 0; i < n; ++i) {
        const int64_t v = static_cast<int64_t>(p[i]);
        min = v < min ? v : min;
        max = v > max ? v : max;
    }
    if (n > 0 && (min < lo || max > hi))
        for (size_t i = 0; i < n; ++i) {
            const int64_t v = static_cast<int64_t>(p[i]);
            if (v < lo || v > hi) fail_overflow(message(v));
        }
    // Padding has to follow the range check, or a failed append would leave zeros behind in `out`.
    pad_to(out, at);
    put_as<N>(out, p, n);
}

// Calls f(typed pointer, count) with the view's elements.
template <class F>
void visit(const CodeSpan& s, const F& f) {
    // The callback is generic, so it is compiled once per element type and its loops run on typed
    // pointers, with the tag tested once per view rather than per element.
    switch (s.type) {
        case CodeSpan::Type::I8: return f(static_cast<const int8_t*>(s.data), s.size);
        case CodeSpan::Type::U16: return f(static_cast<const uint16_t*>(s.data), s.size);
        case CodeSpan::Type::I16: return f(static_cast<const int16_t*>(s.data), s.size);
        case CodeSpan::Type::U32: return f(static_cast<const uint32_t*>(s.data), s.size);
        case CodeSpan::Type::I32: return f(static_cast<const int32_t*>(s.data), s.size);
        case CodeSpan::Type::I64: return f(static_cast<const int64_t*>(s.data), s.size);
    }
}

// The elements as unsigned 16-bit fp16 bit patterns.
template <class Message, class Out>
void put_fp16(Out& out, int64_t at, const CodeSpan& s, const Message& message) {
    visit(s, [&](const auto* p, size_t n) { put_checked<uint16_t>(out, at, p, n, 0, 0xFFFF, message); });
}

// The elements as signed bytes.
template <class Message, class Out>
void put_int8(Out& out, int64_t at, const CodeSpan& s, const Message& message) {
    visit(s, [&](const auto* p, size_t n) { put_checked<int8_t>(out, at, p, n, -128, 127, message); });
}

}  // namespace

void FixedBytes::resize(size_t n, char fill) {
    // The memory belongs to the caller and cannot be reallocated, so the capacity is tested before
    // the memset touches anything.
    if (n > capacity_)
        fail("[BUG] content sized at " + std::to_string(capacity_) + " bytes grows to " + std::to_string(n));
    if (n > size_) std::memset(data_ + size_, fill, n - size_);
    size_ = n;
}

template <class Out>
void append_le16(Out& out, const uint16_t* p, size_t n) { put_as<uint16_t>(out, p, n); }
template <class Out>
void append_le32(Out& out, const uint32_t* p, size_t n) { put_as<uint32_t>(out, p, n); }

template <class Out>
void append_words(Out& out, CodeSpan words, const std::string& owner) {
    visit(words, [&](const auto* p, size_t n) {
        // Address 0 makes the padding step do nothing: command words go directly after whatever
        // `out` already holds.
        put_checked<uint32_t>(out, 0, p, n, 0, 0xFFFFFFFFLL, [&](int64_t w) {
            return "[BUG] command word " + std::to_string(w) + " of " + owner + " does not fit in 32 bits";
        });
    });
}

template <class Out>
void append_weight(Out& out, const WeightItem& item) {
    if (item.bits == 16) {
        put_fp16(out, item.addr, item.values, [&](int64_t v) {
            return "[BUG] constant " + item.name + ": " + std::to_string(v) + " is no fp16 bit pattern";
        });
    } else if (item.bits == 8) {
        put_int8(out, item.addr, item.values, [&](int64_t v) {
            return "[BUG] constant " + item.name + ": " + std::to_string(v) + " does not fit in 8 bits";
        });
    } else {
        // Other widths still get their gap filled, so the content reaches the item's address even
        // though its values are neither checked nor written.
        pad_to(out, item.addr);
    }
}

template <class Out>
void append_table(Out& out, int64_t addr, CodeSpan table, const std::string& owner) {
    visit(table, [&](const auto* p, size_t n) {
        put_checked<uint8_t>(out, addr, p, n, 0, 255, [&](int64_t v) {
            return "[BUG] activation table of " + owner + ": " + std::to_string(v) + " is no byte";
        });
    });
}

size_t CodeSpan::element_bytes() const {
    switch (type) {
        case Type::I8: return 1;
        case Type::U16:
        case Type::I16: return 2;
        case Type::U32:
        case Type::I32: return 4;
        case Type::I64: return 8;
    }
    return 8;
}

CodeSpan CodeSpan::slice(size_t first, size_t n) const {
    CodeSpan piece = *this;
    // The offset is in bytes, hence the char pointer: slice(3, n) of 16-bit elements starts 6
    // bytes in.
    piece.data = static_cast<const char*>(data) + first * element_bytes();
    piece.size = n;
    return piece;
}

void write_in_pieces(CodeSpan codes, bool release, const std::function<void(CodeSpan, bool)>& write) {
    // Counted in whole elements so that no element is split between pieces: 262144 bytes hold
    // 131072 16-bit codes. The lower bound of 1 keeps the loop advancing.
    const size_t per_piece = std::max<size_t>(1, PACK_PIECE_BYTES / codes.element_bytes());
    const char* released = static_cast<const char*>(codes.data);  // pages before it went back
    size_t done = 0;
    // Tested at the end so that an empty view still makes one call, with n = 0 and `first` true.
    do {
        const size_t n = std::min(per_piece, codes.size - done);
        write(codes.slice(done, n), done == 0);
        done += n;
        if (release) {
            const char* written = static_cast<const char*>(codes.data) + done * codes.element_bytes();
            // Runs after write has returned, since the piece is read there. The next call resumes
            // from the returned position, so bytes not yet given back are offered again together
            // with the following piece.
            released = release_pages(released, static_cast<size_t>(written - released));
        }
    } while (done < codes.size);
}

// The template bodies live in this source file, so each buffer type a caller uses needs its
// instantiation here; another one would fail at link time.
template void append_le16(std::string&, const uint16_t*, size_t);
template void append_le32(std::string&, const uint32_t*, size_t);
template void append_words(std::string&, CodeSpan, const std::string&);
template void append_words(FixedBytes&, CodeSpan, const std::string&);
template void append_weight(std::string&, const WeightItem&);
template void append_weight(FixedBytes&, const WeightItem&);
template void append_table(std::string&, int64_t, CodeSpan, const std::string&);
template void append_table(FixedBytes&, int64_t, CodeSpan, const std::string&);

int format_bytes(const std::string& format) {
    if (format == "int16" || format == "fp16") return 2;
    if (format == "int8") return 1;
    return 0;
}

template <class Out>
bool append_block(Out& out, const FormattedBlock& block, const char* what) {
    const int bytes = format_bytes(block.format);
    // Decided before the address is looked at, so a block without an element form cannot fail on
    // its address.
    if (bytes == 0) return false;
    const int64_t offset = static_cast<int64_t>(out.size());
    // Rounds up to a multiple of 4: offset 6 gives 8, and 8 stays 8. With 6 bytes written, a block
    // may start at 6 or 8, while 7 or 12 fails.
    const int64_t aligned = (offset + 3) / 4 * 4;
    if (block.addr != offset && block.addr != aligned) fail("[BUG] " + block.name + " " + what + " addr error");
    if (block.format == "int16") {
        visit(block.values, [&](const auto* p, size_t n) {
            put_checked<int16_t>(out, block.addr, p, n, -32768, 32767, [&](int64_t v) {
                return "[BUG] " + block.name + ": " + std::to_string(v) + " does not fit a signed 16-bit element";
            });
        });
    } else if (block.format == "int8") {
        put_int8(out, block.addr, block.values, [&](int64_t v) {
            return "[BUG] " + block.name + ": " + std::to_string(v) + " does not fit a signed 8-bit element";
        });
    } else {
        // Just "fp16" is left here, because format_bytes gave 0 for anything but the three known
        // formats. A new format must be added in both places.
        put_fp16(out, block.addr, block.values, [&](int64_t v) {
            return "[BUG] " + block.name + ": " + std::to_string(v) + " is no fp16 bit pattern";
        });
    }
    return true;
}

template bool append_block(std::string&, const FormattedBlock&, const char*);
template bool append_block(FixedBytes&, const FormattedBlock&, const char*);

}  // namespace npu::driver
