// What the compute families (convolution, matrix multiply, pooling, reduction, batch
// norm) share: addresses of requests, one call of the command generator, shapes as text.
#pragma once

#include <algorithm>
#include <tuple>
#include <string>
#include <utility>
#include <vector>

#include "commands/instr_gen/weight_layout.hpp"
#include "lowering/lowering.hpp"
#include "lowering/weights.hpp"
#include "tensorflow/graphdef_layers/family_support.hpp"

namespace npu::ops {

// The relative address of `offset` in the space of the role `io_type`.
inline int64_t role_addr(const std::string& io_type, int64_t offset) { return lower::role_address(io_type, offset); }
// The relative address of `offset` in the named space ("DATA", "CMD", ...).
inline int64_t space_addr(const char* space, int64_t offset) { return lower::space_address(space, offset); }

// The settings the lowering runs with: the command generator's copy of the MAC-array and
// transpose geometry (taken from Config when it was loaded) and the compression switch.
inline lower::Settings lowering_settings() {
    py::module_ g = import("npu_compiler.d180.instr_gen");
    auto constant = [&](const char* name) { return to_int(g.attr(name), name); };
    lower::Settings s;
    s.mac = {constant("ROW_UNIT"), constant("COL_UNIT_16BIT"), constant("COL_UNIT_8BIT")};
    s.transpose = {constant("TRANS_ROW_UNIT_16BIT"), constant("TRANS_ROW_UNIT_8BIT"), constant("TRANS_COL_UNIT")};
    s.mac_num = constant("MAC_NUM");
    s.data_compress = py::bool_(module_name("Config").attr("DATA_COMPRESS_ENABLE"));
    s.op_unit_channel = to_int(module_name("Config").attr("OP_FP16_UNIT_CHANNEL"), "Config.OP_FP16_UNIT_CHANNEL");
    s.int16_unit_channel = to_int(module_name("Config").attr("OP_INT16_UNIT_CHANNEL"), "Config.OP_INT16_UNIT_CHANNEL");
    return s;
}

// A run's commands as the host lists them: (kind names, words).
inline std::pair<py::list, py::list> run_lists(const lower::CommandRun& run) {
    const auto& kinds = run.stream().kinds();
    py::list names(kinds.size());
    for (size_t i = 0; i < kinds.size(); ++i) names[i] = py::str(std::string(kinds[i]->name));
    return {names, to_list(run.stream().words())};
}

// The lowered commands become the operator's, their traffic its count.
inline void store_run(Operator& op, const lower::CommandRun& run) {
    lower::store_commands(op, run);
    op.command_traffic_ = run.traffic();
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

// ---- constant weights: their settings, the layout of the command generator ----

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

// Hooks run one operator at a time, called by a compile driver or by a host, with no
// compile context; so a hook reads the settings it needs from Config once, at its entry,
// into the values below and passes them down. Nothing under a hook reads Config.
inline py::object config_object() { return module_name("Config"); }

// Whether a weight is compressed: the family's switch is on and neither
// EXCLUDE_COMPRESS_OPS nor the family's own exclusion list (if any) names the weight.
inline bool compression_chosen(const py::object& config, const char* family_switch, const char* family_exclusions,
                               const std::string& weight_name) {
    return py::bool_(config.attr(family_switch)) && !listed(config.attr("EXCLUDE_COMPRESS_OPS"), weight_name) &&
           !(family_exclusions && listed(config.attr(family_exclusions), weight_name));
}

// A pruning share is a percentage: above 100 (or infinite) it would zero the whole
// weight, below 0 or NaN it means nothing. A whole number too large for a double is
// judged without conversion; what is no number is left to the pruning, which refuses it.
inline void check_prune_share(const std::string& weight_name, const py::object& share) {
    PyObject* r = share.ptr();
    bool inside = true;
    if (PyLong_Check(r)) {
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(r, &overflow);
        inside = overflow == 0 && v >= 0 && v <= 100;
    } else if (PyNumber_Check(r)) {
        const double v = PyFloat_AsDouble(r);
        if (v == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            return;
        }
        inside = v >= 0.0 && v <= 100.0;
    }
    if (!inside)
        fail("[ERROR] PRUNE_OPS_RATIO gives weight '" + weight_name + "' the share " +
             py::str(share).cast<std::string>() + ", not a percentage from 0 to 100");
}

// What laying one weight out reads: the switches as plain values, and the weight's
// entries of the per-weight tables, handed unchanged to the host functions taking them.
struct WeightSettings {
    bool compress = false;
    int64_t mac_unit = 0;        // MAC_UNIT, read when compressing
    int64_t compress_limit = 0;  // COMPRESS_MAX_WEIGHT_NUMS, read when compressing
    bool print_weights = false;  // PRINT_WEIGHTS, read when compressing
    py::object min_max;          // WEIGHT_MIN_MAX[weight], [] when absent
    py::object prune_ratio;      // PRUNE_OPS_RATIO[weight], 0 when absent
    bool prunes = false;         // the ratio may zero values: pruning runs, on a copy
    bool save_hist = false;      // SAVE_HIST
    py::object save_hist_dir;    // SAVE_HIST_DIR, read under SAVE_HIST

    static WeightSettings read(const py::object& config, const std::string& weight_name, bool compress) {
        WeightSettings s;
        s.compress = compress;
        if (compress) {
            s.mac_unit = to_int(config.attr("MAC_UNIT"), "Config.MAC_UNIT");
            s.compress_limit = to_int(config.attr("COMPRESS_MAX_WEIGHT_NUMS"), "Config.COMPRESS_MAX_WEIGHT_NUMS");
            s.print_weights = py::bool_(config.attr("PRINT_WEIGHTS"));
        }
        s.min_max = entry_or(config.attr("WEIGHT_MIN_MAX"), weight_name, py::list());
        s.prune_ratio = entry_or(config.attr("PRUNE_OPS_RATIO"), weight_name, py::int_(0));
        // A plain number 0 prunes nothing; anything else goes to the pruning, which judges it.
        const PyObject* r = s.prune_ratio.ptr();
        check_prune_share(weight_name, s.prune_ratio);
        s.prunes = !(PyLong_CheckExact(r) || PyFloat_CheckExact(r)) || to_double(s.prune_ratio, "ratio") != 0.0;
        s.save_hist = py::bool_(config.attr("SAVE_HIST"));
        if (s.save_hist) s.save_hist_dir = config.attr("SAVE_HIST_DIR");
        return s;
    }
};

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

// `values` as a float32 array that owns them (no copy).
inline py::array owned_array(std::vector<float> values) {
    auto* held = new std::vector<float>(std::move(values));
    py::capsule owner(held, [](void* p) { delete static_cast<std::vector<float>*>(p); });
    return py::array_t<float>(static_cast<py::ssize_t>(held->size()), held->data(), owner);
}

// The lowering's weight kind of the command `kind`.
inline lower::WeightKind weight_kind_of(const std::string& kind) {
    if (kind == "DepthwiseConv2d") return lower::WeightKind::Depthwise;
    if (kind == "MatMul") return lower::WeightKind::MatMul;
    if (kind != "Conv2D") fail("[BUG] no weight layout for " + kind);
    return lower::WeightKind::Conv2d;
}

// The bias a layout request carries (none: empty).
inline std::vector<double> request_bias(const py::dict& attrs) {
    py::object bias_value = attrs.contains("bias_value") ? py::object(attrs["bias_value"]) : py::none();
    return bias_value.is_none() ? std::vector<double>{} : doubles_of(bias_value, "bias_value");
}

// The order the request's layout tag ("weight_format") names; false for none.
inline bool request_order(const py::dict& attrs, lower::WeightOrder& order) {
    return attrs.contains("weight_format") && py::isinstance<py::str>(attrs["weight_format"]) &&
           lower::weight_order(attrs["weight_format"].cast<std::string>(), order);
}

// The layout of weight values (and the bias the request carries) for the command
// `kind`, as fp16 values (no scale) for 16-bit commands, by the lowering: the laid-out
// values (a float32 array owning the stream; None for the codes alone) and their fp16
// codes (a 16-bit buffer). The request's weight shape is in the order its layout tag
// names ("weight_format"); weights already in the generator's order are read where they lie.
inline std::pair<py::object, py::object> layout_of(const std::string& kind, const py::array_t<float>& values_in,
                                                   const py::dict& attrs,
                                                   lower::StreamForm form = lower::StreamForm::ValuesAndCodes) {
    const lower::WeightKind weight_kind = weight_kind_of(kind);
    lower::Shape shape = to_int_vector(attrs["weight_shape"], "weight_shape");
    const std::vector<double> bias = request_bias(attrs);
    const auto source = py::array_t<float, py::array::c_style | py::array::forcecast>::ensure(values_in);
    if (!source) throw py::error_already_set();
    const float* values = source.data();
    const int64_t count = static_cast<int64_t>(source.size());
    std::vector<float> reordered;
    lower::WeightOrder order;
    if (request_order(attrs, order)) {
        if (lower::needs_reorder(order)) {
            reordered = lower::to_generator_order(order, shape, values, count);
            values = reordered.data();
        } else {
            instr::layout::check_source_count(count, shape);
        }
    }
    lower::WeightStream stream =
        lower::lay_out_weights(weight_kind, values, count, shape, bias, lowering_settings(), form);
    py::object laid = py::none();
    if (form == lower::StreamForm::ValuesAndCodes) laid = owned_array(std::move(stream.values));
    return {laid, word16_values(std::move(stream.codes))};
}

// Has the command generator lay a weight (and the bias the request carries) out for the
// command `kind`. The laid-out values become the weight's value and their fp16 codes its
// hardware form; returns the values. A weight whose laid-out values the compile lets go
// (codes_only_layout) and that `values_read` does not ask for gets its codes alone: its
// value is let go at once, its count kept for the commands, and None is returned.
// Whether a weight's layout makes its codes alone (see lay_out).
inline bool lays_out_codes_only(Operator& weight, bool values_read) {
    return weight.codes_only_layout && &weight.value_owner() == &weight && !values_read;
}

// A layout's result taken by the weight's value owner: the laid-out values (None for the
// codes alone, whose count it keeps) and the codes as its hardware form, sized by them.
inline void take_layout(Operator& owner, const py::object& values, const py::object& codes, bool codes_only) {
    const int64_t count = bulk_count(codes);
    owner.value_ = values;
    if (codes_only) owner.released_count_ = count;
    owner.set_own_hard_value(codes);
    owner.size_ = checked_mul(count, F16_BYTES);
}

inline py::object lay_out(const std::string& kind, Operator& weight, const py::array_t<float>& values_in,
                          const py::dict& attrs, bool values_read = false) {
    const bool codes_only = lays_out_codes_only(weight, values_read);
    auto [values, codes] = layout_of(kind, values_in, attrs,
                                     codes_only ? lower::StreamForm::CodesOnly : lower::StreamForm::ValuesAndCodes);
    take_layout(weight.value_owner(), values, codes, codes_only);
    return values;
}

// ---- weights several operators read ----
// The first reader of a weight constant lays its stream out, the bias of that reader
// inside; a reader that would lay it out alike (same kind, weight shape and bias)
// shares the stream, any other lays out a copy of its own into its read-only data.

// What a reader's stream holds: the command kind, the request's weight shape and the
// bias laid in (by operator id), or none.
inline std::string stream_key(const std::string& kind, const py::dict& attrs, const Operator* bias) {
    return kind + " " + str_of(attrs["weight_shape"]) + (bias ? " bias " + std::to_string(bias->uid) : " no bias");
}

// The bias values a request carries: the constant's own, or those it had before a
// layout took them into a stream and emptied it.
inline py::object bias_values(Operator& bias) {
    return bias.unlaid_value_.is_none() ? bias.value() : bias.unlaid_value_;
}

// Records, before the first layout replaces the weight's value, what its stream will
// hold, and keeps the values the weight and the bias had (the buffers they held, no
// copy), for a later reader whose stream differs.
inline void record_stream(Operator& weight, Operator* bias, std::string key) {
    weight.weights_stream_ = std::move(key);
    weight.unlaid_value_ = weight.value();
    if (bias && bias->unlaid_value_.is_none()) bias->unlaid_value_ = bias->value();
}

// Lays a copy of the weight's values out for `reader` alone (pruned as the shared
// stream was, never compressed), into the reader's read-only data.
inline void lay_out_copy(Operator& reader, const std::string& kind, Operator& weight, py::dict attrs,
                         const py::object& config) {
    if (weight.unlaid_value_.is_none())
        fail("[BUG] " + weight.name_ + " holds no values for a second layout of its weights");
    attrs["compress_enable"] = false;
    const WeightSettings settings = WeightSettings::read(config, weight.name_, false);
    py::array_t<float> values =
        py::array_t<float>(module_name("np").attr("array")(weight.unlaid_value_, "float32").attr("ravel")());
    if (settings.prunes) module_name("instr_gen").attr("prune")(values, settings.prune_ratio);
    auto [laid, codes] = layout_of(kind, values, attrs);
    reader.ro_value = laid;
    reader.ro_hard_value = codes;
    reader.ro_size = checked_mul(bulk_count(laid), F16_BYTES);
}

// Whether `reader` reads a weight stream of its own (see lay_out_copy).
inline bool has_own_stream(const Operator& reader) { return !reader.ro_value.is_none(); }

// Compresses laid-out weights: the weight keeps a CompressInfo and mask + values as its
// hardware form (one 16-bit buffer); prints the weight's name and shape under PRINT_WEIGHTS.
inline void compress_weight(Operator& weight, const py::object& values, const WeightSettings& settings) {
    py::tuple packed = py::tuple(module_name("instr_gen").attr("compress_words")(values, settings.min_max));
    if (packed.size() != 4) fail("[BUG] compress_words must return scale, bias, mask length and words");
    const auto words = py::array_t<uint16_t, py::array::c_style>::ensure(packed[3]);
    if (!words) fail("[BUG] compress_words must return its words as a uint16 array");
    const int64_t total = static_cast<int64_t>(words.size());
    const int64_t mask_count = to_int(packed[2], "mask length");
    if (mask_count < 0 || mask_count > total) fail("[BUG] compress_words gave a mask longer than its words");
    weight.weights_compress_info_ = module_name("CompressInfo")(
        checked_mul(mask_count, F16_BYTES), checked_mul(total - mask_count, F16_BYTES), packed[0], packed[1]);
    weight.set_hard_value(py::cast(Word16Values(host_keeper(words), words.data(), static_cast<size_t>(total))));
    if (settings.print_weights) print_line(weight.name_ + ": " + ints_text(shape_of(weight)));
}

// A weight's float32 values for the layout, pruned by its ratio (on a copy: the
// constant's own buffer never changes) and drawn under SAVE_HIST.
inline py::array_t<float> pruned_weights(Operator& weight, const WeightSettings& settings) {
    py::array_t<float> values = weight_array(weight, settings.prunes);
    if (settings.prunes) module_name("instr_gen").attr("prune")(values, settings.prune_ratio);
    if (settings.save_hist)
        module_name("save_histgram")(values, weight.name_, settings.min_max, settings.save_hist_dir);
    return values;
}

// The source of a weight's value left in the model file and not read yet (a deferred
// Float32Values), or null.
inline const contents::ContentSource* unread_source(const py::object& value) {
    const Float32Values* values = buffer_of<float>(value);
    const contents::DeferredBytes* deferred = values ? values->deferred() : nullptr;
    return deferred && !deferred->read_yet() ? &deferred->source() : nullptr;
}

// A weight laid out by its first reader: pruned and drawn as its settings say, its values
// returned when `values_read` (lay_out). A weight whose codes alone are made, that nothing
// prunes or draws and whose value was left in the model file, is read front to back as the
// layout goes, a piece at a time, never whole in memory (a tagged order the generator
// reads as it stands only); None is returned for it.
inline py::object lay_out_weight(const std::string& kind, Operator& weight, const WeightSettings& settings,
                                 const py::dict& attrs, bool values_read = false) {
    const contents::ContentSource* left = lays_out_codes_only(weight, values_read) && !settings.prunes &&
                                                  !settings.save_hist
                                              ? unread_source(weight.value())
                                              : nullptr;
    lower::WeightOrder order;
    const bool tagged = request_order(attrs, order);
    if (!left || (tagged && lower::needs_reorder(order)))
        return lay_out(kind, weight, pruned_weights(weight, settings), attrs, values_read);
    const lower::Shape shape = to_int_vector(attrs["weight_shape"], "weight_shape");
    if (tagged) instr::layout::check_source_count(static_cast<int64_t>(left->size() / sizeof(float)), shape);
    lower::WeightStream stream =
        lower::lay_out_weight_codes(weight_kind_of(kind), *left, shape, request_bias(attrs), lowering_settings());
    take_layout(weight, py::none(), word16_values(std::move(stream.codes)), true);
    return py::none();
}

}  // namespace npu::ops
