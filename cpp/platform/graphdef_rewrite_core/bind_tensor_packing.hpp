// The host's entries of the tensor packing (tensor_packing.hpp): a numpy array packed as
// a TensorProto's bytes, a TensorProto's bytes decoded into a numpy array. Host edge.
#pragma once

#include <optional>
#include <string>

#include "host/python_host.hpp"

namespace npu::graphdef_rewrite {

void bind_tensor_packing(py::module_& m);

// The TensorProto record of a numpy array of a type the compile packs itself, or none
// for another type (TensorFlow's to pack).
std::optional<std::string> packed_array(py::handle values);

}  // namespace npu::graphdef_rewrite
