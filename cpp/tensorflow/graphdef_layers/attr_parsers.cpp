#include "attr_parsers.hpp"

#include <cctype>
#include <limits>

#include "common/errors.hpp"

namespace npu::ops {
namespace {

// The entry `key`, known to be held; a missing one is a KeyError naming it.
void require(const NodeAttrs& attrs, const char* key) {
    if (!attrs.has_attr(key)) fail_key(key);
}

bool is_blank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

[[noreturn]] void not_decimal(const std::string& text) {
    fail_value("invalid literal for int() with base 10: '" + text + "'");
}

}  // namespace

bool has_node_attr(const NodeAttrs& attrs, const char* key) { return attrs.has_attr(key); }

std::string attr_bytes(const NodeAttrs& attrs, const char* key) {
    require(attrs, key);
    return attrs.attr_s(key);
}

int64_t attr_int(const NodeAttrs& attrs, const char* key) {
    require(attrs, key);
    return attrs.attr_i(key);
}

bool attr_bool(const NodeAttrs& attrs, const char* key) {
    require(attrs, key);
    return attrs.attr_b(key);
}

double attr_float(const NodeAttrs& attrs, const char* key) {
    require(attrs, key);
    return attrs.attr_f(key);
}

std::vector<int64_t> attr_ints(const NodeAttrs& attrs, const char* key) {
    require(attrs, key);
    return attrs.attr_list_i(key);
}

int64_t port_of_name(const std::string& name) {
    const size_t colon = name.find(':');
    if (colon == std::string::npos) return 0;
    const std::string text = name.substr(colon + 1);
    size_t begin = 0, end = text.size();
    while (begin < end && is_blank(text[begin])) ++begin;
    while (end > begin && is_blank(text[end - 1])) --end;
    bool negative = false;
    if (begin < end && (text[begin] == '+' || text[begin] == '-')) negative = text[begin++] == '-';
    if (begin == end || !is_digit(text[begin]) || !is_digit(text[end - 1])) not_decimal(text);
    int64_t value = 0;
    for (size_t i = begin; i < end; ++i) {
        if (text[i] == '_' && is_digit(text[i + 1]) && is_digit(text[i - 1])) continue;
        if (!is_digit(text[i])) not_decimal(text);
        const int digit = text[i] - '0';
        if (value > (std::numeric_limits<int64_t>::max() - digit) / 10)
            fail_overflow("port of " + name + " does not fit in 64 bits");
        value = value * 10 + digit;
    }
    return negative ? -value : value;
}

}  // namespace npu::ops
