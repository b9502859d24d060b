// npu_compiler.d100.address_manager, served as npu_compiler.d100.memory_planner: the first
// generation's address manager. `MemoryPlanner` is the host's view of the current compile's area ledger (area_ends.hpp), which the
// operators, the firmware placement and the d100 driver reach in C++; `AddrPara` is the
// operator's address record, which the host sees in place inside its operator.
#include "area_ends.hpp"
#include "bind_address_manager.hpp"
#include "host/python_host.hpp"

using namespace npu;
using namespace npu::firstgen;

namespace {

// The slot of the ledger the manager answers for (kept for the whole process): the
// current compile's, else the process's own.
LedgerSlot& owned_ledgers() {
    static LedgerSlot* slot = new LedgerSlot();
    return *slot;
}
AreaLedger& owned_ledger() { return owned_ledgers().get(); }

// An integer size of a report (`absent` when the report has no `key`): a non-integer is
// refused under the manager's name.
int64_t request_int(const py::dict& request, const char* key, int64_t absent) {
    PyObject* found = PyDict_GetItemWithError(request.ptr(), py::str(key).ptr());
    if (!found) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return absent;
    }
    py::handle value(found);
    PyObject* index = PyNumber_Index(value.ptr());
    if (!index) {
        PyErr_Clear();
        fail("[BUG] MemoryPlanner.assign_size: " + std::string(key) + " must be an integer, not " +
             py::repr(value).cast<std::string>());
    }
    Py_DECREF(index);
    return to_int(value, key);
}

SizeRequest size_request_of(py::handle report) {
    if (!PyDict_Check(report.ptr()))
        fail_type("MemoryPlanner.assign_size: the size report must be a dict, not '" + type_name(report) + "'");
    const py::dict request = py::reinterpret_borrow<py::dict>(report);
    SizeRequest r;
    r.cpu_in_size = request_int(request, "CPU_IN_SIZE", 0);
    r.cpu_out_size = request_int(request, "CPU_OUT_SIZE", 0);
    r.cpu_common_size = request_int(request, "CPU_COMMON_SIZE", 0);
    r.npu_size = request_int(request, "NPU_SIZE", 0);
    if (r.cpu_common_size) r.cpu_common_offs = request_int(request, "CPU_COMMON_OFFS", -1);
    return r;
}

// The record's area type: any integer is kept (an unknown one is refused where it is
// used); anything else is refused here, where it is set.
void set_area_type(AddrPara& a, py::handle type) {
    if (!PyLong_Check(type.ptr()))
        fail("[BUG] Unsupported address type \"" + py::str(type).cast<std::string>() + "\"");
    a.set_cpu_type(to_int(type, "cpu_type"));
}

std::string record_text(const AddrPara& a) {
    auto n = [](int64_t v) { return std::to_string(v); };
    return "AddrPara(cpu_type=" + n(a.cpu_type) + ", cpu_offs=" + n(a.cpu_offs) + ", common_offs=" +
           n(a.common_offs) + ", npu_offs=" + n(a.npu_offs) + ", cpu_size=" + n(a.cpu_size) +
           ", common_size=" + n(a.common_size) + ", npu_size=" + n(a.npu_size) + ")";
}

}  // namespace

NPU_MODULE(address_manager, m) {
    m.doc() = "The first generation's address manager: the area ends of the process and the address record.";
    hand_out(m, kLedgerSlot, &owned_ledgers());

    py::class_<AddrPara>(m, "AddrPara",
                         "An operator's address record: output area type, offsets (-1: unused) and sizes (0: unused).")
        .def(py::init<>())
        .def_readwrite("cpu_type", &AddrPara::cpu_type)
        .def_readwrite("cpu_offs", &AddrPara::cpu_offs)
        .def_readwrite("common_offs", &AddrPara::common_offs)
        .def_readwrite("npu_offs", &AddrPara::npu_offs)
        .def_readwrite("cpu_size", &AddrPara::cpu_size)
        .def_readwrite("common_size", &AddrPara::common_size)
        .def_readwrite("npu_size", &AddrPara::npu_size)
        .def("set_cpu_type", &set_area_type, py::arg("cpu_type"))
        .def("record", &AddrPara::record, py::arg("cpu_offs"), py::arg("common_offs"), py::arg("npu_offs"),
             py::arg("cpu_size"), py::arg("common_size"), py::arg("npu_size"))
        .def("record_cpu", &AddrPara::record_cpu, py::arg("offset"), py::arg("size"))
        .def("record_npu", &AddrPara::record_npu, py::arg("offset"), py::arg("size"))
        .def("__repr__", &record_text);

    // No instances: every operation is the class's, over the one ledger.
    struct PlannerClass {};
    py::class_<PlannerClass>(m, "MemoryPlanner", "The area ends, class-level for the process.")
        .def_static("reset", [] { owned_ledger().reset(); })
        .def_static("get_all_addr", [] {
            const AreaEnds e = owned_ledger().ends();
            py::dict out;
            const int64_t values[4] = {e.cpu_in, e.cpu_out, e.cpu_common, e.npu};
            for (int i = 0; i < 4; ++i) out[AreaLedger::END_NAMES[i]] = values[i];
            return out;
        })
        .def_static("get_addr", [](const std::string& name) { return owned_ledger().end(name); }, py::arg("name"))
        .def_static("get_common_free_addr", [](py::object size) {
            return owned_ledger().common_free_block(to_int(size, "size"));
        }, py::arg("size"))
        .def_static("assign_size", [](py::object request, py::object /*op*/) {
            owned_ledger().assign(size_request_of(request));
        }, py::arg("request"), py::arg("op") = py::none());
}
