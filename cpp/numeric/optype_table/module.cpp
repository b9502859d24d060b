// npu_compiler.d100.optype_table: OptypeTable, the type ids of first-generation operators.
#include "host/python_host.hpp"
#include "optype_table.hpp"

using namespace npu;

NPU_MODULE(optype_table, m) {
    m.doc() = "Type ids of the first-generation operators.";

    py::dict ops_map;
    for (const auto& t : optype::OP_TYPES) ops_map[py::str(t.name)] = t.id;
    py::dict ns;
    ns["OPS_MAP"] = ops_map;
    py::object cls = make_class(m, "OptypeTable", ns, "Operation type name -> type id of the first-generation operators.");

    def_classmethod(cls, "get_private_firmware_ops", [](py::object klass) {
        py::list priv_ops;
        for (auto item : klass.attr("OPS_MAP").cast<py::dict>())
            if (to_int(item.second, "type id") > optype::PRIVATE_FIRMWARE_MIN_ID) priv_ops.append(item.first);
        return priv_ops;
    });
    def_classmethod(cls, "get_op_type_id", [](py::object klass, py::object name) -> py::object {
        py::dict table = klass.attr("OPS_MAP");
        return table.contains(name) ? py::object(table[name]) : py::none();
    }, py::arg("name"));
}
