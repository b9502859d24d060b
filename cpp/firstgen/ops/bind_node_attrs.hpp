// The node attributes the operator families read at construction, from the operator's
// attribute records (node_attrs): one reading whatever map the host gave. Host edge.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bind_extra_attrs.hpp"
#include "bind_operator.hpp"
#include "ir/node_attr_view.hpp"

namespace npu::firstgen {

// The integer member of the node attribute `name` (`i`; with `type`, the type member, which
// an attribute given as a plain number holds as its integer). A missing attribute is kept as
// unread ("KeyError: '<name>'") and answers none.
inline std::optional<int64_t> node_int_attr(Operator& op, const char* name, bool type = false) {
    const graphdef::AttrMapView& attrs = node_attrs(op);
    if (!attrs.has(name)) {
        keep_unread(op, std::string("KeyError: '") + name + "'");
        return std::nullopt;
    }
    const graphdef::AttrMember held = attrs.value(name).member();
    if (!type) return static_cast<int64_t>(held.holds == graphdef::ATTR_I ? held.scalar : 0);
    const bool number = held.holds == graphdef::ATTR_TYPE || held.holds == graphdef::ATTR_I;
    return number ? static_cast<int64_t>(static_cast<int32_t>(static_cast<uint32_t>(held.scalar))) : 0;
}

// The flag member (`b`) of the node attribute `name`; none where the node has none.
inline std::optional<bool> node_flag_attr(Operator& op, const char* name) {
    const graphdef::AttrMapView& attrs = node_attrs(op);
    if (!attrs.has(name)) return std::nullopt;
    return attrs.value(name).scalar(graphdef::ATTR_B) != 0;
}

// The flag member of the node attribute `name`; a missing one is kept as unread and answers
// none.
inline std::optional<bool> required_flag_attr(Operator& op, const char* name) {
    std::optional<bool> flag = node_flag_attr(op, name);
    if (!flag) keep_unread(op, std::string("KeyError: '") + name + "'");
    return flag;
}

// The node attribute `name`, which the node holds; a missing one ends the constructor's
// reading ("KeyError: '<name>'", kept as unread by the caller).
inline graphdef::AttrValueView required_attr(Operator& op, const char* name) {
    const graphdef::AttrMapView& attrs = node_attrs(op);
    if (!attrs.has(name)) fail(std::string("KeyError: '") + name + "'");
    return attrs.value(name);
}

}  // namespace npu::firstgen
