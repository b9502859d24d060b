// OpsBase: the operator base class. Every field lives in the instance's __dict__
// (visible to the host, collected with the graph it belongs to); the properties
// forward to the operator the reference tracker names for aliasing operators.
#pragma once

#include "common/pyhost.hpp"

namespace npu::graphdef {

// Bytes of one fp16 element: an operator holds its values in fp16.
constexpr int64_t F16_BYTES = 2;

// The C++ side of an operator: none; all state is in the host object's attributes.
struct OperatorBase {};
struct CompressRecord {};

void bind_compress_info(py::module_& m);
void bind_operator_base(py::module_& m);

}  // namespace npu::graphdef
