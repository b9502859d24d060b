#include "bind_request_completion.hpp"

#include <string_view>
#include <vector>

namespace npu::instr {
namespace {

// attrs[key], or None when the key is missing.
py::object get_or_none(py::handle attrs, const char* key) {
    py::str k(key);
    if (!PySequence_Contains(attrs.ptr(), k.ptr())) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::none();
    }
    return item(attrs, key);
}

}  // namespace

// Weight layout tags that some families put where an element format belongs.
bool is_layout_tag(py::handle value) {
    if (!PyUnicode_Check(value.ptr())) return false;
    const std::string tag = value.cast<std::string>();
    for (const char* t : {"HWIO", "HWCM", "IO", "OI", "OIHW", "CMHW"})
        if (tag == t) return true;
    return false;
}

py::object complete_request(const CommandDescriptor& kind, py::object attrs) {
    if (kind.format_keys.empty() && kind.scale_keys.empty()) return attrs;
    const std::vector<std::string_view>* formats = &kind.format_keys;
    const std::vector<std::string_view>* scales = &kind.scale_keys;
    // The parametric ReLU reads a second input: the two-input keys.
    if (kind.request_key == "Active" && get_or_none(attrs, "calc_type").equal(py::str("PRelu"))) {
        formats = &TWO_IN_FORMAT_KEYS;
        scales = &TWO_IN_SCALE_KEYS;
    }
    const char* default_format = kind.family == Family::MacArray ? "int16" : "fp16";

    py::dict filled;
    for (std::string_view key : *formats) {
        const std::string k(key);
        py::object value = get_or_none(attrs, k.c_str());
        if (value.is_none() || is_layout_tag(value)) filled[k.c_str()] = default_format;
    }
    for (std::string_view key : *scales) {
        const std::string k(key);
        if (get_or_none(attrs, k.c_str()).is_none()) filled[k.c_str()] = 1.0;
    }
    // A MAC-array command with a bias also reads the bias scale.
    if (kind.family == Family::MacArray && !get_or_none(attrs, "bias_value").is_none() &&
        get_or_none(attrs, "bias_scale").is_none())
        filled["bias_scale"] = 1.0;
    if (filled.empty()) return attrs;

    py::dict completed;
    for (auto entry : py::reinterpret_borrow<py::iterable>(attrs.attr("items")())) {
        py::tuple kv = py::reinterpret_borrow<py::tuple>(entry);
        completed[kv[0]] = kv[1];
    }
    for (auto entry : filled) completed[entry.first] = entry.second;
    return std::move(completed);
}

}  // namespace npu::instr
