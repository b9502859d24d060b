// Parcel, the packer base with the section dumps and the memory-allocation report, and
// the packer factory.
#include "common/parcel_keys.hpp"
#include "bind_host.hpp"
#include "bind_packers.hpp"
#include "host/file_host.hpp"

namespace npu::pack {
namespace {

// "Label: %d" % value, formatted by the host (a value that is no number fails there).
void print_value_line(const char* format, py::handle value) {
    print_line(py::str(format).attr("__mod__")(value).cast<std::string>());
}

const char* const HYPHENS = "------------------------";

std::string mcu_types_to_config(py::handle mcu_types) {
    std::string text;
    for (py::handle type : mcu_types) text += "\nCONFIG_NPU_" + py::str(type).attr("upper")().cast<std::string>();
    return text;
}

}  // namespace

void bind_parcel(py::module_& m) {
    py::object cls = make_class(m, "Parcel", py::dict(), "The compiled model handed from a compile driver to a packer.");
    def_method(cls, "__init__", [](py::object self, py::object head, py::object input_ops, py::object output_ops) {
        py::setattr(self, "head", head);
        py::setattr(self, "input_ops", input_ops);
        py::setattr(self, "output_ops", output_ops);
    }, py::arg("head"), py::arg("input_ops"), py::arg("output_ops"));
}

void report_output_sizes(py::handle output_ops) {
    if (py::bool_(config_value("QUIET"))) return;
    // Mem4 is the NPU's own output region; the header counts what a runtime hands its
    // caller, which can differ (float32 outputs from 16-bit NPU data).
    const OutputSizes outputs = output_sizes(output_ops);
    print_line("Mem4(out) is the NPU's output region; the image header declares output_size " +
               std::to_string(outputs.output_size) + " (float32 outputs, 4 bytes per element) and states_size " +
               std::to_string(outputs.states_size) + " (16-bit states)");
}

py::object bind_pack_base(py::module_& m) {
    py::object cls = make_class(m, "Pack", py::dict(), "Base of the packers: section dumps and the memory report.");
    def_method(cls, "__init__", [](py::object) {});
    def_method(cls, "package", [](py::object, py::object, py::object) {}, py::arg("parcel"),
               py::arg("path") = py::none());
    def_method(cls, "dump_content", [](py::object, py::object info) {
        // Each file is opened before its content is looked up.
        const std::pair<const char*, const char*> dumps[] = {
            {"ops.bin", parcel::MCU_CONTENT}, {"weight.bin", parcel::WEIGHT_CONTENT}, {"cmd.bin", parcel::CMD_CONTENT}};
        for (const auto& [file, key] : dumps)
            host::with_host_file(py::str(file), "wb",
                                 [&, key = key](py::handle f) { f.attr("write")(head_item(info, key)); });
    }, py::arg("info"));
    def_method(cls, "print_parcel_len", [](py::object self, py::object info) {
        if (py::bool_(config_value("QUIET"))) return;
        print_line("Memory allocation info:");
        print_value_line("Mem0(ops): %d", head_item(info, parcel::MCU_CONTENT_LEN));
        print_value_line("Mem1(data): %d", head_item(info, parcel::DATA_CONTENT_LEN));
        print_value_line("Mem2(instruction): %d", head_item(info, parcel::CMD_CONTENT_LEN));
        print_value_line("Mem3(in): %d", head_item(info, parcel::DATA_IN_LEN));
        print_value_line("Mem4(out): %d", head_item(info, parcel::DATA_OUT_LEN));
        print_value_line("Mem5(tmp content): %d", head_item(info, parcel::TMP_CONTENT_LEN));
        print_value_line("Mem6(weights): %d", head_item(info, parcel::WEIGHT_CONTENT_LEN));
        print_value_line("Total NPU Size (Mem0+Mem1+Mem2+Mem5+Mem6): %d", head_item(info, parcel::NPU_SIZE));
        print_value_line("Total Memory Size: %d", head_item(info, parcel::TOTAL_SIZE));
        print_line(HYPHENS);
        py::object mcu_types = head_item(info, parcel::MCU_TYPES);
        if (py::len(mcu_types) != 0) {
            print_line("MCU Configuration:" + self.attr("_mcu_types_to_config")(mcu_types).cast<std::string>());
            print_line(HYPHENS);
        }
    }, py::arg("info"));
    def_method(cls, "_mcu_types_to_config", [](py::object, py::object mcu_types) {
        return mcu_types_to_config(mcu_types);
    }, py::arg("mcu_types"));
    return cls;
}

void bind_factory(py::module_& m) {
    py::object cls = make_class(m, "PackFactory", py::dict(), "Makes a packer by name: \"raw\" or \"c_code\".");
    def_classmethod(cls, "get_packager", [](py::object, py::object pack_type) -> py::object {
        if (PyUnicode_Check(pack_type.ptr())) {
            const std::string kind = pack_type.cast<std::string>();
            if (kind == "raw") return module_name("PackBinary")();
            if (kind == "c_code") return module_name("PackCCode")();
        }
        return py::none();
    }, py::arg("pack_type") = "raw");
}

void bind_scale_file(py::module_& m) {
    m.def("pack_scale", [](py::object scale_list, py::object quant_file) {
        // The file is created (or emptied) before serialising, as a plain write would.
        host::with_host_file(quant_file, "w", [&](py::handle f) {
            f.attr("write")(module_name("yaml").attr("dump")(scale_list));
        });
    }, py::arg("scale_list"), py::arg("quant_file"),
          "Writes calibration scale records as one YAML document (a sequence of mappings).");
}

}  // namespace npu::pack
