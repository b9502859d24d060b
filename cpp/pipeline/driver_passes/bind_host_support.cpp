#include "bind_host_support.hpp"

namespace npu::driver {

void fail_with_type_error(const char* message) {
    PyErr_SetString(PyExc_TypeError, message);
    throw py::error_already_set();
}

}  // namespace npu::driver
