// A node's placement as TensorFlow's import reads it: its device, a device name,
// and its colocation attribute "_class", a list of strings of which those "loc:@<node>"
// name a node of the graph. No compile step reads either, but TensorFlow's import refuses a
// graph where one is malformed, so such a graph is refused here too, naming the node.
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/errors.hpp"
#include "graph_validation.hpp"

namespace npu::graphdef_driver::validation {

namespace {

// Strict UTF-8, as Python decodes it: no overlong forms, no surrogates, nothing past U+10FFFF.
bool is_utf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        size_t more = 0;
        uint32_t code = 0, least = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            more = 1, code = c & 0x1F, least = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            more = 2, code = c & 0x0F, least = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            more = 3, code = c & 0x07, least = 0x10000;
        } else {
            return false;
        }
        if (i + more >= s.size()) return false;
        for (size_t k = 1; k <= more; ++k) {
            const auto b = static_cast<unsigned char>(s[i + k]);
            if ((b & 0xC0) != 0x80) return false;
            code = (code << 6) | (b & 0x3F);
        }
        if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        i += more + 1;
    }
    return true;
}

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= '\x1f'); }

// Whether Python's int() reads `text` (the device parser's rule for an index): blanks
// around, a sign, decimal digits with single underscores between them.
bool reads_as_int(std::string_view text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
    if (text.empty() || text.front() == '_' || text.back() == '_') return false;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '_') {
            if (text[i + 1] == '_') return false;
        } else if (text[i] < '0' || text[i] > '9') {
            return false;
        }
    }
    return true;
}

std::vector<std::string_view> split(std::string_view text, char at) {
    std::vector<std::string_view> parts;
    for (size_t from = 0;;) {
        const size_t to = text.find(at, from);
        parts.push_back(text.substr(from, to == std::string_view::npos ? std::string_view::npos : to - from));
        if (to == std::string_view::npos) return parts;
        from = to + 1;
    }
}

bool is_device_type(std::string_view name) {
    std::string upper(name);
    for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    return upper == "CPU" || upper == "GPU" || upper == "TPU" || upper == "CUSTOM" || upper == "EPU";
}

// A text of the model, quoted, its control bytes and quote escaped: a refusal stays one line.
std::string in_quotes(std::string_view s) { return "'" + escaped(std::string(s), '\'') + "'"; }

// What is wrong with `device` as TensorFlow's device name, or "" when it reads:
// "/"-separated parts "job:<name>", "replica:<int>", "task:<int>", "<type>[:<int>|*]" or
// "device:<type>:<int>|*", one device type in all; a part that starts with ":" is passed over.
std::string device_fault(std::string_view device) {
    if (!is_utf8(device)) return "is not UTF-8 text";
    bool typed = false;
    auto index = [](std::string_view v) { return v == "*" || reads_as_int(v); };
    for (std::string_view part : split(device, '/')) {
        const std::vector<std::string_view> f = split(part, ':');
        const size_t n = f.size();
        if (n == 2 && f[0] == "job") continue;
        if (n == 2 && (f[0] == "replica" || f[0] == "task")) {
            if (!reads_as_int(f[1])) return "gives " + std::string(f[0]) + " " + in_quotes(f[1]) + ", not a number";
            continue;
        }
        const bool type_part = (n == 1 || n == 2) && is_device_type(f[0]);
        const bool device_part = !type_part && n == 3 && f[0] == "device";
        if (type_part || device_part) {
            if (typed) return "names several device types";
            typed = true;
            const std::string_view at = type_part ? (n == 2 ? f[1] : std::string_view("*")) : f[2];
            if (!index(at)) return "gives the device index " + in_quotes(at) + ", not a number";
            continue;
        }
        if (!f[0].empty()) return "holds the part " + in_quotes(part) + ", which no device name has";
    }
    return "";
}

const char* list_text(const std::string& field) {
    if (field == "i") return "a list of integers";
    if (field == "f") return "a list of floats";
    if (field == "b") return "a list of bools";
    if (field == "type") return "a list of types";
    if (field == "shape") return "a list of shapes";
    if (field == "tensor") return "a list of tensors";
    if (field == "func") return "a list of functions";
    return "a list of values of other kinds";
}

const char* kind_text(const AttrDecl& a) {
    if (a.kind == "list") return list_text(a.list_field);
    if (a.kind == "s") return "one string";
    if (a.kind == "i") return "an integer";
    if (a.kind == "f") return "a float";
    if (a.kind == "b") return "a bool";
    if (a.kind == "type") return "a type";
    if (a.kind == "shape") return "a shape";
    if (a.kind == "tensor") return "a tensor";
    if (a.kind == "func") return "a function";
    return "a placeholder";
}

void check_colocation(const GraphNode& n, const AttrDecl& a, const std::unordered_set<std::string_view>& names) {
    // TensorFlow reads the list's strings; a list of no strings but of other values, or a
    // value that is no list, it cannot read as names.
    const bool readable = a.kind.empty() || (a.kind == "list" && (!a.strings.empty() || a.list_size == 0));
    if (!readable)
        fail("[ERROR] " + node_text(n) + ": its colocation attribute '_class' holds " + kind_text(a) +
             ", where TensorFlow's import takes a list of strings (\"loc:@<node>\")");
    static constexpr std::string_view LOC = "loc:@";
    for (const std::string& s : a.strings) {
        if (!is_utf8(s))
            fail("[ERROR] " + node_text(n) + ": its colocation attribute '_class' holds " + in_quotes(s) +
                 ", which is not UTF-8 text");
        if (s.compare(0, LOC.size(), LOC) == 0 && !names.count(std::string_view(s).substr(LOC.size())))
            fail("[ERROR] " + node_text(n) + ": its colocation attribute '_class' names " + in_quotes(s.substr(LOC.size())) +
                 ", which is no node of the graph");
    }
}

}  // namespace

void check_placement(const std::vector<GraphNode>& nodes) {
    // the node names are gathered for the first colocation list, which most graphs hold none of
    std::unordered_set<std::string_view> names;
    for (const GraphNode& n : nodes) {
        if (!n.device.empty())
            if (const std::string fault = device_fault(n.device); !fault.empty())
                fail("[ERROR] " + node_text(n) + ": its device " + in_quotes(n.device) + " " + fault +
                     " (TensorFlow's import reads a device as \"/job:<name>/replica:<n>/task:<n>/device:<type>:<n>\")");
        for (const AttrDecl& a : n.attrs) {
            if (a.name != "_class") continue;
            if (names.empty()) {
                names.reserve(nodes.size());
                for (const GraphNode& m : nodes) names.insert(m.name);
            }
            check_colocation(n, a, names);
        }
    }
}

}  // namespace npu::graphdef_driver::validation
