#include "attr_parsers.hpp"

#include "bind_module_names.hpp"

namespace npu::ops {

bool has_node_attr(const Operator& op, const char* key) {
    py::object k = module_name("u")(key);
    const int found = PySequence_Contains(op.attrs_.ptr(), k.ptr());
    if (found < 0) throw py::error_already_set();
    return found == 1;
}

py::object node_attr(const Operator& op, const char* key) {
    if (!has_node_attr(op, key)) {
        PyErr_SetObject(PyExc_KeyError, py::str(key).ptr());
        throw py::error_already_set();
    }
    return op.attrs_[module_name("u")(key)];
}

std::string attr_bytes(const Operator& op, const char* key) {
    py::object s = node_attr(op, key).attr("s");
    return PyBytes_Check(s.ptr()) ? std::string(py::bytes(s)) : str_of(s);
}

int64_t attr_int(const Operator& op, const char* key) { return to_int(node_attr(op, key).attr("i"), key); }

bool attr_bool(const Operator& op, const char* key) { return py::bool_(node_attr(op, key).attr("b")); }

std::vector<int64_t> attr_ints(const Operator& op, const char* key) {
    py::object list = node_attr(op, key).attr("list");  // kept alive while its values are read
    return to_int_vector(list.attr("i"), key);
}

void reading_reported(const std::function<void()>& read) {
    try {
        read();
    } catch (py::error_already_set& e) {
        print_line("parse error: " + py::repr(e.value()).cast<std::string>());
    } catch (const Error& e) {
        // The error as the host would raise it, so the line reads alike either way.
        const py::object error = py::reinterpret_borrow<py::object>(host::exception_type(e.kind()))(e.what());
        print_line("parse error: " + py::repr(error).cast<std::string>());
    }
}

int64_t port_of_name(const std::string& name) {
    const size_t colon = name.find(':');
    if (colon == std::string::npos) return 0;
    return to_int(py::int_(py::str(name.substr(colon + 1))), "port");
}

}  // namespace npu::ops
