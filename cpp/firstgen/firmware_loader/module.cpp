// npu_compiler.d100.firmware_loader: FirmwareLoader places the public firmware and each
// operator's private firmware through the native library, at the address manager's NPU end.
// Its class state is the one FirmwareRecords of the process, which the host reads and
// edits through live views and the other modules reach typed (bind_private_firmware.hpp).
#include <climits>
#include <optional>
#include <string>
#include <vector>

#include "bind_private_firmware.hpp"
#include "firmware_placement.hpp"
#include "firmware_records.hpp"
#include "ledger_firmware.hpp"
#include "firstgen/address_manager/bind_address_manager.hpp"
#include "firstgen/native_cmdlib/bind_native_writer.hpp"
#include "host/ir_host.hpp"
#include "host/mapping_view_host.hpp"
#include "host/python_host.hpp"

using namespace npu;
using namespace npu::firmware;

namespace {

FirmwareRecords& owned_records() {
    static FirmwareRecords* records = new FirmwareRecords();
    return *records;
}

// The firmware directory the binding hands the library, taken once when the module loads.
std::string& firmware_dir() {
    static std::string* dir = new std::string();
    return *dir;
}

// The services over the address manager's current ledger and the typed native writer.
LedgerFirmware native_services() { return LedgerFirmware(firstgen::area_ledger(), native::native_writer(), firmware_dir()); }

void write_public() {
    LedgerFirmware services = native_services();
    write_public_firmware(services, owned_records());
}

void write_private(const FirmwareRequest& op, int64_t need_append) {
    LedgerFirmware services = native_services();
    write_private_firmware(services, owned_records(), op, need_append);
}

// FirmwareLoader.write_priv_firmware: the first-generation operator offers its own fields
// (type, type id, need_fw, uid); anything else is a TypeError.
void write_private_of_host(py::handle op, int64_t need_append) {
    const auto* client = dynamic_cast<const FirmwareClient*>(ir_operator_of(op));
    if (!client) fail_type("a first-generation operator is expected, not '" + type_name(op) + "'");
    write_private(client->firmware_request(), need_append);
}

// ---- host views of the records

// One record as a read-only list of its entries: the public record (two entries, none
// before the first placement) or the private record of a uid (four).
struct RecordView {
    bool is_public = true;
    int64_t uid = 0;

    std::vector<int64_t> entries() const {
        if (is_public) {
            const std::optional<PublicPlacement>& p = owned_records().public_record();
            if (!p) return {};
            return {p->offset, p->tail};
        }
        const PrivatePlacement* p = owned_records().find(uid);
        if (!p) fail_key(std::to_string(uid));
        return {p->offset, p->tail, p->public_offset, p->public_tail};
    }
    py::list list() const { return py::cast(entries()); }
};

// The entries of a record given by the host (any sequence of integers), `count` of them.
std::vector<int64_t> record_entries(py::handle record, size_t count, const char* what) {
    std::vector<int64_t> v = to_int_vector(record, what);
    if (v.size() != count)
        fail_value(std::string(what) + " must hold " + std::to_string(count) + " integers, not " +
                   std::to_string(v.size()));
    return v;
}

PrivatePlacement private_placement(py::handle record) {
    const std::vector<int64_t> v = record_entries(record, 4, "a private firmware record");
    return {v[0], native_int(v[1], "tail command offset"), v[2], native_int(v[3], "tail command offset")};
}

void set_public_record(py::handle record) {
    const std::vector<int64_t> v = to_int_vector(record, "the public firmware record");
    if (v.empty()) return owned_records().set_public(std::nullopt);
    record_entries(record, 2, "the public firmware record");
    owned_records().set_public(PublicPlacement{v[0], native_int(v[1], "tail command offset")});
}

// A uid key of the host: an integer, else none (no record has it).
std::optional<int64_t> uid_key(py::handle key) {
    if (!PyLong_Check(key.ptr())) return std::nullopt;
    return to_int(key, "uid");
}

// The private records as a live mapping of uid to record.
struct PrivateRecordsView {
    using Key = int64_t;
    using Value = PrivatePlacement;

