// Half-precision conversion of host values through the native converters.
#pragma once

#include "host/python_host.hpp"

namespace npu::half {

// `ns` is the namespace the native converters are looked up in at every call.
py::object float32_to_float16(py::module_ ns, py::object float_array);
py::tuple float16_to_float32(py::module_ ns, py::object input_array);
py::object scalar_float32_to_float16(py::module_ ns, py::object f_v);
py::object scalar_float16_to_float32(py::module_ ns, py::object f_v);
// One number, or a list of numbers, in the data element type Config.CTYPES_FLOAT names:
// fp16 bit patterns for ctypes.c_uint16, float32-rounded values for ctypes.c_float.
py::object float32_to_floattype(py::object x);
py::object native_arithmetic(py::module_ ns, const char* name, py::object x, py::object y);

}  // namespace npu::half
