// What the compute families (convolution, matrix multiply, pooling, reduction, batch
// norm) share: addresses of requests, one call of the command generator, shapes as text.
#pragma once

#include <algorithm>
#include <tuple>
#include <string>
#include <utility>
#include <vector>

#include "commands/instr_gen/weight_layout.hpp"
#include "lowering/compile_context.hpp"
#include "lowering/lowering.hpp"
#include "lowering/weight_request.hpp"
#include "lowering/weights.hpp"
#include "tensorflow/graphdef_layers/family_support.hpp"

namespace npu::ops {

// The relative address of `offset` in the space of the role `io_type`.
inline int64_t role_addr(const std::string& io_type, int64_t offset) { return lower::role_address(io_type, offset); }
// The relative address of `offset` in the named space ("DATA", "CMD", ...).
inline int64_t space_addr(const char* space, int64_t offset) { return lower::space_address(space, offset); }

// The settings the lowering runs with for a hook of `op`: those of its compile (the
// command generator's copy of the MAC-array and transpose geometry, the compression and
// channel-unit switches).
inline lower::Settings lowering_settings(const ir::Operator& op) { return lower::hook_settings(op); }

// A run's commands as the host lists them: (kind names, words).
inline std::pair<py::list, py::list> run_lists(const lower::CommandRun& run) {
    const auto& kinds = run.stream().kinds();
    py::list names(kinds.size());
    for (size_t i = 0; i < kinds.size(); ++i) names[i] = py::str(std::string(kinds[i]->name));
    return {names, to_list(run.stream().words())};
}

using lower::store_run;

// The shape of input `index`; a missing shape is an internal error (shape inference ran).
inline const Shape& shape_of(Operator& op, size_t index) { return input_shape(op, index); }

// ---- constant weights: their settings, the layout of the command generator ----

// What laying one weight out reads, from the compile's weight settings: the switches as
// plain values and the weight's entries of the per-weight tables.
struct WeightSettings {
    bool compress = false;
    int64_t mac_unit = 0;        // MAC_UNIT, read when compressing
    int64_t compress_limit = 0;  // COMPRESS_MAX_WEIGHT_NUMS, read when compressing
    bool print_weights = false;  // PRINT_WEIGHTS, read when compressing
    lower::WeightPolicy policy;  // PRUNE_OPS_RATIO[weight], WEIGHT_MIN_MAX[weight]
    bool prunes = false;         // the share may zero values: pruning runs, on a copy
    bool save_hist = false;      // SAVE_HIST
    const lower::CompileContext* context = nullptr;  // the compile's, which the layout runs with
    lower::Settings lowering;    // the lowering's settings the layout runs with

