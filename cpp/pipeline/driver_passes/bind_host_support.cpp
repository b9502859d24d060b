#include "bind_host_support.hpp"

#include "common/module_names.hpp"

namespace npu::driver {

void check_float_size() {
    py::object config = import(modules::home("config").c_str()).attr("Config");
    py::object size = py::getattr(config, "FLOAT_SIZE", py::int_(2));
    const bool integral = PyLong_Check(size.ptr()) && !PyBool_Check(size.ptr());
    if (!integral || size.cast<int64_t>() != 2)
        fail("[ERROR] Config.FLOAT_SIZE must be 2, the fp16 size tensors are planned in, not " +
             py::repr(size).cast<std::string>());
}

void fail_with_type_error(const char* message) {
    PyErr_SetString(PyExc_TypeError, message);
    throw py::error_already_set();
}

}  // namespace npu::driver
