// PackCCode: the model image as C source.
#include "c_source.hpp"
#include "common/packing_stamp.hpp"
#include "common/parcel_keys.hpp"
#include "bind_host.hpp"
#include "bind_packers.hpp"

namespace npu::pack {
namespace {

std::string prefix_of(py::handle prefix) {
    if (!PyUnicode_Check(prefix.ptr()))
        fail_type("C_CODE_PREFIX must be text, not '" + type_name(prefix) + "'");
    const std::string text = prefix.cast<std::string>();
    if (!is_identifier_prefix(text))
        fail("[ERROR] C_CODE_PREFIX \"" + text + "\" must be empty or a C identifier");
    if (is_reserved_prefix(text))
        fail("[ERROR] C_CODE_PREFIX \"" + text + "\" begins the names C reserves for its own use (two underscores, or "
             "an underscore and a capital letter): begin it with a letter");
    return text;
}

std::vector<CMember> members_of(py::handle ops, const char* special_names) {
    py::object names = config_value(special_names);
    std::vector<CMember> out;
    for (py::handle op : ops) {
        CMember m;
        PackedTensor tensor = packed_tensor(op);
        m.name = std::move(tensor.name);
        m.dims = std::move(tensor.dims);
        const int found = PySequence_Contains(names.ptr(), py::str(m.name).ptr());
        if (found < 0) throw py::error_already_set();
        m.special = found == 1;
        out.push_back(std::move(m));
    }
    return out;
}

std::string pack_c(py::handle info, py::handle input_ops, py::handle output_ops, const std::string& prefix) {
    CHead head;
    head.total_size = int_of(head_item(info, parcel::TOTAL_SIZE), "total_size");
    head.npu_size = int_of(head_item(info, parcel::NPU_SIZE), "npu_size");
    head.version = latin1_text_of(head_item(info, parcel::VERSION));
    head.pb_md5 = latin1_text_of(head_item(info, parcel::PB_MD5));
    head.npu_unit = latin1_text_of(head_item(info, parcel::NPU_UNIT));
    head.model_info = latin1_text_of(head_item(info, parcel::MODEL_INFO));
    const std::vector<CMember> inputs = members_of(input_ops, "FP32_IN_OPS");
    const std::vector<CMember> outputs = members_of(output_ops, "FP16_OUT_OPS");
    // a member whose name had to change is named, so that the caller finds it
    const std::vector<std::string> names = member_names(inputs, outputs);
    for (size_t i = 0; i < names.size(); ++i) {
        const bool input = i < inputs.size();
        const CMember& m = input ? inputs[i] : outputs[i - inputs.size()];
        if (names[i] != identifier_form(m.name))
            warn(std::string(input ? "input " : "output ") + m.name + " is the C member " + names[i] +
                 ": its own name is a C keyword or another member's");
    }
    return c_declarations(prefix, head, inputs, outputs);
}

// The arrays of the file, in its order: the three sections, then the two areas the NPU
// writes.
const std::pair<const char*, const char*> SECTION_ARRAYS[] = {{"cmd_content", parcel::CMD_CONTENT},
                                                              {"weight_content", parcel::WEIGHT_CONTENT},
                                                              {"ops_content", parcel::MCU_CONTENT}};
const std::pair<const char*, const char*> AREA_ARRAYS[] = {{"data_content", parcel::DATA_CONTENT_LEN},
                                                           {"tmp_content", parcel::TMP_CONTENT_LEN}};

std::string header_c(py::handle info, py::handle input_ops, py::handle output_ops, const std::string& prefix) {
    std::vector<CArray> arrays;
    for (const auto& [array, key] : SECTION_ARRAYS) {
        const std::string len_key = std::string(key) + "_len";
        arrays.push_back({prefix + array, int_of(head_item(info, len_key.c_str()), len_key.c_str()), true});
    }
    for (const auto& [array, key] : AREA_ARRAYS) arrays.push_back({prefix + array, int_of(head_item(info, key), key), false});
    return c_header(prefix, members_of(input_ops, "FP32_IN_OPS"), members_of(output_ops, "FP16_OUT_OPS"), arrays);
}

// The header's path beside the image at `image_path`: its ".c" made ".h", else ".h" added.
py::object header_path(py::handle image_path) {
    py::object path = import("os").attr("fspath")(image_path);
    std::string text = py::str(path).cast<std::string>();
    if (text.size() > 2 && text.compare(text.size() - 2, 2, ".c") == 0) text.resize(text.size() - 2);
    return py::str(text + ".h");
}

std::string xxd_i(py::handle array_name, py::handle binary_data, py::handle binary_data_len, bool has_const) {
    const std::string name = py::str(array_name).cast<std::string>();
    const int64_t len = int_of(binary_data_len, "array length");
    py::object text = module_name("xxd")(binary_data);
    return c_byte_array(name, len, py::str(text).cast<std::string>(), has_const);
}

}  // namespace

void bind_c_source_packer(py::module_& m, py::handle pack_base) {
    py::object cls = make_class(m, "PackCCode", pack_base, py::dict(), py::str("Writes the model image as C source."));
    def_method(cls, "__init__", [pack_base](py::object self) { pack_base.attr("__init__")(self); });
    def_method(cls, "_pack_c", [](py::object, py::object content, py::object info, py::object input_ops,
                                  py::object output_ops, py::object prefix) {
        return py::str(content).cast<std::string>() + pack_c(info, input_ops, output_ops, prefix_of(prefix));
    }, py::arg("content"), py::arg("info"), py::arg("input_ops"), py::arg("output_ops"), py::arg("prefix"));
    def_method(cls, "_xxd_i", [](py::object, py::object array_name, py::object binary_data, py::object binary_data_len,
                                 bool has_const) { return xxd_i(array_name, binary_data, binary_data_len, has_const); },
               py::arg("array_name"), py::arg("binary_data"), py::arg("binary_data_len"), py::arg("has_const") = true);
    def_method(cls, "package", [](py::object self, py::object parcel, py::object path) {
        const std::string prefix = prefix_of(config_value("C_CODE_PREFIX"));
        py::object info = parcel.attr("head");
        std::string text = self.attr("_pack_c")("", info, parcel.attr("input_ops"), parcel.attr("output_ops"), prefix)
                               .cast<std::string>();
        for (const auto& [array, key] : SECTION_ARRAYS) {
            const std::string len_key = std::string(key) + "_len";
            text += self.attr("_xxd_i")(prefix + array, head_item(info, key), head_item(info, len_key.c_str()))
                        .cast<std::string>();
        }
        for (const auto& [array, key] : AREA_ARRAYS) text += c_uninitialised_array(prefix, array, int_of(head_item(info, key), key));
        const std::string header =
            header_c(info, parcel.attr("input_ops"), parcel.attr("output_ops"), prefix);
        // Text constants are escaped and names are identifiers, so the text is ASCII; it is
        // complete before the file is opened.
        py::bytes encoded = py::str(text).attr("encode")("latin-1");
        py::object image_path = output_path(path);
        write_file(image_path, encoded.cast<std::string>());
        self.attr("write_header")(py::bytes(header), image_path);
        self.attr("dump_content")(info);
        self.attr("print_parcel_len")(info);
        report_output_sizes(parcel.attr("output_ops"));
    }, py::arg("parcel"), py::arg("path") = py::none());
    def_method(cls, "write_header", [](py::object, py::object text, py::object image_path) {
        write_file(header_path(image_path), std::vector<py::object>{text});
    }, py::arg("text"), py::arg("image_path"), "Writes the header of the image at image_path beside it (model.h).");
}

void bind_packing_checks(py::module_& m) {
    // The settings a packer reads, checked as it checks them, so that a command line refuses
    // them before the compile rather than after it.
    m.def("check_c_prefix", [](py::object prefix) { prefix_of(prefix); }, py::arg("prefix"),
          "Refuses a C_CODE_PREFIX that the C source form does not take.");
    m.def("check_source_date_epoch", [] { source_date_time(std::getenv("SOURCE_DATE_EPOCH")); },
          "Refuses a SOURCE_DATE_EPOCH that gives no packing time.");
}

}  // namespace npu::pack
