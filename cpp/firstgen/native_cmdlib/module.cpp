// npu_compiler.d100.native_cmdlib: opens the native command library chosen by
// Config.NRE and publishes its constants and entry points.
#include <memory>
#include <string>

#include "common/data_formats.hpp"
#include "common/pyhost.hpp"
#include "entry_points.hpp"
#include "library.hpp"
#include "bind_native_function.hpp"

using namespace npu;
using namespace npu::native;

namespace {

std::string package_dir() {
    py::module_ os_path = import("os.path");
    py::object file = import("npu_compiler.d100").attr("__file__");
    return os_path.attr("dirname")(os_path.attr("abspath")(file)).cast<std::string>();
}

void set_all(py::module_& m, std::initializer_list<std::pair<const char*, long>> constants) {
    for (const auto& [name, value] : constants) m.attr(name) = value;
}

}  // namespace

NPU_MODULE(native_cmdlib, m) {
    m.doc() = "Binding of the native command library.";

    py::class_<Library>(m, "NativeLibrary")
        .def_property_readonly("path", &Library::path)
        .def("__repr__", [](const Library& lib) { return "<NativeLibrary " + lib.path() + ">"; });
    py::class_<NativeFunction>(m, "NativeFunction")
        .def("__call__", &NativeFunction::call)
        .def_property_readonly("binding", &NativeFunction::binding)
        .def_property_readonly("symbol", &NativeFunction::symbol)
        .def("__repr__", [](const NativeFunction& fn) {
            return "<NativeFunction " + fn.binding() + " -> " + fn.symbol() + ">";
        });

    // 1-4: configuration, the library file, the firmware directory.
    py::object config = import_module("config").attr("Config");
    const std::string base = package_dir();
    const bool nre = py::bool_(config.attr("NRE"));
    const std::string lib_path =
        base + "/" + (nre ? "gen_cmd/output/libnpu_compiler_nre.so" : "gen_cmd/output/libnpu_compiler_mpw.so");
    auto library = std::make_unique<Library>(lib_path);
    const Library& lib = *library;
    m.attr("lib_path") = lib_path;
    m.attr("oper") = py::cast(library.release(), py::return_value_policy::take_ownership);
    m.attr("fw_path") = base + "/gen_cmd/fw/";

    // 5-8: constants.
    py::module_ ctypes = import("ctypes");
    m.attr("EXP_BITS") = EXP_BITS;
    m.attr("CTYPES_INT") = ctypes.attr("c_int32");
    m.attr("CTYPES_UINT") = ctypes.attr("c_uint32");
    set_all(m, {{"MCU_ADDR", 0}, {"CPU_COMMON_ADDR", 1}, {"NPU_ADDR", 2}, {"CPU_IN_ADDR", 3},
                {"CPU_OUT_ADDR", 4}, {"CPU_SEC_AXI_ADDR", 9}});
    set_all(m, {{"MACLARIN_SPAN_LEN", 4}, {"MACLARIN_PARA_LEN", 12}, {"LIMITED_DOWN_SAMPLE_UNIT_SIZE", 124},
                {"LIMITED_CONV2D_COL_BIAS", 65535}});
    set_all(m, {{"BATCH_FLAGS_SKIP", 0}, {"BATCH_FLAGS_NORMAL", 1}, {"BATCH_FLAGS_SKIP_ZERO", 2},
                {"BATCH_FLAGS_NORMAL_ZERO", 3}, {"MAX_INPUT_OPS_NUM", 8}});

    // 9: record constants.
    set_all(m, {{"LINEAR", 0}, {"TRIANGLE", 1}, {"GAUSSIAN", 2}});

    // 10: entry points, in binding order. Config.NRE is read again for the NRE-only ones.
    const bool nre_entries = py::bool_(config.attr("NRE"));
    for (const EntryPoint& entry : ENTRY_POINTS) {
        if (std::string(entry.binding) == POOL_MODES_BEFORE)
            set_all(m, {{"POOL_MAX", 0}, {"POOL_MIN", 1}, {"POOL_SUM", 2}, {"POOL_AVG", 3}});
        if (entry.nre_only && !nre_entries) continue;
        m.attr(entry.binding) =
            NativeFunction(entry.binding, entry.symbol, lib.symbol(entry.symbol), invoker_for(entry.binding));
    }
}
