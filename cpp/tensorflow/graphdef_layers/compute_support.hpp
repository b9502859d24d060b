// What the compute families (convolution, matrix multiply, pooling, reduction, batch
// norm) share: addresses of requests, one call of the command generator, shapes as text.
#pragma once

#include <algorithm>
#include <memory>
#include <tuple>
#include <string>
#include <utility>
#include <vector>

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

// ---- constant weights: their values as the layout of the lowering reads and writes them ----

// A value as flat float32 values the layout reads: a float32 buffer (a graph's weights as
// decoded) where it lies, through the buffer protocol; any other value narrowed into a new
// array (graph weights are float32: exact for them).
inline py::array_t<float> float32_array(const py::object& v) {
    if (buffer_of<float>(v)) return py::array_t<float>(module_name("np").attr("asarray")(v));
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

// The source of a weight's value left in the model file and not read yet (a deferred
// Float32Values), or null.
inline const contents::ContentSource* unread_source(const py::object& value) {
    const Float32Values* values = buffer_of<float>(value);
    const contents::DeferredBytes* deferred = values ? values->deferred() : nullptr;
    return deferred && !deferred->read_yet() ? &deferred->source() : nullptr;
}

// The bias values a request carries: the constant's own, or those it had before a
// layout took them into a stream and emptied it.
inline py::object bias_values(Operator& bias) {
    return bias.unlaid_value_.is_none() ? bias.value() : bias.unlaid_value_;
}

// A TensorFlow operator's values as the lowering's weight layout reads and writes them: the
// value (a host list, a numpy array or our buffers), the values kept before the first layout
// (`unlaid_value_`), the hardware form and a reader's read-only data.
class GraphdefWeights final : public lower::WeightStore {
public:
    lower::WeightValues values(ir::Operator& weight) override { return view(float32_array(of(weight).value())); }
    lower::WeightValues unlaid_values(ir::Operator& weight) override {
        Operator& op = of(weight);
        if (op.unlaid_value_.is_none())
            fail("[BUG] " + op.name_ + " holds no values for a second layout of its weights");
        return view(float32_array(op.unlaid_value_));
    }
    const contents::ContentSource* unread_source(ir::Operator& weight) override {
        return ops::unread_source(of(weight).value());
    }
    std::vector<double> bias_values(ir::Operator& bias) override {
        const py::object v = ops::bias_values(of(bias));
        return v.is_none() ? std::vector<double>{} : doubles_of(v, "bias_value");
    }
    void keep_unlaid(ir::Operator& weight, ir::Operator* bias) override {
        Operator& w = of(weight);
        w.unlaid_value_ = w.value();
        if (bias && of(*bias).unlaid_value_.is_none()) of(*bias).unlaid_value_ = of(*bias).value();
    }
    void take_stream(ir::Operator& owner, lower::WeightStream stream, bool codes_only) override {
        Operator& o = of(owner);
        const int64_t count = static_cast<int64_t>(stream.codes.size());
        o.value_ = codes_only ? py::none() : py::object(owned_array(std::move(stream.values)));
        if (codes_only) o.released_count_ = count;
        o.set_own_hard_value(word16_values(std::move(stream.codes)));
        o.size_ = checked_mul(count, F16_BYTES);
    }
    void take_copy(ir::Operator& reader, lower::WeightStream stream) override {
        Operator& r = of(reader);
        r.ro_size = checked_mul(static_cast<int64_t>(stream.values.size()), F16_BYTES);
        r.ro_value = owned_array(std::move(stream.values));
        r.ro_hard_value = word16_values(std::move(stream.codes));
    }
    void take_compressed(ir::Operator& weight, std::vector<uint16_t> words) override {
        of(weight).set_hard_value(word16_values(std::move(words)));
    }
    void empty_bias(ir::Operator& bias) override { of(bias).set_value(py::list()); }
    void print(const std::string& line) override { print_line(line); }
    bool has_own_stream(const ir::Operator& reader) override {
        return !static_cast<const Operator&>(reader).ro_value.is_none();
    }
    int64_t stream_count(ir::Operator& reader, ir::Operator& weight) override {
        return has_own_stream(reader) ? bulk_count(of(reader).ro_value) : of(weight).value_count();
    }

private:
    static Operator& of(ir::Operator& op) { return static_cast<Operator&>(op); }
    static lower::WeightValues view(py::array_t<float> a) {
        const auto flat = py::array_t<float, py::array::c_style | py::array::forcecast>::ensure(a);
        if (!flat) throw py::error_already_set();
        lower::WeightValues v;
        v.data = flat.data();
        v.count = static_cast<int64_t>(flat.size());
        v.keep = std::make_shared<py::object>(flat);
        return v;
    }
};

// The one store of the TensorFlow operators' weights.
inline lower::WeightStore& graphdef_weights() {
    static GraphdefWeights store;
    return store;
}

}  // namespace npu::ops
