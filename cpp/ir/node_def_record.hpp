// A NodeDef read from its wire form by the field numbers of TensorFlow's schema, as protobuf
// parses it: its name, type and device (the last value of each), its inputs, and each
// attribute's AttrValue by key (the last entry of a key written twice), as the parts of
// the message that protobuf merges; and the member an AttrValue holds. The record views the
// bytes it was read from. Every length is bounded by the bytes; bytes that form no whole
// message are refused with the reader's `what`. Plain C++.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ir/graphdef_fields.hpp"

namespace npu::graphdef {

// A singular message field as protobuf parses it: every occurrence merged, which reads as
// the occurrences' fields one after another.
using MessageParts = std::vector<std::string_view>;

template <class Each>
void each_field(const MessageParts& parts, const char* what, Each&& each) {
    for (std::string_view part : parts) {
        wire::Fields f(part, what);
        while (f.next()) each(f);
    }
}

struct NodeDefRecord {
    std::string name, op, device;
    std::vector<std::string> inputs;
    std::map<std::string, MessageParts> attrs;  // by key
};

// A map entry's key and value parts (protobuf merges a value written twice in one entry).
inline std::pair<std::string, MessageParts> read_map_entry(std::string_view bytes, const char* what) {
    std::pair<std::string, MessageParts> entry;
    wire::Fields f(bytes, what);
    while (f.next()) {
        if (f.is(ENTRY_KEY, wire::LENGTH)) entry.first = std::string(f.bytes());
        else if (f.is(ENTRY_VALUE, wire::LENGTH)) entry.second.push_back(f.bytes());
        else f.skip();
    }
    return entry;
}

inline NodeDefRecord read_node_def(std::string_view bytes, const char* what) {
    NodeDefRecord n;
    wire::Fields f(bytes, what);
    while (f.next()) {
        if (f.is(NODE_NAME, wire::LENGTH)) {
            n.name = std::string(f.bytes());
        } else if (f.is(NODE_OP, wire::LENGTH)) {
            n.op = std::string(f.bytes());
        } else if (f.is(NODE_INPUT, wire::LENGTH)) {
            n.inputs.emplace_back(f.bytes());
        } else if (f.is(NODE_DEVICE, wire::LENGTH)) {
            n.device = std::string(f.bytes());
        } else if (f.is(NODE_ATTR, wire::LENGTH)) {
            auto [key, value] = read_map_entry(f.bytes(), what);
            n.attrs[key] = std::move(value);
        } else {
            f.skip();
        }
    }
    return n;
}

// The member an AttrValue holds: the field of its oneof written last (0 for none), a
// message member merged over its occurrences since that member was last chosen, a string
// its last value (`body`), an integer, flag or type as `scalar`, a float as `f`.
struct AttrMember {
    uint64_t holds = 0;
    MessageParts body;
    uint64_t scalar = 0;
    float f = 0.0f;
};

inline AttrMember read_attr_member(const MessageParts& parts, const char* what) {
    AttrMember a;
    each_field(parts, what, [&](wire::Fields& f) {
        const uint64_t k = f.number();
        if (f.is(ATTR_S, wire::LENGTH) || f.is(ATTR_PLACEHOLDER, wire::LENGTH)) {
            a.body = {f.bytes()};
        } else if (f.is(ATTR_LIST, wire::LENGTH) || f.is(ATTR_SHAPE, wire::LENGTH) || f.is(ATTR_TENSOR, wire::LENGTH) ||
                   f.is(ATTR_FUNC, wire::LENGTH)) {
            if (a.holds != k) a.body.clear();
            a.body.push_back(f.bytes());
        } else if (f.is(ATTR_I, wire::VARINT) || f.is(ATTR_B, wire::VARINT) || f.is(ATTR_TYPE, wire::VARINT)) {
            a.scalar = f.varint();
        } else if (f.is(ATTR_F, wire::FIXED32)) {
            a.f = f.fixed32();
        } else {
            f.skip();
            return;
        }
        a.holds = k;
    });
    return a;
}

// The value an AttrValue holds as the load's rewrites read it: the field of its oneof
// written last (0 for none), and that value: `body` the last occurrence of a
// length-delimited one (a string, list, shape, tensor, placeholder or function), `scalar`
// an integer, flag or type, `f` a float.
struct AttrValueRead {
    uint64_t holds = 0;
    std::string_view body;
    uint64_t scalar = 0;
    float f = 0.0f;
};

inline AttrValueRead read_attr_value(std::string_view bytes, const char* what = wire::Fields::DEFAULT_WHAT) {
    const AttrMember m = read_attr_member({bytes}, what);
    return {m.holds, m.body.empty() ? std::string_view() : m.body.back(), m.scalar, m.f};
}

// The string an attribute holds ("s"), or "" when it holds another member or is absent.
inline std::string attr_text(const NodeDefRecord& n, const std::string& key, const char* what) {
    auto it = n.attrs.find(key);
    if (it == n.attrs.end()) return {};
    const AttrMember a = read_attr_member(it->second, what);
    return a.holds == ATTR_S ? std::string(a.body.front()) : std::string();
}

}  // namespace npu::graphdef
