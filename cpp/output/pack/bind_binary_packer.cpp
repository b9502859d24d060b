// PackBinary: the "NPUB" model image.
#include "bind_host.hpp"
#include "image_layout.hpp"
#include "bind_packers.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "common/data_formats.hpp"
#include "common/parcel_keys.hpp"
#include "common/shape_math.hpp"

namespace npu::pack {
namespace {

// Fills the packing record from the head and the operator lists.
void pack_raw_info(py::handle root, py::handle info, py::handle input_ops, py::handle output_ops) {
    const OutputSizes outputs = output_sizes(output_ops);
    const int64_t state_outputs = outputs.state_outputs;
    int64_t input_size = 0;
    // The last inputs, one per state output, are the state inputs and are not counted.
    py::list inputs;
    for (py::handle op : input_ops) inputs.append(op);
    const int64_t counted = std::max<int64_t>(0, static_cast<int64_t>(inputs.size()) - state_outputs);
    for (int64_t i = 0; i < counted; ++i) {
        py::handle op = inputs[static_cast<size_t>(i)];
        const PackedTensor tensor = packed_tensor(op);
        input_size = checked_add(input_size, checked_mul(count_at_least_one(tensor.dims), format_size(tensor.format)));
    }

    const std::string model_info = latin1_text_of(head_item(info, parcel::MODEL_INFO)) + std::string(1, '\0');
    auto text = [](const std::string& latin1) {
        PyObject* decoded = PyUnicode_DecodeLatin1(latin1.data(), static_cast<Py_ssize_t>(latin1.size()), nullptr);
        if (!decoded) throw py::error_already_set();
        return py::reinterpret_steal<py::str>(decoded);
    };
    auto set = [&](const char* key, py::object value) { root[py::str(key)] = value; };
    set("model_info", text(model_info));
    set("model_info_size", py::int_(static_cast<int64_t>(model_info.size())));
    set("model_info", text(padded_to_8(model_info)));
    // The sections stay the parcel's own byte strings, never copied (the weights are most of
    // a model); the record keeps each one's padded size, and the file gets the zero bytes
    // that pad it right after it.
    const std::pair<const char*, const char*> sections[] = {
        {parcel::CMD_CONTENT, "cmd_size"}, {parcel::WEIGHT_CONTENT, "weight_size"}, {parcel::MCU_CONTENT, "ops_size"}};
    for (const auto& [key, size_key] : sections) {
        py::object content = head_item(info, key);
        set(key, content);
        set(size_key, py::int_(padded_size(byte_length(content, key))));
    }
    set("tmp_size", head_item(info, parcel::TMP_CONTENT_LEN));
    set("data_size", head_item(info, parcel::DATA_CONTENT_LEN));
    set("input_size", py::int_(input_size));
    set("output_size", py::int_(outputs.output_size));
    set("states_size", py::int_(outputs.states_size));
}

// The header's values from the record; the contents stay in the record.
RawImage header_fields_of(py::handle root) {
    RawImage raw;
    raw.model_info_size = int_item(root, "model_info_size");
    raw.tmp_size = int_item(root, "tmp_size");
    raw.data_size = int_item(root, "data_size");
    raw.input_size = int_item(root, "input_size");
    raw.output_size = int_item(root, "output_size");
    raw.states_size = int_item(root, "states_size");
    return raw;
}

// The image as the pieces of the file, in order: header, model information, then the MCU,
// command and weight sections, each the record's own byte string as it stands followed by
// its zero padding. The header is checked before any file is opened.
std::vector<py::object> image_parts(py::handle root) {
    py::object model_info = py::str(item(root, "model_info")).attr("encode")("latin-1");
    std::vector<py::object> parts{model_info};
    const std::pair<const char*, const char*> sections[] = {
        {"mcu_content", "ops_size"}, {"cmd_content", "cmd_size"}, {"weight_content", "weight_size"}};
    int64_t sizes[3];
    for (size_t k = 0; k < 3; ++k) {
        py::object content = item(root, sections[k].first);
        const int64_t length = byte_length(content, sections[k].first);
        sizes[k] = to_int(item(root, sections[k].second), sections[k].second);
        if (sizes[k] != padded_size(length))
            fail("[BUG] " + std::string(sections[k].second) + " " + std::to_string(sizes[k]) + " is not the padded size of " +
                 std::to_string(length) + " bytes");
        parts.push_back(content);
        if (sizes[k] > length) parts.push_back(py::bytes(std::string(static_cast<size_t>(sizes[k] - length), '\0')));
    }
    const ImageHeader h = image_header(header_fields_of(root), SectionSizes{byte_length(model_info, "model_info"), sizes[0],
                                                                            sizes[1], sizes[2]});
    parts.insert(parts.begin(), py::bytes(header_bytes(h)));
    return parts;
}

}  // namespace

void bind_binary_packer(py::module_& m, py::handle pack_base) {
    py::object cls = make_class(m, "PackBinary", pack_base, py::dict(), py::str("Writes the \"NPUB\" binary model image."));
    def_method(cls, "__init__", [pack_base](py::object self) { pack_base.attr("__init__")(self); });
    def_method(cls, "package", [](py::object self, py::object parcel, py::object path) {
        py::dict root;
        self.attr("_pack_raw_info")(root, parcel.attr("head"), parcel.attr("input_ops"), parcel.attr("output_ops"));
        write_file(output_path(path), image_parts(root));
        self.attr("print_parcel_len")(parcel.attr("head"));
        report_output_sizes(parcel.attr("output_ops"));
    }, py::arg("parcel"), py::arg("path") = py::none());
    def_method(cls, "_pack_raw_info", [](py::object, py::object root, py::object info, py::object input_ops,
                                         py::object output_ops) { pack_raw_info(root, info, input_ops, output_ops); },
               py::arg("root"), py::arg("info"), py::arg("input_ops"), py::arg("output_ops"));
}

}  // namespace npu::pack