    static WeightSettings read(const lower::CompileContext& context, const std::string& weight_name, bool compress) {
        const lower::WeightSettings& w = context.weights;
        WeightSettings s;
        s.context = &context;
        s.lowering = context.lowering.get();
        s.compress = compress;
        if (compress) {
            s.mac_unit = w.mac_unit.get();
            s.compress_limit = w.compress_limit.get();
            s.print_weights = w.print_weights.get();
        }
        s.policy = w.policy_of(weight_name);
        s.prunes = s.policy.prunes;
        s.save_hist = w.save_hist.get();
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

// The lowering's request of a layout for the command `kind`, from the operator's record
// of it: the weight shape, its layout tag ("weight_format") and the bias it carries.
inline lower::WeightRequest weight_request(const std::string& kind, const py::dict& attrs, lower::StreamForm form,
                                           bool compress = false) {
    lower::WeightRequest r;
    r.kind = weight_kind_of(kind);
    r.shape = to_int_vector(attrs["weight_shape"], "weight_shape");
    r.bias = request_bias(attrs);
    lower::WeightOrder order;
    if (request_order(attrs, order)) r.order = order;
    r.form = form;
    r.compress = compress;
    return r;
}

// The layout of weight values (and the bias the request carries) for the command
// `kind`, as fp16 values (no scale) for 16-bit commands, by the lowering: the laid-out
// values (a float32 array owning the stream; None for the codes alone) and their fp16
// codes (a 16-bit buffer). The request's weight shape is in the order its layout tag
// names ("weight_format"); weights already in the generator's order are read where they lie.
inline std::pair<py::object, py::object> layout_of(const std::string& kind, const py::array_t<float>& values_in,
                                                   const py::dict& attrs, const lower::Settings& settings,
                                                   lower::StreamForm form = lower::StreamForm::ValuesAndCodes) {
    const lower::WeightRequest request = weight_request(kind, attrs, form);
    const auto source = py::array_t<float, py::array::c_style | py::array::forcecast>::ensure(values_in);
    if (!source) throw py::error_already_set();
    lower::WeightStream stream =
        lower::lay_out_request(request, source.data(), static_cast<int64_t>(source.size()), settings);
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
                          const py::dict& attrs, const lower::Settings& settings, bool values_read = false) {
    const bool codes_only = lays_out_codes_only(weight, values_read);
    auto [values, codes] = layout_of(kind, values_in, attrs, settings,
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
    return lower::stream_key(kind, to_int_vector(attrs["weight_shape"], "weight_shape"), bias);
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
                         const lower::CompileContext& context) {
    if (weight.unlaid_value_.is_none())
        fail("[BUG] " + weight.name_ + " holds no values for a second layout of its weights");
    attrs["compress_enable"] = false;
    const WeightSettings settings = WeightSettings::read(context, weight.name_, false);
    py::array_t<float> values =
        py::array_t<float>(module_name("np").attr("array")(weight.unlaid_value_, "float32").attr("ravel")());
    if (settings.prunes) lower::prune(values.mutable_data(), static_cast<size_t>(values.size()), settings.policy.prune_share);
    auto [laid, codes] = layout_of(kind, values, attrs, context.lowering.get());
    reader.ro_value = laid;
    reader.ro_hard_value = codes;
    reader.ro_size = checked_mul(bulk_count(laid), F16_BYTES);
}

// Whether `reader` reads a weight stream of its own (see lay_out_copy).
inline bool has_own_stream(const Operator& reader) { return !reader.ro_value.is_none(); }

// A weight's compressed stream taken: the weight keeps its record and mask + values as
// its hardware form (one 16-bit buffer); prints the weight's name and shape under PRINT_WEIGHTS.
inline void compress_weight(Operator& weight, lower::CompressedWeights packed, const WeightSettings& settings) {
    const int64_t total = static_cast<int64_t>(packed.words.size());
    const int64_t mask_count = static_cast<int64_t>(packed.mask_count);
    weight.weights_compression_ = ir::CompressionRecord{checked_mul(mask_count, F16_BYTES),
                                                        checked_mul(total - mask_count, F16_BYTES), packed.scale,
                                                        packed.bias};
    weight.set_hard_value(word16_values(std::move(packed.words)));
    if (settings.print_weights) print_line(weight.name_ + ": " + ints_text(shape_of(weight)));
}

// The source of a weight's value left in the model file and not read yet (a deferred
// Float32Values), or null.
inline const contents::ContentSource* unread_source(const py::object& value) {
    const Float32Values* values = buffer_of<float>(value);
    const contents::DeferredBytes* deferred = values ? values->deferred() : nullptr;
    return deferred && !deferred->read_yet() ? &deferred->source() : nullptr;
}

// A weight laid out by its first reader, by the lowering (lower::lay_out_weight): pruned
// and drawn as its settings say, compressed when they choose it (the compressed stream is
// returned, for compress_weight), its laid-out values its value (None for the codes alone:
// lay_out). A weight whose codes alone are made, that nothing prunes or draws and whose
// value was left in the model file, is read front to back as the layout goes, a piece at a
// time, never whole in memory (a tagged order the generator reads as it stands only).
struct LaidOut {
    py::object values = py::none();
    std::optional<lower::CompressedWeights> compressed;
};
inline LaidOut lay_out_weight(const std::string& kind, Operator& weight, const WeightSettings& settings,
                              const py::dict& attrs) {
    const bool values_read = settings.compress;
    const bool codes_only = lays_out_codes_only(weight, values_read);
    const lower::WeightRequest request = weight_request(
        kind, attrs, codes_only ? lower::StreamForm::CodesOnly : lower::StreamForm::ValuesAndCodes, settings.compress);
    const contents::ContentSource* left =
        codes_only && lower::lays_out_from_source(request, weight.name_, *settings.context) ? unread_source(weight.value())
                                                                                            : nullptr;
    if (left) {
        lower::WeightStream stream = lower::lay_out_source(request, *left, settings.lowering);
        take_layout(weight, py::none(), word16_values(std::move(stream.codes)), true);
        return {};
    }
    const py::array_t<float> values = weight_array(weight, false);
    lower::LaidWeight laid = lower::lay_out_weight(request, weight.name_, values.data(),
                                                   static_cast<int64_t>(values.size()), *settings.context);
    LaidOut out;
    if (!codes_only) out.values = owned_array(std::move(laid.stream.values));
    take_layout(weight.value_owner(), out.values, word16_values(std::move(laid.stream.codes)), codes_only);
    out.compressed = std::move(laid.compressed);
    return out;
}

}  // namespace npu::ops
