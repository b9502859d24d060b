// Serialized protobuf messages written by hand in the tests: varints, tags and fields of
// the wire format, so a test builds the exact bytes a reader is given.
#pragma once

#include <cstdint>
#include <string>

namespace npu::test {

inline std::string varint(uint64_t v) {
    std::string out;
    do {
        out += static_cast<char>((v & 0x7f) | (v > 0x7f ? 0x80 : 0));
        v >>= 7;
    } while (v);
    return out;
}

inline std::string tag(uint64_t number, int wire) { return varint(number << 3 | static_cast<uint64_t>(wire)); }

// A field: its tag, the length prefix of a length-delimited field (wire type 2), the body.
inline std::string field(uint64_t number, int wire, const std::string& body) {
    return tag(number, wire) + (wire == 2 ? varint(body.size()) : std::string()) + body;
}

}  // namespace npu::test
