// OpsFactory on the host: the operation types of the factory table (factory.cpp), their
// operator classes, their support notes and their view forms, as a class the host reads.
#include <string>
#include <vector>

#include "bind_family_support.hpp"
#include "factory.hpp"
#include "host/hardware_limits_host.hpp"
#include "host/op_notes_host.hpp"

namespace npu::ops {
namespace {

const char* const TYPE_COLUMN = "VAND_OPS (TENSORFLOW)";
const char* const NOTE_COLUMN = "NOTE";
const char* const NOTES_FILE = "vand_op_info.yaml";

}  // namespace

void bind_factory(py::module_& m) {
    limits::bind_table(m);  // the engines' limits the shape hooks and the notes state

    py::dict ops_map, view_forms;
    for (const OpTypeRow& row : op_type_rows()) {
        if (row.view != ViewForm::Copy) view_forms[row.type] = py::str(view_form_name(row.view));
        py::dict entry;
        entry["obj"] = m.attr(row.op_class);
        entry["is_tf_op"] = py::bool_(row.is_tf_op);
        entry["note"] = py::str(support_note(row));
        ops_map[row.type] = entry;
    }
    py::dict ns;
    ns["OPS_MAP"] = ops_map;
    ns["VIEW_FORMS"] = view_forms;  // the view column: kind -> "skip", "whole" or "part" (the others copy)
    py::object cls = make_class(m, "OpsFactory", ns, nullptr);

    def_classmethod(cls, "get_op_by_type", [](py::object cls, py::object op_type) -> py::object {
        py::object entry = cls.attr("OPS_MAP").attr("get")(op_type);
        if (entry.is_none()) return py::none();
        return entry[py::str("obj")];
    }, py::arg("op_type"));

    def_classmethod(cls, "get_ops_note", [m](py::object cls) {
        py::object table = m.attr("PrettyTable")();
        table.attr("field_names") = py::make_tuple(TYPE_COLUMN, NOTE_COLUMN);
        for (const auto& [type, note] : host::graph_type_notes(host::ops_map_of(cls)))
            table.attr("add_row")(py::make_tuple(type, note));
        table.attr("align")[py::str(TYPE_COLUMN)] = "l";
        table.attr("align")[py::str(NOTE_COLUMN)] = "l";
        table.attr("sortby") = TYPE_COLUMN;
        return table;
    });

    def_classmethod(cls, "dump_graphdef_layers",
                    [](py::object cls, py::object directory) { host::dump_op_notes(cls, directory, NOTES_FILE); },
                    py::arg("directory") = py::none());
}

}  // namespace npu::ops
