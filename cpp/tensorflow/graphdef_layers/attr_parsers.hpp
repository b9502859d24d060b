// Reading a node's attributes into typed operator fields, over a typed view of the node's
// attribute map. The view is filled at the host edge (the TensorFlow operator answers it
// from its node's map, bind_operator_base.hpp); a read never extends the map (a protobuf
// map would insert a default entry). Plain C++.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/port_names.hpp"

namespace npu::ops {

// A node's attribute map, entry by entry: whether it holds `key`, and the entry's fields by
// kind (its bytes `.s`, integer `.i`, truth `.b`, number `.f`, integer list `.list.i`). The
// readers below ask for a field only of an entry the map holds.
class NodeAttrs {
public:
    virtual ~NodeAttrs() = default;
    virtual bool has_attr(const char* key) const = 0;
    virtual std::string attr_s(const char* key) const = 0;
    virtual int64_t attr_i(const char* key) const = 0;
    virtual bool attr_b(const char* key) const = 0;
    virtual double attr_f(const char* key) const = 0;
    virtual std::vector<int64_t> attr_list_i(const char* key) const = 0;
};

bool has_node_attr(const NodeAttrs& attrs, const char* key);
// The field of the entry `key`; a missing key is a KeyError naming it.
std::string attr_bytes(const NodeAttrs& attrs, const char* key);          // .s
int64_t attr_int(const NodeAttrs& attrs, const char* key);                // .i
bool attr_bool(const NodeAttrs& attrs, const char* key);                  // .b
double attr_float(const NodeAttrs& attrs, const char* key);               // .f
std::vector<int64_t> attr_ints(const NodeAttrs& attrs, const char* key);  // .list.i

// The port a per-port view stands for: its name read as an input reference ("split:2";
// common/port_names.hpp).
inline int64_t view_port(const std::string& name) { return input_ref(name).port; }

}  // namespace npu::ops
