// npu_compiler.d100.firmware_loader: FirmwareLoader places the public firmware and each
// operator's private firmware through the native library, at the address manager's NPU end.
// Its class state is the one FirmwareRecords of the process, which the host reads and
// edits through live views and the other modules reach typed (bind_private_firmware.hpp).
#include <climits>

#include "bind_private_firmware.hpp"
#include "firmware_placement.hpp"
#include "firmware_records.hpp"
#include "firstgen/address_manager/bind_address_manager.hpp"
#include "firstgen/native_cmdlib/bind_native_writer.hpp"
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

int32_t native_int(int64_t v, const char* what) {
    if (v < INT32_MIN || v > INT32_MAX)
        fail("[BUG] " + std::string(what) + " " + std::to_string(v) + " does not fit a native 32-bit field");
    return static_cast<int32_t>(v);
}

// The services over the address manager and the typed native writer.
class NativeFirmwareServices : public FirmwareServices {
public:
    int64_t npu_end() override { return firstgen::area_ledger().ends().npu; }

    int64_t load(int64_t offset, int64_t append, int32_t& tail, int64_t fw_id) override {
        native::CmdContent content{native_int(offset, "firmware offset"), native_int(append, "need_append"), &tail};
        return native::native_writer().load_firmware(firmware_dir(), content, native_int(fw_id, "firmware id"));
    }

    void account(int64_t npu_size) override {
        firstgen::SizeRequest request;
        request.npu_size = npu_size;
        firstgen::area_ledger().assign(request);
    }
};

void write_public() {
    NativeFirmwareServices services;
    write_public_firmware(services, owned_records());
}

void write_private(const FirmwareRequest& op, int64_t need_append) {
    NativeFirmwareServices services;
    write_private_firmware(services, owned_records(), op, need_append);
}

// FirmwareLoader.write_priv_firmware for any host object that offers `type`, `need_fw`,
// `type_id` and `uid`: `need_fw` is read only for a type with private firmware.
void write_private_of_host(py::handle op, int64_t need_append) {
    py::object type = op.attr("type");
    if (!PyUnicode_Check(type.ptr())) return;
    const std::string type_text = type.cast<std::string>();
    if (!owned_records().has_private_firmware(type_text)) return;
    if (!py::bool_(op.attr("need_fw"))) return;
    FirmwareRequest request{type_text, to_int(op.attr("type_id"), "type_id"), true, to_int(op.attr("uid"), "uid")};
    write_private(request, need_append);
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
    static py::object record(int64_t uid) { return py::cast(RecordView{false, uid}); }
    py::dict copy() const {
        py::dict out;
        for (const FirmwareRecords::Entry& e : owned_records().private_records())
            out[py::int_(e.first)] = RecordView{false, e.first}.list();
        return out;
    }
    py::list keys() const {
        py::list out;
        for (const FirmwareRecords::Entry& e : owned_records().private_records()) out.append(e.first);
        return out;
    }
    // Every entry of `records` (a mapping) in place of the records.
    static void replace(py::handle records) {
        std::vector<std::pair<int64_t, PrivatePlacement>> entries;
        py::object items = py::reinterpret_borrow<py::object>(records).attr("items")();
        for (py::handle item : py::list(items))
            entries.emplace_back(to_int(item[py::int_(0)], "uid"), private_placement(item[py::int_(1)]));
        owned_records().clear_private();
        for (const auto& [uid, placed] : entries) owned_records().set(uid, placed);
    }
};

void bind_views(py::module_& m) {
    py::class_<RecordView>(m, "FirmwareRecord", "A firmware placement record: its offsets and tail command offsets.")
        .def("__len__", [](const RecordView& v) { return v.entries().size(); })
        .def("__getitem__", [](const RecordView& v, py::object index) -> py::object {
            py::list entries = v.list();
            return entries[index];
        })
        .def("__iter__", [](const RecordView& v) { return py::iter(v.list()); })
        .def("__contains__", [](const RecordView& v, py::object x) { return v.list().contains(x); })
        .def("__eq__", [](const RecordView& v, py::object other) -> py::object {
            if (py::isinstance<RecordView>(other)) other = other.cast<const RecordView&>().list();
            return v.list().attr("__eq__")(other);
        })
        .def("__repr__", [](const RecordView& v) { return py::repr(v.list()); });
    import("collections.abc").attr("Sequence").attr("register")(m.attr("FirmwareRecord"));

    using View = PrivateRecordsView;
    py::class_<View>(m, "PrivateFirmwareRecords", "The private firmware records: operator uid to its record.")
        .def("__len__", [](const View&) { return owned_records().private_records().size(); })
        .def("__getitem__", [](const View&, py::object key) {
            const std::optional<int64_t> uid = uid_key(key);
            if (!uid || !owned_records().find(*uid)) throw py::key_error(repr_of(key));
            return View::record(*uid);
        })
        .def("__setitem__", [](const View&, py::object key, py::object record) {
            owned_records().set(to_int(key, "uid"), private_placement(record));
        })
        .def("__delitem__", [](const View&, py::object key) {
            const std::optional<int64_t> uid = uid_key(key);
            if (!uid || !owned_records().erase(*uid)) throw py::key_error(repr_of(key));
        })
        .def("__contains__", [](const View&, py::object key) {
            const std::optional<int64_t> uid = uid_key(key);
            return uid && owned_records().find(*uid) != nullptr;
        })
        .def("__iter__", [](const View& v) { return py::iter(v.keys()); })
        .def("keys", &View::keys)
        .def("values", [](const View& v) { return v.copy().attr("values")(); })
        .def("items", [](const View& v) { return v.copy().attr("items")(); })
        .def("get", [](const View&, py::object key, py::object otherwise) -> py::object {
            const std::optional<int64_t> uid = uid_key(key);
            return uid && owned_records().find(*uid) ? View::record(*uid) : otherwise;
        }, py::arg("key"), py::arg("default") = py::none())
        .def("clear", [](const View&) { owned_records().clear_private(); })
        .def("__eq__", [](const View& v, py::object other) -> py::object { return v.copy().attr("__eq__")(other); })
        .def("__repr__", [](const View& v) { return py::repr(v.copy()); });
    import("collections.abc").attr("MutableMapping").attr("register")(m.attr("PrivateFirmwareRecords"));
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
                                              [](py::object, py::object records) { PrivateRecordsView::replace(records); });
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
        if (!key || !owned_records().find(*key)) return py::none();
        return PrivateRecordsView::record(*key);
    });
}
