// Reading a node's attributes into typed operator fields. The node's attribute map
// is only read, never extended (a protobuf map would insert a default entry).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "tensorflow/graphdef_layers/bind_operator_base.hpp"

namespace npu::ops {

bool has_node_attr(const Operator& op, const char* key);
// The attribute `key`; a missing key is a KeyError naming it.
py::object node_attr(const Operator& op, const char* key);
std::string attr_bytes(const Operator& op, const char* key);          // .s
int64_t attr_int(const Operator& op, const char* key);                // .i
bool attr_bool(const Operator& op, const char* key);                  // .b
std::vector<int64_t> attr_ints(const Operator& op, const char* key);  // .list.i

// Runs `read`; any failure is printed as "parse error: " and the error's host
// representation (its kind and quoted message: "KeyError('axis')"), and
// the fields read before it keep their values.
void reading_reported(const std::function<void()>& read);

// The port index of a per-port view: the integer after the first ":" of its name, else 0.
int64_t port_of_name(const std::string& name);

}  // namespace npu::ops
