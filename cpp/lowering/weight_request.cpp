#include "weight_request.hpp"

#include <utility>

#include "commands/instr_gen/weight_layout.hpp"

namespace npu::lower {
namespace {

std::string ints_text(const Shape& v) {
    std::string s = "[";
    for (size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + std::to_string(v[i]);
    return s + "]";
}

}  // namespace

WeightStream lay_out_request(const WeightRequest& request, const float* values, int64_t count, const Settings& s) {
    Shape shape = request.shape;
    std::vector<float> reordered;
    if (request.order) {
        if (needs_reorder(*request.order)) {
            reordered = to_generator_order(*request.order, shape, values, count);
            values = reordered.data();
        } else {
            instr::layout::check_source_count(count, shape);
        }
    }
    return lay_out_weights(request.kind, values, count, shape, request.bias, s, request.form);
}

std::vector<float> pruned_copy(const float* values, size_t count, const WeightPolicy& policy) {
    if (!policy.prunes) return {};
    std::vector<float> copy(values, values + count);
    prune(copy.data(), copy.size(), policy.prune_share);
    return copy;
}

LaidWeight lay_out_weight(const WeightRequest& request, const std::string& name, const float* values, int64_t count,
                          const CompileContext& context) {
    const WeightSettings& w = context.weights;
    const WeightPolicy policy = w.policy_of(name);
    const std::vector<float> pruned = pruned_copy(values, static_cast<size_t>(count), policy);
    if (policy.prunes) values = pruned.data();
    if (w.save_hist.get() && w.draw) w.draw(name, values, static_cast<size_t>(count));
    LaidWeight out;
    out.stream = lay_out_request(request, values, count, context.lowering.get());
    if (request.compress) {
        if (request.form == StreamForm::CodesOnly)
            fail("[BUG] " + name + " is compressed from its laid-out values, which a layout of its codes alone lacks");
        out.compressed = compress(out.stream.values.data(), out.stream.values.size(), policy.range.get());
    }
    return out;
}

bool lays_out_from_source(const WeightRequest& request, const std::string& name, const CompileContext& context) {
    if (request.form != StreamForm::CodesOnly || request.compress) return false;
    if (request.order && needs_reorder(*request.order)) return false;
    return !context.weights.policy_of(name).prunes && !context.weights.save_hist.get();
}

WeightStream lay_out_source(const WeightRequest& request, const contents::ContentSource& source, const Settings& s) {
    if (request.order) instr::layout::check_source_count(static_cast<int64_t>(source.size() / sizeof(float)), request.shape);
    return lay_out_weight_codes(request.kind, source, request.shape, request.bias, s);
}

std::string stream_key(const std::string& kind, const Shape& shape, const ir::Operator* bias) {
    return kind + " " + ints_text(shape) + (bias ? " bias " + std::to_string(bias->uid) : " no bias");
}

namespace {

// Marks the weight and the bias laid in as laid out, and keeps what the stream holds and
// the values they had.
void mark_laid_out(const WeightLayout& l, WeightStore& store, std::string key) {
    l.weight->weights_processed_ = true;
    if (l.bias) l.bias->weights_processed_ = true;
    l.weight->weights_stream_ = std::move(key);
    store.keep_unlaid(*l.weight, l.bias);
}

// A reader's own copy of the values before the first layout: pruned as the stream was,
// laid out uncompressed, with its values.
void lay_out_copy(const WeightLayout& l, WeightStore& store, const CompileContext& context) {
    const WeightValues before = store.unlaid_values(*l.weight);
    std::vector<float> values(before.data, before.data + before.count);
    const WeightPolicy policy = context.weights.policy_of(l.weight->name_);
    if (policy.prunes) prune(values.data(), values.size(), policy.prune_share);
    WeightRequest request = l.request;
    request.compress = false;
    request.form = StreamForm::ValuesAndCodes;
    store.take_copy(*l.reader, lay_out_request(request, values.data(), static_cast<int64_t>(values.size()),
                                               context.lowering.get()));
}

// The compressed stream taken: the record on the weight, the words its hardware form.
void take_compression(ir::Operator& weight, CompressedWeights packed, WeightStore& store) {
    const int64_t total = static_cast<int64_t>(packed.words.size());
    const int64_t mask_count = static_cast<int64_t>(packed.mask_count);
    weight.weights_compression_ = ir::CompressionRecord{checked_mul(mask_count, ir::F16_BYTES),
                                                        checked_mul(total - mask_count, ir::F16_BYTES), packed.scale,
                                                        packed.bias};
    store.take_compressed(weight, std::move(packed.words));
}

std::string shape_text(ir::Operator& op) {
    const std::optional<Shape>& s = op.shape();
    if (!s) fail("[BUG] " + op.name_ + " has no shape yet");
    return ints_text(*s);
}

}  // namespace

StreamUse lay_out_weight(WeightLayout& l, WeightStore& store, const CompileContext& context,
                         const std::function<void()>& before_change) {
    ir::Operator& weight = *l.weight;
    WeightRequest& request = l.request;
    if (l.bias) request.bias = store.bias_values(*l.bias);
    const std::string key = l.key();
    const StreamUse use = stream_use(weight, key);
    if (use == StreamUse::Shares) return use;
    if (use == StreamUse::OwnCopy) {
        lay_out_copy(l, store, context);
        return use;
    }
    if (!l.by_settings) request.compress = false;
    const bool compress = request.compress;
    const bool print = compress && context.weights.print_weights.get();
    if (before_change) before_change();
    mark_laid_out(l, store, key);
    const bool codes_only = lays_out_codes_only(weight, compress);
    request.form = codes_only ? StreamForm::CodesOnly : StreamForm::ValuesAndCodes;
    const contents::ContentSource* left =
        l.by_settings && codes_only && lays_out_from_source(request, weight.name_, context)
            ? store.unread_source(weight)
            : nullptr;
    std::optional<CompressedWeights> compressed;
    if (left) {
        store.take_stream(weight, lay_out_source(request, *left, context.lowering.get()), true);
    } else {
        const WeightValues values = store.values(weight);
        LaidWeight laid = l.by_settings
                              ? lay_out_weight(request, weight.name_, values.data, values.count, context)
                              : LaidWeight{lay_out_request(request, values.data, values.count, context.lowering.get()),
                                           std::nullopt};
        store.take_stream(weight.value_owner(), std::move(laid.stream), codes_only);
        compressed = std::move(laid.compressed);
    }
    if (l.bias) store.empty_bias(*l.bias);
    if (compressed) {
        take_compression(weight, std::move(*compressed), store);
        if (print) store.print(weight.name_ + ": " + shape_text(weight));
    }
    return use;
}

}  // namespace npu::lower
