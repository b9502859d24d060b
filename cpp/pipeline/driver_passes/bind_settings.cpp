// The shared passes' settings, read from the host's Config: the one place a driver's
// entry turns the Config names into the plain values the passes decide by.
#include "bind_driver_fields.hpp"
#include "bind_driver_passes.hpp"

namespace npu::driver {

passes::Settings read_settings(py::handle config) {
    // A setting a host's Config may lack reads as its default.
    auto setting = [&](const char* n, py::object fallback = py::none()) { return py::getattr(config, n, fallback); };
    passes::Settings s;
    s.input_names = texts(setting("INPUT_OPS"));
    s.output_names = texts(setting("OUTPUT_OPS"));
    s.legacy_space_method = truthy(setting("LEGACY_SPACE_METHOD"));
    s.verbose = truthy(setting("VERBOSE"));
    s.meminfo = truthy(setting("MEMINFO"));
    py::object model_info = setting("MODEL_INFO");
    s.model_info = truthy(model_info) ? str_of(model_info) : std::string();
    py::object size = setting("FLOAT_SIZE", py::int_(2));
    const bool integral = PyLong_Check(size.ptr()) && !PyBool_Check(size.ptr());
    s.float_size = integral ? std::optional<long long>(PyLong_AsLongLong(size.ptr())) : std::nullopt;
    if (PyErr_Occurred()) {  // an integer beyond 64 bits is no element size either
        PyErr_Clear();
        s.float_size = std::nullopt;
    }
    s.float_size_text = py::repr(size).cast<std::string>();
    return s;
}

std::optional<HostInterface> use_interface(py::handle interface, passes::Settings& s) {
    if (interface.is_none()) return std::nullopt;
    HostInterface io{interface.attr("inputs"), interface.attr("outputs")};
    s.input_names = texts(io.inputs);
    s.output_names = texts(io.outputs);
    return io;
}

}  // namespace npu::driver
