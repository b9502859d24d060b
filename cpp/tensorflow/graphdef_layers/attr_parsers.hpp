// Readers of node attributes: each sets the operator fields its class keeps.
#pragma once

#include "class_builder.hpp"

namespace npu::graphdef {

py::object parse_bias_add_attrs(py::handle self, const Args&);
py::object parse_pack_attrs(py::handle self, const Args&);
py::object parse_strided_slice_attrs(py::handle self, const Args&);
py::object parse_reduce_attrs(py::handle self, const Args&);
py::object parse_squeeze_attrs(py::handle self, const Args&);
py::object parse_conv2d_attrs(py::handle self, const Args&);
py::object parse_pool_attrs(py::handle self, const Args&);
py::object parse_split_attrs(py::handle self, const Args&);

// The port index of a per-port view: the integer after the first ":" of its name, else 0.
int64_t port_of_name(const std::string& name);

}  // namespace npu::graphdef
