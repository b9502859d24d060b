/*
 * Turns a refusal into a pending host exception: a TypeError instance is built and given its
 * attributes, then set as the interpreter's current error, which error_already_set picks up when
 * thrown.
 */
#include "bind_host_support.hpp"

namespace npu::driver {

namespace {

// The host's TypeError with `message`, marked as a refusal.
py::object refusal(const char* message) {
    py::object error = py::reinterpret_borrow<py::object>(PyExc_TypeError)(py::str(message));
    error.attr("refusal") = py::bool_(true);
    return error;
}

}  // namespace

void fail_with_type_error(const char* message) {
    py::object error = refusal(message);
    // Setting the finished instance, not just a type and text, keeps `refusal` on what the host
    // catches.
    PyErr_SetObject(PyExc_TypeError, error.ptr());
    throw py::error_already_set();
}

void refuse_operation_types(const std::vector<std::string>& node_lines) {
    py::object error = refusal("Some op types are not supported!");
    py::list lines;
    for (const std::string& line : node_lines) lines.append(py::str(line));
    error.attr("node_lines") = lines;
    PyErr_SetObject(PyExc_TypeError, error.ptr());
    throw py::error_already_set();
}

}  // namespace npu::driver