    std::optional<Key> key_of(py::handle key) const { return uid_key(key); }
    Key new_key(py::handle key) const { return to_int(key, "uid"); }
    Value new_value(py::handle record) const { return private_placement(record); }
    std::vector<Key> keys() const {
        std::vector<Key> out;
        for (const FirmwareRecords::Entry& e : owned_records().private_records()) out.push_back(e.first);
        return out;
    }
    py::object find(Key uid) const {
        return owned_records().find(uid) ? py::cast(RecordView{false, uid}) : py::object();
    }
    void set(Key uid, const Value& placed) const { owned_records().set(uid, placed); }
    bool erase(Key uid) const { return owned_records().erase(uid); }
    void clear() const { owned_records().clear_private(); }
    size_t size() const { return owned_records().private_records().size(); }
};

void bind_views(py::module_& m) {
    py::class_<RecordView>(m, "FirmwareRecord", "A firmware placement record: its offsets and tail command offsets.")
        .def("__len__", [](const RecordView& v) { return v.entries().size(); })
        .def("__getitem__", [](const RecordView& v, py::object index) -> py::object {
            py::list entries = v.list();
            return entries[index];
        })
        .def("__iter__", [](const RecordView& v) { return py::iter(v.list()); })
        .def("__contains__", [](const RecordView& v, py::object x) {
            const int found = PySequence_Contains(v.list().ptr(), x.ptr());
            if (found < 0) throw py::error_already_set();
            return found == 1;
        })
        .def("__eq__", [](const RecordView& v, py::object other) {
            if (py::isinstance<RecordView>(other)) other = other.cast<const RecordView&>().list();
            PyObject* equal = PyObject_RichCompare(v.list().ptr(), other.ptr(), Py_EQ);
            if (!equal) throw py::error_already_set();
            return py::reinterpret_steal<py::object>(equal);
        })
        .def("__repr__", [](const RecordView& v) { return py::repr(v.list()); });
    import("collections.abc").attr("Sequence").attr("register")(m.attr("FirmwareRecord"));

    py::class_<PrivateRecordsView> records(m, "PrivateFirmwareRecords",
                                           "The private firmware records: operator uid to its record.");
    def_mapping_view(records);
}

// The class whose class-level names read and write the records: FirmwareLoader's type.
py::object& public_record_view() {
    static py::object* view = new py::object(py::cast(RecordView{true, 0}));
    return *view;
}

py::object loader_type() {
    py::dict ns;
    const auto property = [](auto get, auto set) {
        return import("builtins").attr("property")(py::cpp_function(get), py::cpp_function(set));
    };
    ns["PRIVATE_FIRMWARE_TYPE"] = property(
        [](py::object) { return py::cast(owned_records().private_types()); },
        [](py::object, py::object types) {
            std::vector<std::string> names;
            for (py::handle t : types) names.push_back(str_of(t));
            owned_records().set_private_types(std::move(names));
        });
    ns["PRIVATE_FIRMWARE_OP_INFO"] = property([](py::object) { return PrivateRecordsView{}; },
                                              [](py::object, py::object records) { assign_mapping(PrivateRecordsView{}, records); });
    ns["PUBLIC_FIRMWARE_INFO"] = property([](py::object) { return public_record_view(); },
                                          [](py::object, py::object record) { set_public_record(record); });
    ns["__module__"] = "npu_compiler.d100.firmware_loader";
    py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
    return type("FirmwareLoaderType", py::make_tuple(type), ns);
}

}  // namespace

NPU_MODULE(firmware_loader, m) {
    m.doc() = "Firmware placement through the native command library.";

    // 1-3: the address manager, every public name of the binding, the type-id table.
    m.attr("MemoryPlanner") = import("npu_compiler.d100.memory_planner").attr("MemoryPlanner");
    py::module_ native = import_module("native_cmdlib");
    for (py::handle name : native.attr("__dir__")()) {
        const std::string text = name.cast<std::string>();
        if (!text.empty() && text[0] != '_') m.attr(name) = native.attr(name);
    }
    firmware_dir() = str_of(native.attr("fw_path"));
    py::object optype_table = import_module("optype_table").attr("OptypeTable");
    m.attr("OptypeTable") = optype_table;

    // 4: the class; its state is the records, kept for the process.
    bind_views(m);
    std::vector<std::string> private_types;
    for (py::handle t : optype_table.attr("get_private_firmware_ops")()) private_types.push_back(str_of(t));
    owned_records().set_private_types(std::move(private_types));
    hand_out(m, kFirmwareRecords, &owned_records());
    py::dict ns;
    ns["__module__"] = m.attr("__name__");
    ns["__doc__"] = " used in NRE ";
    // The class dict holds what the names read at load too, for tools that read a class's
    // own attributes (monkeypatch saves and restores those); every read and write goes
    // through the class's type to the records.
    ns["PRIVATE_FIRMWARE_TYPE"] = py::cast(owned_records().private_types());
    ns["PRIVATE_FIRMWARE_OP_INFO"] = PrivateRecordsView{};
    ns["PUBLIC_FIRMWARE_INFO"] = public_record_view();
    py::object object_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
    py::object cls = loader_type()("FirmwareLoader", py::make_tuple(object_type), ns);
    m.attr("FirmwareLoader") = cls;

    def_classmethod(cls, "write_pub_firmware", [](py::object) { write_public(); });
    def_classmethod(cls, "get_pub_firmware_npu_offs", [](py::object klass) -> py::object {
        return klass.attr("PUBLIC_FIRMWARE_INFO");
    });
    def_classmethod(
        cls, "write_priv_firmware",
        [](py::object, py::object op, py::object need_append) {
            write_private_of_host(op, to_int(need_append, "need_append"));
        },
        py::arg("op"), py::arg("need_append") = 0);
    static FirmwarePlacement placement{[](const FirmwareRequest& op) { write_private(op, 0); }, &write_public};
    hand_out(m, kFirmwarePlacement, &placement);
    def_classmethod(cls, "get_priv_firmware_npu_offs", [](py::object, py::object uid) -> py::object {
        const std::optional<int64_t> key = uid_key(uid);
        py::object record = key ? PrivateRecordsView{}.find(*key) : py::object();
        return record ? record : py::none();
    });
}
