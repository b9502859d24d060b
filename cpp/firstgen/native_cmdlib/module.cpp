// npu_compiler.d100.native_cmdlib: opens the native command library chosen by
// Config.NRE and publishes its constants, records and entry points.
#include <memory>
#include <string>

#include "bind_cmd_para.hpp"
#include "bind_compile_settings.hpp"
#include "bind_native_function.hpp"
#include "bind_native_writer.hpp"
#include "bind_records.hpp"
#include "common/data_formats.hpp"
#include "host/python_host.hpp"
#include "entry_points.hpp"
#include "library.hpp"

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
    // the first generation's compile settings, which a compile driver fills for a compile
    // (kept for the whole process)
    hand_out(m, firstgen::kCompileSettings, new firstgen::CompileSettingsSlot());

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
    // the typed writer of every module, over the same shared object, open for the process
    hand_out(m, kNativeWriter, new NativeWriter(*new Library(lib_path)));
    m.attr("oper") = py::cast(library.release(), py::return_value_policy::take_ownership);
    const std::string fw_path = base + "/gen_cmd/fw/";
    m.attr("fw_path") = fw_path;

    // 5-8: constants.
    py::module_ ctypes = import("ctypes");
    m.attr("EXP_BITS") = EXP_BITS;
    m.attr("CTYPES_INT") = ctypes.attr("c_int32");
    m.attr("CTYPES_UINT") = ctypes.attr("c_uint32");
    set_all(m, {{"MCU_ADDR", MCU_ADDR}, {"CPU_COMMON_ADDR", CPU_COMMON_ADDR}, {"NPU_ADDR", NPU_ADDR},
                {"CPU_IN_ADDR", CPU_IN_ADDR}, {"CPU_OUT_ADDR", CPU_OUT_ADDR}, {"CPU_SEC_AXI_ADDR", CPU_SEC_AXI_ADDR}});
    set_all(m, {{"MACLARIN_SPAN_LEN", MACLARIN_SPAN_LEN}, {"MACLARIN_PARA_LEN", MACLARIN_PARA_LEN},
                {"LIMITED_DOWN_SAMPLE_UNIT_SIZE", 124}, {"LIMITED_CONV2D_COL_BIAS", 65535}});
    set_all(m, {{"BATCH_FLAGS_SKIP", BATCH_FLAGS_SKIP}, {"BATCH_FLAGS_NORMAL", BATCH_FLAGS_NORMAL},
                {"BATCH_FLAGS_SKIP_ZERO", BATCH_FLAGS_SKIP_ZERO}, {"BATCH_FLAGS_NORMAL_ZERO", BATCH_FLAGS_NORMAL_ZERO},
                {"MAX_INPUT_OPS_NUM", 8}});

    // 9: the records (and the compression types), with the data element type of Config.
    declare_records(m, config.attr("CTYPES_FLOAT"));

    // 10: entry points, in binding order. Config.NRE is read again for the NRE-only ones.
    const bool nre_entries = py::bool_(config.attr("NRE"));
    for (const EntryPoint& entry : ENTRY_POINTS) {
        const std::string binding = entry.binding;
        if (binding == POOL_MODES_BEFORE)
            set_all(m, {{"POOL_MAX", POOL_MAX}, {"POOL_MIN", POOL_MIN}, {"POOL_SUM", POOL_SUM}, {"POOL_AVG", POOL_AVG}});
        if (entry.nre_only && !nre_entries) continue;
        NativeFunction fn(entry.binding, entry.symbol, lib.symbol(entry.symbol), invoker_for(binding));
        m.attr(entry.binding) = fn;
        if (binding == "tessel_firmware") {
            // The firmware directory goes to the library as a NUL-terminated Latin-1 string.
            m.def(
                "tessel_load_firmware",
                [fn, fw_path](py::object cmd_content, py::object fw_id) {
                    py::object dir = py::str(fw_path).attr("encode")("latin-1");
                    return fn.call(py::reinterpret_steal<py::args>(py::make_tuple(dir, cmd_content, fw_id).release()));
                },
                py::arg("cmd_content"), py::arg("fw_id"),
                "Places the firmware `fw_id` (0: the public one) at the content's offset; the library's result.");
        }
    }

    // 11.
    m.def("get_cmd_para", &get_cmd_para, "A new CmdConfig filled from Config.");
}
