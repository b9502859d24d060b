// The wire format of protobuf messages as the GraphDef rewrites read and write them: the
// fields of one message in order (each with the bytes it spans, so that a field a writer
// does not change is copied as read, unknown ones included), and the writer's varints,
// tags and length-delimited fields. Plain C++, nothing of any message type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "common/errors.hpp"
#include "common/message_fields.hpp"

namespace npu::wire {

// Wire types.
constexpr int VARINT = 0, FIXED64 = 1, LENGTH = 2, FIXED32 = 5;

// The fields of one message, in order. Bytes that form no whole message are refused with
// `what` ("[BUG] ..."): the host serialized them, so they are its fault, not the model's.
class Fields {
public:
    static constexpr const char* DEFAULT_WHAT = "[BUG] a NodeDef handed to the GraphDef rewrites is no whole message";
    explicit Fields(std::string_view bytes, const char* what = DEFAULT_WHAT)
        : p_(bytes.data()), end_(bytes.data() + bytes.size()), what_(what) {}

    // Steps to the next field; false at the message's end.
    bool next() {
        if (p_ == end_) return false;
        start_ = p_;
        const uint64_t tag = varint();
        number_ = tag >> 3;
        wire_ = static_cast<int>(tag & 7);
        if (number_ == 0) malformed();
        return true;
    }
    uint64_t number() const { return number_; }
    int wire_type() const { return wire_; }
    // Whether the field is `number` of wire type `wire` (a field of another wire type is
    // an unknown one, as protobuf reads it).
    bool is(uint64_t number, int wire) const { return number_ == number && wire_ == wire; }

    uint64_t varint() {
        uint64_t v = 0;
        for (int shift = 0; shift < 70; shift += 7) {
            if (p_ == end_) malformed();
            const auto byte = static_cast<unsigned char>(*p_++);
            v |= uint64_t(byte & 0x7f) << shift;
            if (!(byte & 0x80)) return v;
        }
        malformed();
    }
    float fixed32() {
        float f;
        std::memcpy(&f, take(4), 4);
        return f;
    }
    std::string_view fixed(std::size_t n) { return {take(n), n}; }
    std::string_view bytes() {
        const uint64_t n = varint();
        if (n > static_cast<uint64_t>(end_ - p_)) malformed();
        const char* at = take(static_cast<std::size_t>(n));
        return {at, static_cast<std::size_t>(n)};
    }
    void skip() {
        switch (wire_) {
            case VARINT: varint(); break;
            case FIXED64: take(8); break;
            case LENGTH: bytes(); break;
            case FIXED32: take(4); break;
            case START_GROUP: skip_group(); break;  // an unknown group, kept as read
            default: malformed();  // an end of group outside its group
        }
    }
    // Skips the field and gives every byte it spans, its tag included: the field as read.
    std::string_view whole() {
        skip();
        return {start_, static_cast<std::size_t>(p_ - start_)};
    }
    // The values of a repeated varint field, packed or one at a time.
    template <class Each>
    void varints(Each&& each) {
        if (wire_ == VARINT) return each(varint());
        if (wire_ != LENGTH) return skip();
        Fields packed(bytes(), what_);
        while (packed.p_ != packed.end_) each(packed.varint());
    }
    // The values of a repeated fixed-width field (4 or 8 bytes), packed or one at a time,
    // each as its bytes.
    template <class Each>
    void fixeds(std::size_t width, Each&& each) {
        const int wire = width == 4 ? FIXED32 : FIXED64;
        if (wire_ == wire) return each(take(width));
        if (wire_ != LENGTH) return skip();
        const std::string_view body = bytes();
        if (body.size() % width) malformed();
        for (std::size_t k = 0; k < body.size(); k += width) each(body.data() + k);
    }
    // The values of a repeated float field, packed or one at a time.
    template <class Each>
    void floats(Each&& each) {
        fixeds(4, [&](const char* at) {
            float f;
            std::memcpy(&f, at, 4);
            each(f);
        });
    }
    [[noreturn]] void malformed() const { fail(what_); }

private:
    static constexpr int START_GROUP = 3, END_GROUP = 4;
    static constexpr int MAX_GROUP_DEPTH = 100;  // protobuf's limit
    void skip_group() {
        const uint64_t open = number_;
        if (++groups_ > MAX_GROUP_DEPTH) malformed();
        for (;;) {
            const uint64_t tag = varint();
            number_ = tag >> 3;
            wire_ = static_cast<int>(tag & 7);
            if (wire_ == END_GROUP) {
                if (number_ != open) malformed();
                break;
            }
            if (number_ == 0) malformed();
            skip();
        }
        --groups_;
        number_ = open;
        wire_ = START_GROUP;
    }
    const char* take(std::size_t n) {
        if (n > static_cast<std::size_t>(end_ - p_)) malformed();
        const char* at = p_;
        p_ += n;
        return at;
    }
    const char* p_;
    const char* end_;
    const char* start_ = nullptr;
    const char* what_;
    uint64_t number_ = 0;
    int wire_ = 0;
    int groups_ = 0;  // groups open
};

// ---- writing ----

inline void put_varint(std::string& out, uint64_t v) {
    while (v > 0x7f) {
        out += static_cast<char>((v & 0x7f) | 0x80);
        v >>= 7;
    }
    out += static_cast<char>(v);
}
inline void put_tag(std::string& out, uint64_t number, int wire) {
    put_varint(out, number << 3 | static_cast<uint64_t>(wire));
}
inline void put_varint_field(std::string& out, uint64_t number, uint64_t v) {
    put_tag(out, number, VARINT);
    put_varint(out, v);
}
inline void put_bytes_field(std::string& out, uint64_t number, std::string_view body) {
    put_tag(out, number, LENGTH);
    put_varint(out, body.size());
    out.append(body.data(), body.size());
}
inline void put_float_field(std::string& out, uint64_t number, float f) {
    put_tag(out, number, FIXED32);
    char raw[4];
    std::memcpy(raw, &f, 4);
    out.append(raw, 4);
}
// The bytes of a varint.
inline std::size_t varint_size(uint64_t v) {
    std::size_t n = 1;
    while (v > 0x7f) {
        v >>= 7;
        ++n;
    }
    return n;
}

}  // namespace npu::wire
