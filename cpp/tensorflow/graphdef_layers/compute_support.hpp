// What the compute families (convolution, matrix multiply, pooling, reduction, batch
// norm) share: addresses of requests, the lowering's settings, and the values of constant
// weights as the lowering's weight layout reads and writes them. Plain C++.
#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <tuple>
#include <string>
#include <utility>
#include <vector>

#include "common/shape_math.hpp"
#include "lowering/compile_context.hpp"
#include "lowering/lowering.hpp"
#include "lowering/weight_request.hpp"
#include "lowering/weights.hpp"
#include "tensorflow/graphdef_layers/hook_support.hpp"
#include "tensorflow/graphdef_layers/operator.hpp"

namespace npu::ops {

// The relative address of `offset` in the space of the role `io_type`.
inline int64_t role_addr(const std::string& io_type, int64_t offset) { return lower::role_address(io_type, offset); }
// The relative address of `offset` in the named space ("DATA", "CMD", ...).
inline int64_t space_addr(const char* space, int64_t offset) { return lower::space_address(space, offset); }

// The settings the lowering runs with for a hook of `op`: those of its compile (the
// command generator's copy of the MAC-array and transpose geometry, the compression and
// channel-unit switches).
inline lower::Settings lowering_settings(const ir::Operator& op) { return lower::hook_settings(op); }

using lower::store_run;

// The shape of input `index`; a missing shape is an internal error (shape inference ran).
inline const Shape& shape_of(const ir::Operator& op, size_t index) { return input_shape(op, index); }

// ---- constant weights: their values as the layout of the lowering reads and writes them ----

// The source of a weight's value left in the model file and not read yet (a deferred
// float32 buffer), or null.
inline const contents::ContentSource* unread_source(const ir::ValueSlot& value) {
    const ir::Values<float>* values = value.get() ? value->as<float>() : nullptr;
    const contents::DeferredBytes* deferred = values ? values->deferred() : nullptr;
    return deferred && !deferred->read_yet() ? &deferred->source() : nullptr;
}

// The bias values a request carries: the constant's own, or those it had before a
// layout took them into a stream and emptied it.
inline const ir::ValueSlot& bias_values(ir::Operator& bias) {
    const ir::ValueSlot& unlaid = std::as_const(bias.value_state).unlaid();
    return unlaid.is_none() ? bias.value_slot() : unlaid;
}

// A TensorFlow operator's values as the lowering's weight layout reads and writes them: the
// IR's value fields of the weight (its value, the values kept before the first layout, the
// hardware form) and of a reader (its read-only data). The lines the layout prints go to
// `print_line`.
class GraphdefWeights final : public lower::WeightStore {
public:
    explicit GraphdefWeights(std::function<void(const std::string&)> print_line) : print_line_(std::move(print_line)) {}
    lower::WeightValues values(ir::Operator& weight) override { return view(weight.value_slot(), weight.name_); }
    lower::WeightValues unlaid_values(ir::Operator& weight) override {
        const ir::ValueSlot& unlaid = std::as_const(weight.value_state).unlaid();
        if (unlaid.is_none()) fail("[BUG] " + weight.name_ + " holds no values for a second layout of its weights");
        return view(unlaid, weight.name_);
    }
    const contents::ContentSource* unread_source(ir::Operator& weight) override {
        return ops::unread_source(weight.value_slot());
    }
    std::vector<double> bias_values(ir::Operator& bias) override {
        const ir::ValueSlot& v = ops::bias_values(bias);
        if (v.is_none()) return {};
        if (!v.get()) fail_type("bias_value must hold numbers");
        return v->doubles();
    }
    void keep_unlaid(ir::Operator& weight, ir::Operator* bias) override {
        weight.value_state.unlaid() = weight.value_slot();
        if (bias && std::as_const(bias->value_state).unlaid().is_none()) bias->value_state.unlaid() = bias->value_slot();
    }
    void take_stream(ir::Operator& owner, lower::WeightStream stream, bool codes_only) override {
        const int64_t count = static_cast<int64_t>(stream.codes.size());
        if (codes_only) owner.value_state.value.reset();
        else owner.value_state.value.set(ir::Bulk(std::move(stream.values)));
        if (codes_only) owner.released_count_ = count;
        owner.set_own_hard(ir::Bulk(std::move(stream.codes)));
        owner.size_ = checked_mul(count, F16_BYTES);
    }
    void take_copy(ir::Operator& reader, lower::WeightStream stream) override {
        reader.ro_size = checked_mul(static_cast<int64_t>(stream.values.size()), F16_BYTES);
        reader.value_state.ro_value().set(ir::Bulk(std::move(stream.values)));
        reader.value_state.ro_hard_value().set(ir::Bulk(std::move(stream.codes)));
    }
    void take_own_codes(ir::Operator& reader, std::vector<uint16_t> codes) override {
        reader.value_state.ro_hard_value().set(ir::Bulk(std::move(codes)));
    }
    void take_compressed(ir::Operator& weight, std::vector<uint16_t> words) override {
        weight.assign_hard_value(ir::Bulk(std::move(words)));
    }
    void empty_bias(ir::Operator& bias) override { bias.assign_value(ir::Bulk()); }
    void print(const std::string& line) override { print_line_(line); }
    bool has_own_stream(const ir::Operator& reader) override { return !reader.value_state.ro_value().is_none(); }
    int64_t stream_count(ir::Operator& reader, ir::Operator& weight) override {
        return has_own_stream(reader) ? reader.value_state.ro_value().count().value_or(0) : value_count(weight);
    }

private:
    std::function<void(const std::string&)> print_line_;
    // A field's values as float32 where they lie (a float32 buffer, kept while the layout
    // runs), any other narrowed into a copy (graph weights are float32: exact for them).
    static lower::WeightValues view(const ir::ValueSlot& slot, const std::string& name) {
        const ir::Bulk* b = slot.get();
        if (!b) fail_type("[ERROR] " + name + " holds no numbers for its weight layout");
        lower::WeightValues v;
        v.count = b->count();
        if (b->as<float>()) {
            auto kept = std::make_shared<const ir::Bulk>(*b);
            v.data = kept->as<float>()->data();
            v.keep = std::move(kept);
            return v;
        }
        auto narrowed = std::make_shared<std::vector<float>>(static_cast<size_t>(v.count));
        b->visit([&](const auto& values) { std::copy(values.begin(), values.end(), narrowed->begin()); });
        v.data = narrowed->data();
        v.keep = std::move(narrowed);
        return v;
    }
};

}  // namespace npu::ops
