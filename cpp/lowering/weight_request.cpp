#include "weight_request.hpp"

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

}  // namespace npu::lower
