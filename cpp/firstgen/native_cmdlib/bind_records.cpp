#include "bind_records.hpp"

#include "native_api.hpp"
#include "record_fields.hpp"

namespace npu::native {

namespace {

HostTypes& mutable_types() {
    static HostTypes* types = new HostTypes();  // never destroyed: used until the interpreter ends
    return *types;
}

py::object field_type(const FieldDecl& field, const HostTypes& types, const py::module_& ctypes) {
    py::object base;
    switch (field.kind) {
    case FieldKind::Int32: base = ctypes.attr("c_int32"); break;
    case FieldKind::UInt32: base = ctypes.attr("c_uint32"); break;
    case FieldKind::Float32: base = ctypes.attr("c_float"); break;
    case FieldKind::Element: base = types.element; break;
    case FieldKind::Int32Pointer: base = ctypes.attr("POINTER")(ctypes.attr("c_int32")); break;
    case FieldKind::UInt32Pointer: base = ctypes.attr("POINTER")(ctypes.attr("c_uint32")); break;
    case FieldKind::ElementPointer: base = ctypes.attr("POINTER")(types.element); break;
    case FieldKind::Record: base = types.record(field.record); break;
    }
    return field.count > 1 ? base * py::int_(field.count) : base;
}

}  // namespace

const HostTypes& host_types() { return mutable_types(); }

void declare_records(py::module_& m, py::object element) {
    py::module_ ctypes = import("ctypes");
    HostTypes& types = mutable_types();
    types.element = element;
    types.element_is_float = element.is(ctypes.attr("c_float"));
    types.cdata_base = ctypes.attr("Structure").attr("__mro__")[py::int_(1)];  // every ctypes object's base
    types.byref_type = py::type::of(ctypes.attr("byref")(ctypes.attr("c_int32")()));
    types.pointer_base = ctypes.attr("_Pointer");
    types.array_base = ctypes.attr("Array");
    types.simple_base = ctypes.attr("_SimpleCData");
    types.c_int32 = ctypes.attr("c_int32");
    types.c_uint8 = ctypes.attr("c_uint8");
    types.c_char = ctypes.attr("c_char");

    const int64_t element_size = ctypes.attr("sizeof")(element).cast<int64_t>();
    for (const RecordTable& table : record_tables()) {
        py::list fields;
        for (const FieldDecl& field : table.fields)
            fields.append(py::make_tuple(field.name, field_type(field, types, ctypes)));
        py::dict body;
        body["_fields_"] = fields;
        body["__module__"] = m.attr("__name__");
        py::object cls = py::reinterpret_borrow<py::object>((PyObject*)&PyType_Type)(
            table.name, py::make_tuple(ctypes.attr("Structure")), body);
        const int64_t host_size = ctypes.attr("sizeof")(cls).cast<int64_t>();
        const int64_t c_size = record_layout(table, element_size).size;
        if (host_size != c_size)
            fail("[BUG] native record " + std::string(table.name) + " takes " + std::to_string(host_size) +
                 " bytes on the host, " + std::to_string(c_size) + " in C");
        types.records[table.name] = cls;
        m.attr(table.name) = cls;
        if (std::string(table.name) == "CmdNpuUnitSize") {
            m.attr("LINEAR") = static_cast<int>(LINEAR);
            m.attr("TRIANGLE") = static_cast<int>(TRIANGLE);
            m.attr("GAUSSIAN") = static_cast<int>(GAUSSIAN);
        }
    }
}

}  // namespace npu::native
