// The roles "in" and "out", and the ordered inputs, outputs and constants.
#include "driver_names.hpp"
#include "methods.hpp"

namespace npu::graphdef_driver {
namespace {

bool name_in(py::handle op, py::handle names) {
    py::object n = op.attr("name");
    const int found = PySequence_Contains(names.ptr(), n.ptr());
    if (found < 0) throw py::error_already_set();
    return found == 1;
}

void set_io_type(py::object, py::object ops_list, py::object input_op_names, py::object output_op_names) {
    std::vector<py::object> inputs, outputs;
    for (py::handle op : ops_list) {
        if (name_in(op, input_op_names)) inputs.push_back(py::reinterpret_borrow<py::object>(op));
        else if (name_in(op, output_op_names)) outputs.push_back(py::reinterpret_borrow<py::object>(op));
    }
    for (py::object& op : inputs) py::setattr(op, "io_type", py::str("in"));
    for (py::object& op : outputs) py::setattr(op, "io_type", py::str("out"));
}

// For every name, in order, the first selected operator of that name.
py::list ordered_by(const std::vector<py::object>& selected, py::handle names, const char* role) {
    py::list out;
    for (py::handle n : names) {
        bool found = false;
        for (const py::object& op : selected)
            if (py::object(op.attr("name")).equal(py::reinterpret_borrow<py::object>(n))) {
                out.append(op);
                found = true;
                break;
            }
        if (!found) fail_index("[ERROR] no " + std::string(role) + " operator named " + text(n));
    }
    return out;
}

py::list get_input_ops(py::object self, py::object) {
    std::vector<py::object> selected;
    for (py::handle op : self.attr("_ops"))
        if (text(op.attr("io_type")) == "in" && is_no_ref(op)) selected.push_back(py::reinterpret_borrow<py::object>(op));
    return ordered_by(selected, self.attr("sorted_input_name"), "input");
}

py::list get_output_ops(py::object self, py::object) {
    std::vector<py::object> selected;
    for (py::handle op : self.attr("_ops"))
        if (text(op.attr("io_type")) == "separate_out") selected.push_back(py::reinterpret_borrow<py::object>(op));
    return ordered_by(selected, config_value("OUTPUT_OPS"), "output copy");
}

py::list get_const_ops(py::object, py::object ops) {
    py::list out;
    for (py::handle op : ops)
        if (truthy(op.attr("is_content_prepared")) && is_no_ref(op)) out.append(op);
    return out;
}

}  // namespace

void bind_roles(py::handle cls) {
    def_method(cls, "set_io_type", &set_io_type, py::arg("ops_list"), py::arg("input_op_names"),
               py::arg("output_op_names"));
    def_method(cls, "_get_const_ops", &get_const_ops, py::arg("ops"));
    def_method(cls, "_get_input_ops", &get_input_ops, py::arg("ops"));
    def_method(cls, "_get_output_ops", &get_output_ops, py::arg("ops"));
}

}  // namespace npu::graphdef_driver
