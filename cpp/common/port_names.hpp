// TensorFlow's input references, read once by TensorFlow's own rule: "name" (output 0),
// "name:port" and "^name" (a control input); and the output port a per-port name reads
// ("node:2"). Plain C++, header-only.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The parts of an input reference by TensorFlow's rule, viewed in its text (valid while
// the text stands). A run of digits at the end after a ":" (the text's first character
// never counted in it) is the port, where it fits 64 bits, of which TensorFlow keeps the
// low 32 as a signed number ("a:4294967297" reads port 1); else a leading "^" makes a
// control input of the rest; else the whole text names output 0. `node` is the name
// TensorFlow's import looks the node up by, whatever it holds: a reader that finds nodes
// by name finds none for a form TensorFlow finds none for ("a: 1", "^a:0"). `valid` says
// whether TensorFlow reads the form at all: the node a valid node name and the port not
// negative as 32 bits (TensorFlow's import ends the process on one).
struct InputRefView {
    std::string_view node;
    int64_t port = 0;
    bool control = false;
    bool valid = false;
};

inline InputRefView view_input_ref(std::string_view text) {
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    size_t at = text.size();
    while (at > 1 && digit(text[at - 1])) --at;
    InputRefView ref;
    bool port_form = at > 1 && at < text.size() && text[at - 1] == ':';
    uint64_t value = 0;
    for (size_t i = at; port_form && i < text.size(); ++i) {
        const uint64_t d = static_cast<uint64_t>(text[i] - '0');
        if (value > (std::numeric_limits<uint64_t>::max() - d) / 10) port_form = false;  // the whole text a name
        value = value * 10 + d;
    }
    if (port_form) {
        ref.node = text.substr(0, at - 1);
        ref.port = static_cast<int32_t>(static_cast<uint32_t>(value));
    } else if (!text.empty() && text[0] == '^') {
        ref.node = text.substr(1);
        ref.control = true;
    } else {
        ref.node = text;
    }
    ref.valid = ref.port >= 0 && valid_node_name(ref.node);
    return ref;
}

// An input reference as TensorFlow's import reads it; none for a form it refuses ("a:-1",
// "a: 1", "a:", ":1", "^a:0", "a:1:2" name no node, as TensorFlow finds no node of such a
// name) or ends on. Whether the node is in the graph and has the port is the graph's to
// say.
inline std::optional<InputRef> parse_input_ref(std::string_view text) {
    const InputRefView v = view_input_ref(text);
    if (!v.valid) return std::nullopt;
    return InputRef{std::string(v.node), v.port, v.control};
}

// parse_input_ref of a reference the compiler's own checks have passed (or made): one
// TensorFlow refuses is a ValueError quoting it.
inline InputRef input_ref(std::string_view text) {
    std::optional<InputRef> ref = parse_input_ref(text);
    if (!ref) fail_value("'" + std::string(text) + "' is no input reference TensorFlow reads");
    return *std::move(ref);
}

// Each of a node's input references as TensorFlow's import reads it, read once where the
// node's inputs are taken in (none for a form it refuses): what its readers then look at.
using InputRefs = std::vector<std::optional<InputRef>>;
inline InputRefs parse_input_refs(const std::vector<std::string>& texts) {
    InputRefs refs;
    refs.reserve(texts.size());
    for (const std::string& text : texts) refs.push_back(parse_input_ref(text));
    return refs;
}

// The node an input reference names, by TensorFlow's rule (the name it is looked up by).
inline std::string referenced_node(std::string_view text) { return std::string(view_input_ref(text).node); }

// Whether the reference is a control input ("^name") by TensorFlow's rule.
inline bool is_control_ref(std::string_view text) { return view_input_ref(text).control; }

// A reference spelled as TensorFlow names the tensor it reads, as the load writes every
// reference: a port written with other digits as its number ("s:01" as "s:1", "s:00" as
// "s:0"); any other form as written ("s", "^s", and one TensorFlow refuses).
// `text` the reference TensorFlow reads as `ref`.
inline std::string spelled_ref(std::string_view text, const InputRef& ref) {
    if (ref.control || ref.node.size() == text.size()) return std::string(text);
    return ref.node + ":" + std::to_string(ref.port);
}
inline std::string spelled_ref(std::string_view text) {
    const std::optional<InputRef> ref = parse_input_ref(text);
    return ref ? spelled_ref(text, *ref) : std::string(text);
}

// The tensor a data reference or a tensor's name reads, as TensorFlow names it: "name:port"
// ("x" and "x:00" are "x:0"); a form TensorFlow reads no tensor of stands as written.
inline std::string tensor_of_ref(std::string_view text) {
    const InputRefView v = view_input_ref(text);
    if (!v.valid || v.control) return std::string(text);
    return std::string(v.node) + ":" + std::to_string(v.port);
}

}  // namespace npu
