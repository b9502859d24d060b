// What the compute families (convolution, matrix multiply, pooling, reduction, batch
// norm) share: addresses of requests, one call of the command generator, shapes as text.
#pragma once

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "tensorflow/graphdef_layers/family_support.hpp"

namespace npu::ops {

// The relative address of `offset` in the space of the role `io_type`.
inline py::object role_addr(const std::string& io_type, int64_t offset) {
    return module_name("get_relative_addr")(module_name("get_addr_type")(io_type), offset);
}
// The relative address of `offset` in the named space ("DATA", "CMD", ...).
inline py::object space_addr(const char* space, int64_t offset) {
    return module_name("get_relative_addr")(space, offset);
}

// A command request to the generator: (command kinds, words).
struct Commands {
    py::list kinds, words;
    void append(const Commands& more) {
        for (py::handle k : more.kinds) kinds.append(k);
        for (py::handle w : more.words) words.append(w);
    }
    size_t word_count() const { return words.size(); }
};

inline Commands gen_op_cmd(const char* kind, py::handle request) {
    py::object result = module_name("instr_gen").attr("gen_op_cmd")(kind, request);
    py::tuple pair = py::reinterpret_borrow<py::tuple>(py::tuple(result));
    if (pair.size() != 2) fail("[BUG] gen_op_cmd must return (command kinds, words)");
    return {py::list(pair[0]), py::list(pair[1])};
}

// Stores a command pair on the operator as cmd_type and cmd.
inline void store_commands(Operator& op, const Commands& c) {
    op.cmd_type = c.kinds;
    op.cmd = c.words;
}

// "[1, 2, 2, 1]": a list of integers as the host prints it.
inline std::string ints_text(const Shape& v) {
    std::string s = "[";
    for (size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + std::to_string(v[i]);
    return s + "]";
}

// The shape of input `index`; a missing shape is an internal error (shape inference ran).
inline const Shape& shape_of(Operator& op, size_t index) {
    const auto& s = op.input(index).shape();
    if (!s) fail("[BUG] " + op.name_ + " input " + std::to_string(index) + " has no shape");
    return *s;
}

// A setting of Config, read at call time.
inline py::object setting(const char* name) { return module_name("Config").attr(name); }

// ---- constant weights: settings by weight name, the layout of the command generator ----

// table.get(key, fallback) of a settings table; None is an empty table.
inline py::object entry_or(py::object table, const std::string& key, py::object fallback) {
    if (table.is_none()) return fallback;
    return table.attr("get")(key, fallback);
}
inline bool listed(py::object names, const std::string& name) {
    if (names.is_none()) return false;
    const int found = PySequence_Contains(names.ptr(), py::str(name).ptr());
    if (found < 0) throw py::error_already_set();
    return found == 1;
}

// Marks the weight (input 1) and, with a bias, the bias (input 2) as laid out.
inline void mark_weights_processed(Operator& op, bool has_biasadd) {
    op.input(1).weights_processed_ = true;
    if (has_biasadd) op.input(2).weights_processed_ = true;
}

// A weight's values as a flat float32 array for the layout. A float32 buffer (a graph's
// weights as decoded) is read where it lies, through the buffer protocol, unless the
// caller changes the array (`writable`: pruning), which then gets a copy; any other
// value is narrowed into a new array (graph weights are float32: exact for them).
inline py::array_t<float> weight_array(Operator& weight, bool writable) {
    py::object v = weight.value();
    if (!writable && buffer_of<float>(v)) return py::array_t<float>(module_name("np").attr("asarray")(v));
    if (const auto* buffer = buffer_of<float>(v)) {
        py::array_t<float> out(static_cast<py::ssize_t>(buffer->size()));
        std::copy(buffer->begin(), buffer->end(), out.mutable_data());
        return out;
    }
    if (const auto* buffer = buffer_of<double>(v)) {
        py::array_t<float> out(static_cast<py::ssize_t>(buffer->size()));
        std::copy(buffer->begin(), buffer->end(), out.mutable_data());  // narrowed
        return out;
    }
    py::array a = module_name("np").attr("array")(v, "float32").attr("ravel")();
    return py::array_t<float>(a);
}

// Has the command generator lay a weight (and the bias the request carries) out for the
// command `kind`, as fp16 values (no scale) for 16-bit commands. The laid-out values
// become the weight's value (a float32 array) and their fp16 codes its hardware form
// (a 16-bit buffer adopting the generator's array); returns the values.
inline py::array lay_out(const std::string& kind, Operator& weight, const py::array_t<float>& values_in,
                         const py::dict& attrs) {
    py::dict request;
    for (auto kv : attrs) request[kv.first] = kv.second;
    request["weight_value"] = values_in;
    request["weight_format"] = "int16";
    request["bias_format"] = "int16";
    request["weight_scale"] = py::none();
    request["bias_scale"] = py::none();
    request["data_format"] = "int16";
    request["out_format"] = "int16";
    py::tuple pair(module_name("instr_gen").attr("layout_weights")(kind, request));
    py::array values = pair[0];
    py::object codes;
    if (py::array_t<uint16_t, 0>::check_(pair[1]) &&
        (py::reinterpret_borrow<py::array>(pair[1]).flags() & py::array::c_style)) {
        auto c = py::reinterpret_borrow<py::array_t<uint16_t, 0>>(pair[1]);
        codes = py::cast(Word16Values(c, c.data(), static_cast<size_t>(c.size())));
    } else {
        py::array_t<int64_t> wide = py::array_t<int64_t>(pair[1]);
        codes = word_values(std::vector<int32_t>(wide.data(), wide.data() + wide.size()));
    }
    Operator& owner = weight.value_owner();
    owner.value_ = values;
    owner.hard_value_ = codes;
    owner.size_ = checked_mul(static_cast<int64_t>(values.size()), F16_BYTES);
    return values;
}

// Compresses laid-out weights: the weight keeps a CompressInfo and mask + values as its
// hardware form; prints the weight's name and shape under PRINT_WEIGHTS.
inline void compress_weight(Operator& weight, const py::array& values, const py::object& min_max) {
    py::tuple packed = py::tuple(module_name("instr_gen").attr("compress")(values, min_max));
    if (packed.size() != 4) fail("[BUG] compress must return scale, bias, mask values and compressed values");
    py::list mask(packed[2]), compressed(packed[3]);
    weight.weights_compress_info_ = module_name("CompressInfo")(
        checked_mul(static_cast<int64_t>(mask.size()), F16_BYTES),
        checked_mul(static_cast<int64_t>(compressed.size()), F16_BYTES), packed[0], packed[1]);
    weight.set_hard_value(mask + compressed);
    if (py::bool_(setting("PRINT_WEIGHTS"))) print_line(weight.name_ + ": " + ints_text(*weight.shape()));
}

// A weight's float32 values for the layout, pruned by its PRUNE_OPS_RATIO entry (on a
// copy: the constant's own buffer never changes) and drawn under SAVE_HIST.
inline py::array_t<float> pruned_weights(Operator& weight, const py::object& min_max) {
    const py::object ratio = entry_or(setting("PRUNE_OPS_RATIO"), weight.name_, py::int_(0));
    // A ratio of 0 prunes nothing: the values are read where they lie.
    const bool prunes = !(PyLong_CheckExact(ratio.ptr()) || PyFloat_CheckExact(ratio.ptr())) || to_double(ratio, "ratio") != 0.0;
    py::array_t<float> values = weight_array(weight, prunes);
    if (prunes) module_name("instr_gen").attr("prune")(values, ratio);
    if (py::bool_(setting("SAVE_HIST")))
        module_name("save_histgram")(values, weight.name_, min_max, setting("SAVE_HIST_DIR"));
    return values;
}

}  // namespace npu::ops
