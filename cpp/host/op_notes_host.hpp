// The support notes of an operator factory's table (OPS_MAP: operation type -> {"obj",
// "is_tf_op", "note"}) as the host reads them: the graph operation types with their notes,
// and the YAML file that lists them. Each front end's OpsFactory calls these with its own
// table and file name.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "host/file_host.hpp"
#include "host/python_host.hpp"

namespace npu::host {

// The factory's OPS_MAP, which must be a dict.
inline py::dict ops_map_of(py::handle factory) {
    py::object map = factory.attr("OPS_MAP");
    if (!PyDict_Check(map.ptr())) fail_type("OpsFactory.OPS_MAP must be a dict, not '" + type_name(map) + "'");
    return py::reinterpret_borrow<py::dict>(map);
}

// Each operation type whose "is_tf_op" is the boolean true itself, with its note, in table order.
inline std::vector<std::pair<py::object, py::object>> graph_type_notes(const py::dict& ops_map) {
    std::vector<std::pair<py::object, py::object>> out;
    for (auto item : ops_map) {
        py::object entry = py::reinterpret_borrow<py::object>(item.second);
        if (py::object(entry[py::str("is_tf_op")]).ptr() == Py_True)
            out.emplace_back(py::reinterpret_borrow<py::object>(item.first), entry[py::str("note")]);
    }
    return out;
}

// Writes {type: note} of the graph operation types to `file_name` in `directory` (None: the
// working directory, where a host driver calling the factory without one finds the file),
// through yaml.safe_dump (keys sorted, non-ASCII text escaped); the file is closed whatever
// the dump raises.
inline void dump_op_notes(py::handle factory, py::handle directory, const char* file_name) {
    py::module_ yaml = import("yaml");
    py::object os = import("os");
    py::object path = directory.is_none() ? py::object(py::str(file_name))
                                          : os.attr("path").attr("join")(os.attr("fspath")(directory), file_name);
    py::dict notes;
    for (const auto& [type, note] : graph_type_notes(ops_map_of(factory))) notes[type] = note;
    with_host_file(path, "w", [&](py::handle file) { yaml.attr("safe_dump")(notes, file); });
}

}  // namespace npu::host
