// npu_compiler.d100.firmware_loader: FirmwareLoader places the public firmware and each
// operator's private firmware through the native library, at the address manager's NPU end.
#include "firstgen/address_manager/bind_address_manager.hpp"
#include "bind_private_firmware.hpp"
#include "host/python_host.hpp"
#include "firmware_placement.hpp"

using namespace npu;
using namespace npu::firmware;

namespace {

// The services over the address manager and the host's native binding.
class HostFirmwareServices : public FirmwareServices {
public:
    HostFirmwareServices(py::module_ self)
        : content_type_(self.attr("CmdContent")), load_(self.attr("tessel_load_firmware")), ctypes_(import("ctypes")) {}

    int64_t npu_end() override { return firstgen::area_ledger().ends().npu; }

    int64_t load(int64_t offset, int64_t append, int32_t& tail, int64_t fw_id) override {
        py::object cell = ctypes_.attr("c_int32")(tail);
        py::object content = content_type_(offset, append, ctypes_.attr("pointer")(cell));
        const int64_t result = to_int(load_(content, fw_id), "tessel_load_firmware result");
        tail = static_cast<int32_t>(to_int(cell.attr("value"), "tail command offset"));
        return result;
    }

    void account(int64_t npu_size) override {
        firstgen::SizeRequest request;
        request.npu_size = npu_size;
        firstgen::area_ledger().assign(request);
    }

private:
    py::object content_type_, load_;
    py::module_ ctypes_;
};

py::list ints(std::initializer_list<int64_t> values) {
    py::list out;
    for (int64_t v : values) out.append(v);
    return out;
}

py::module_& own_module() {
    static py::module_* m = new py::module_();
    return *m;
}

// FirmwareLoader.write_priv_firmware: nothing unless `op`'s type has private firmware and
// it needs some; otherwise the placement, recorded under its uid.
void write_private(py::object klass, py::handle op, int64_t need_append) {
    if (!py::bool_(klass.attr("PRIVATE_FIRMWARE_TYPE").attr("__contains__")(op.attr("type")))) return;
    if (!py::bool_(op.attr("need_fw"))) return;
    HostFirmwareServices services(own_module());
    const PrivatePlacement placed = place_private(services, to_int(op.attr("type_id"), "type_id"), need_append);
    klass.attr("PRIVATE_FIRMWARE_OP_INFO")[op.attr("uid")] =
        ints({placed.offset, placed.tail, placed.public_offset, placed.public_tail});
}

}  // namespace

NPU_MODULE(firmware_loader, m) {
    own_module() = m;
    m.doc() = "Firmware placement through the native command library.";

    // 1-3: the address manager, every public name of the binding, the type-id table.
    m.attr("MemoryPlanner") = import("npu_compiler.d100.memory_planner").attr("MemoryPlanner");
    py::module_ native = import_module("native_cmdlib");
    for (py::handle name : native.attr("__dir__")()) {
        const std::string text = name.cast<std::string>();
        if (!text.empty() && text[0] != '_') m.attr(name) = native.attr(name);
    }
    py::object optype_table = import_module("optype_table").attr("OptypeTable");
    m.attr("OptypeTable") = optype_table;

    // 4: the class and its state, kept for the process.
    py::object cls = make_class(m, "FirmwareLoader", py::dict(), " used in NRE ");
    cls.attr("PRIVATE_FIRMWARE_TYPE") = optype_table.attr("get_private_firmware_ops")();
    cls.attr("PRIVATE_FIRMWARE_OP_INFO") = py::dict();
    cls.attr("PUBLIC_FIRMWARE_INFO") = py::list();

    def_classmethod(cls, "write_pub_firmware", [m](py::object klass) {
        HostFirmwareServices services(m);
        const PublicPlacement placed = place_public(services);
        klass.attr("PUBLIC_FIRMWARE_INFO") = ints({placed.offset, placed.tail});
    });
    def_classmethod(cls, "get_pub_firmware_npu_offs", [](py::object klass) -> py::object {
        return klass.attr("PUBLIC_FIRMWARE_INFO");
    });
    def_classmethod(
        cls, "write_priv_firmware",
        [](py::object klass, py::object op, py::object need_append) {
            write_private(klass, op, to_int(need_append, "need_append"));
        },
        py::arg("op"), py::arg("need_append") = 0);
    // the same placement for the operator base, on this class
    static py::object* loader = new py::object(cls);
    static PrivateFirmware placement{[](py::handle op) { write_private(*loader, op, 0); }};
    hand_out(m, kPrivateFirmware, &placement);
    def_classmethod(cls, "get_priv_firmware_npu_offs", [](py::object klass, py::object uid) -> py::object {
        py::object records = klass.attr("PRIVATE_FIRMWARE_OP_INFO");
        return records.attr("get")(uid);
    });
}
