// npu_compiler.d100.exec_sequencer: makes the first generation's command chain follow the
// run-time order: one decoration per operator (mirroring its links), the mutex labels of
// conditional branches, the next operator of each, then the tail commands re-linked and the
// private firmware spliced in front of the operators that need it.
#include "bind_exec_sequencer.hpp"
#include "host/python_host.hpp"

using namespace npu;
using namespace npu::firstgen;

NPU_MODULE(exec_sequencer, m) {
    m.doc() = "The first generation's execution sequencer.";
    py::module_ ctypes = import("ctypes");
    for (const char* name : {"c_int32", "byref", "pointer"}) m.attr(name) = ctypes.attr(name);
    m.attr("FirmwareLoader") = import("npu_compiler.d100.firmware_loader").attr("FirmwareLoader");
    m.attr("tessel_cmd_update_next_cmd_offset") = import("npu_compiler.d100.native_cmdlib").attr("tessel_cmd_update_next_cmd_offset");
    bind_decorations(m);
    bind_managers(m);
}
