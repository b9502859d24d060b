#include "bind_request_completion.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

#include "weight_order.hpp"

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

// A dict with the entries of `attrs` (any mapping), then those of `more`.
py::dict copy_with(py::handle attrs, const py::dict& more) {
    py::dict out;
    PyObject* items = PyMapping_Items(attrs.ptr());
    if (!items) throw py::error_already_set();
    for (auto entry : py::reinterpret_steal<py::list>(items)) {
        py::tuple kv = py::reinterpret_borrow<py::tuple>(entry);
        out[kv[0]] = kv[1];
    }
    for (auto entry : more) out[entry.first] = entry.second;
    return out;
}

// The format and scale keys `kind` completes for this request.
struct CompletionKeys {
    const std::vector<std::string_view>* formats;
    const std::vector<std::string_view>* scales;
};
CompletionKeys completion_keys(const CommandDescriptor& kind, py::handle attrs) {
    // The parametric ReLU reads a second input: the two-input keys.
    if (kind.request_key == "Active" && get_or_none(attrs, "calc_type").equal(py::str("PRelu")))
        return {&TWO_IN_FORMAT_KEYS, &TWO_IN_SCALE_KEYS};
    return {&kind.format_keys, &kind.scale_keys};
}

// Fills `filled` with the default format of `kind` for each format key that is missing,
// None or a layout tag.
void complete_formats(const CommandDescriptor& kind, const CompletionKeys& keys, py::handle attrs, py::dict& filled) {
    const char* default_format = kind.family == Family::MacArray ? "int16" : "fp16";
    for (std::string_view key : *keys.formats) {
        const std::string k(key);
        py::object value = get_or_none(attrs, k.c_str());
        if (value.is_none() || is_layout_tag(value)) filled[k.c_str()] = default_format;
    }
}

// `values` (a buffer or a sequence of numbers) in the generator's order, as an array of
// the generator's shape: float32 stays float32, anything else becomes float64.
template <class T>
py::array_t<T> reordered(WeightOrder order, std::vector<int64_t>& shape, const T* values, py::ssize_t count) {
    const std::vector<T> moved = to_generator_order(order, shape, values, static_cast<int64_t>(count));
    py::array_t<T> out(shape);
    std::copy(moved.begin(), moved.end(), out.mutable_data());
    return out;
}

py::object reordered_values(WeightOrder order, std::vector<int64_t>& shape, py::handle values) {
    if (py::array_t<float, py::array::c_style>::check_(values)) {
        auto f = py::reinterpret_borrow<py::array_t<float, py::array::c_style>>(values);
        return reordered(order, shape, f.data(), f.size());
    }
    auto d = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(values);
    if (!d) throw py::error_already_set();
    return reordered(order, shape, d.data(), d.size());
}

}  // namespace

// Weight layout tags that some families put where an element format belongs.
bool is_layout_tag(py::handle value) {
    WeightOrder order{};
    return PyUnicode_Check(value.ptr()) && weight_order(value.cast<std::string>(), order);
}

py::object in_generator_order(py::object attrs) {
    py::object tag = get_or_none(attrs, "weight_format");
    WeightOrder order{};
    if (!PyUnicode_Check(tag.ptr()) || !weight_order(tag.cast<std::string>(), order) || !needs_reorder(order))
        return attrs;
    py::dict moved;
    py::object shape_value = get_or_none(attrs, "weight_shape");
    if (shape_value.is_none()) return attrs;  // nothing to move: the command class asks for what it needs
    std::vector<int64_t> shape = to_int_vector(shape_value, "weight_shape");
    py::object values = get_or_none(attrs, "weight_value");
    if (values.is_none()) {
        shape = generator_shape(order, shape);
    } else {
        moved["weight_value"] = reordered_values(order, shape, values);
    }
    moved["weight_shape"] = to_list(shape);
    return copy_with(attrs, moved);
}

py::object complete_request(const CommandDescriptor& kind, py::object attrs) {
    if (kind.format_keys.empty() && kind.scale_keys.empty()) return attrs;
    const CompletionKeys keys = completion_keys(kind, attrs);
    py::dict filled;
    complete_formats(kind, keys, attrs, filled);
    for (std::string_view key : *keys.scales) {
        const std::string k(key);
        if (get_or_none(attrs, k.c_str()).is_none()) filled[k.c_str()] = 1.0;
    }
    // A MAC-array command with a bias also reads the bias scale.
    if (kind.family == Family::MacArray && !get_or_none(attrs, "bias_value").is_none() &&
        get_or_none(attrs, "bias_scale").is_none())
        filled["bias_scale"] = 1.0;
    if (filled.empty()) return attrs;
    return copy_with(attrs, filled);
}

py::object complete_weight_request(const CommandDescriptor& kind, py::object attrs) {
    const CompletionKeys keys = completion_keys(kind, attrs);
    py::dict filled;
    complete_formats(kind, keys, attrs, filled);
    // A missing scale stays None: the codes are then fp16 patterns.
    for (const char* key : {"weight_scale", "bias_scale"})
        if (PySequence_Contains(attrs.ptr(), py::str(key).ptr()) == 0) filled[key] = py::none();
    if (PyErr_Occurred()) throw py::error_already_set();
    // The bias travels in the weight's element format unless the request names its own.
    py::object bias_format = get_or_none(attrs, "bias_format");
    if (bias_format.is_none() || is_layout_tag(bias_format)) {
        py::object weight_format = filled.contains("weight_format") ? py::object(filled["weight_format"])
                                                                     : get_or_none(attrs, "weight_format");
        filled["bias_format"] = weight_format;
    }
    if (filled.empty()) return attrs;
    return copy_with(attrs, filled);
}

}  // namespace npu::instr
