// OpsFactory on the host: a plain class (base object, no documentation string, never
// instantiated) holding OPS_MAP, the table of operation type -> {"obj": class, "is_tf_op",
// "note"} built from the factory rows, VIEW_FORMS, the view column (type -> "skip", "whole"
// or "part"; the other types copy), and three class methods that only read them.
#include "bind_factory.hpp"

#include "host/op_notes_host.hpp"
#include "op_factory_table.hpp"

namespace npu::firstgen {
namespace {

const char* const TYPE_TITLE = "ZEL_OPS (TENSORFLOW)";
const char* const NOTE_TITLE = "NOTE";
const char* const NOTES_FILE = "zel_op_info.yaml";

// The class of the entry whose key equals `op_type`, or None; a value that cannot be a key
// (an unhashable one) is no key either.
py::object op_by_type(py::handle cls, py::handle op_type) {
    PyObject* entry = PyDict_GetItemWithError(host::ops_map_of(cls).ptr(), op_type.ptr());
    if (!entry) {
        if (PyErr_Occurred() && !PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        return py::none();
    }
    return py::reinterpret_borrow<py::object>(entry)["obj"];
}

py::object ops_note(py::handle cls) {
    py::object table = import_module("ops").attr("PrettyTable")(py::make_tuple(TYPE_TITLE, NOTE_TITLE));
    for (const auto& [type, note] : host::graph_type_notes(host::ops_map_of(cls)))
        table.attr("add_row")(py::make_tuple(type, note));
    table.attr("align") = "l";
    table.attr("sortby") = TYPE_TITLE;
    return table;
}

}  // namespace

void bind_factory(py::module_& m) {
    py::dict ops, view_forms;
    for (const FactoryRow& row : factory_rows()) {
        if (row.view != ir::ViewForm::Copy) view_forms[row.type] = py::str(ir::view_form_name(row.view));
        py::dict entry;
        entry["obj"] = m.attr(row.op_class);
        entry["is_tf_op"] = py::bool_(row.is_tf_op);
        entry["note"] = py::str(row.note);
        ops[py::str(row.type)] = entry;
    }
    py::dict ns;
    ns["OPS_MAP"] = ops;
    ns["VIEW_FORMS"] = view_forms;
    py::object cls = make_class(m, "OpsFactory", ns, nullptr);
    def_classmethod(cls, "get_op_by_type", [](py::object self, py::object op_type) { return op_by_type(self, op_type); },
                    py::arg("op_type"));
    def_classmethod(cls, "get_ops_note", [](py::object self) { return ops_note(self); });
    def_classmethod(cls, "dump_graphdef_layers",
                    [](py::object self, py::object directory) { host::dump_op_notes(self, directory, NOTES_FILE); },
                    py::arg("directory") = py::none());
}

}  // namespace npu::firstgen
