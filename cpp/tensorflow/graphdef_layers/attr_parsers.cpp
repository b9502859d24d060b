#include "attr_parsers.hpp"

#include "common/errors.hpp"

namespace npu::ops {
namespace {

// The entry `key`, known to be held; a missing one is a KeyError naming it.
void require(const NodeAttrs& attrs, const char* key) {
    if (!attrs.has_attr(key)) fail_key(key);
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

}  // namespace npu::ops
