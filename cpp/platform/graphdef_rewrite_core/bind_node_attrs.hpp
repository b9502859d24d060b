// The host bindings of a node's attributes as the compile's own host objects, read from the
// NodeDef's wire form.
#pragma once

#include <memory>
#include <string>

#include "host/python_host.hpp"

namespace npu::graphdef_rewrite {

void bind_node_attrs(py::module_& m);

// The attribute map of the serialized NodeDef `node_def`, as the host object node_attrs gives.
py::object node_attr_map(std::shared_ptr<const std::string> node_def);

// The node bytes an attribute map of node_attr_map reads, or null for any other object.
const std::string* attr_map_owner(py::handle attrs);

}  // namespace npu::graphdef_rewrite
