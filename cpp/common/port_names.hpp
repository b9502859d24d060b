// TensorFlow's input references, read once by TensorFlow's own rule: "name" (output 0),
// "name:port" and "^name" (a control input); and the output port a per-port name reads
// ("node:2"). Plain C++, header-only.
#pragma once

#include <cctype>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "common/errors.hpp"

namespace npu {

// TensorFlow's node names: [A-Za-z0-9.][A-Za-z0-9_.\-/>]*
inline bool valid_node_name(std::string_view s) {
    auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
    if (s.empty() || !(alnum(s[0]) || s[0] == '.')) return false;
    for (size_t i = 1; i < s.size(); ++i) {
        const char c = s[i];
        if (!(alnum(c) || c == '.' || c == '_' || c == '-' || c == '/' || c == '>')) return false;
    }
    return true;
}

// One input of a node: the node it reads, the output port, and whether it is a control
// input (port 0 then).
struct InputRef {
    std::string node;
    int64_t port = 0;
    bool control = false;

    bool operator==(const InputRef& o) const { return node == o.node && port == o.port && control == o.control; }
};

// An input reference as TensorFlow's import reads it. A run of digits at the end after a
// ":" (the text's first character never counted in it) is the port, where it fits 64 bits,
// of which TensorFlow keeps the low 32 as a signed number ("a:4294967297" reads port 1);
// else a leading "^" makes a control input of the rest; else the whole text names output
// 0. The node named must be a valid node name (so "a:-1", "a: 1", "a:", ":1", "^a:0" and
// "a:1:2" name none, as TensorFlow finds no node of such a name), and a port that is
// negative as 32 bits is refused too (TensorFlow's import ends the process on one): none
// is given for any of these. Whether the node is in the graph and has the port is the
// graph's to say.
inline std::optional<InputRef> parse_input_ref(std::string_view text) {
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    size_t at = text.size();
    while (at > 1 && digit(text[at - 1])) --at;
    InputRef ref;
    bool port_form = at > 1 && at < text.size() && text[at - 1] == ':';
    uint64_t value = 0;
    for (size_t i = at; port_form && i < text.size(); ++i) {
        const uint64_t d = static_cast<uint64_t>(text[i] - '0');
        if (value > (std::numeric_limits<uint64_t>::max() - d) / 10) port_form = false;  // the whole text a name
        value = value * 10 + d;
    }
    if (port_form) {
        const int32_t port = static_cast<int32_t>(static_cast<uint32_t>(value));
        if (port < 0) return std::nullopt;
        ref.node = std::string(text.substr(0, at - 1));
        ref.port = port;
    } else if (!text.empty() && text[0] == '^') {
        ref.node = std::string(text.substr(1));
        ref.control = true;
    } else {
        ref.node = std::string(text);
    }
    if (!valid_node_name(ref.node)) return std::nullopt;
    return ref;
}

// parse_input_ref of a reference the compiler's own checks have passed (or made): one
// TensorFlow refuses is a ValueError quoting it.
inline InputRef input_ref(std::string_view text) {
    std::optional<InputRef> ref = parse_input_ref(text);
    if (!ref) fail_value("'" + std::string(text) + "' is no input reference TensorFlow reads");
    return *std::move(ref);
}

inline int64_t port_of_name(const std::string& name) {
    auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    const size_t colon = name.find(':');
    if (colon == std::string::npos) return 0;
    const std::string text = name.substr(colon + 1);
    auto not_decimal = [&text]() { fail_value("invalid literal for int() with base 10: '" + text + "'"); };
    size_t begin = 0, end = text.size();
    while (begin < end && blank(text[begin])) ++begin;
    while (end > begin && blank(text[end - 1])) --end;
    bool negative = false;
    if (begin < end && (text[begin] == '+' || text[begin] == '-')) negative = text[begin++] == '-';
    if (begin == end || !digit(text[begin]) || !digit(text[end - 1])) not_decimal();
    int64_t value = 0;
    for (size_t i = begin; i < end; ++i) {
        if (text[i] == '_' && digit(text[i + 1]) && digit(text[i - 1])) continue;
        if (!digit(text[i])) not_decimal();
        const int d = text[i] - '0';
        if (value > (std::numeric_limits<int64_t>::max() - d) / 10)
            fail_overflow("port of " + name + " does not fit in 64 bits");
        value = value * 10 + d;
    }
    return negative ? -value : value;
}

}  // namespace npu
