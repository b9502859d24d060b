// Hand-built graphs for the TensorFlow families' hook bodies: the shared graphs
// (tests/cpp/graph_fixture.hpp) and the weights a TensorFlow operator keeps.
#pragma once

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../graph_fixture.hpp"
#include "lowering/stream_keys.hpp"
#include "lowering/weight_request.hpp"

namespace tf_test {

using graph_test::field;
using graph_test::Graph;
using graph_test::ValueOp;
using graph_test::Words;

// `n` distinct values from `first`, an eighth apart.
inline std::vector<double> distinct(size_t n, double first) {
    std::vector<double> v(n);
    // An eighth is a power of two, so small values pass from double to float unchanged and can be
    // compared exactly: from 1 they run 1, 1.125, 1.25.
    for (size_t i = 0; i < n; ++i) v[i] = first + 0.125 * static_cast<double>(i);
    return v;
}

// Weights as a front end keeps them, for operators built in C++ alone: the values each
// holds (its compile-time value until a layout replaces it), its hardware form, what it
// kept before its layout, a reader's own stream, and the lines printed.
struct Weights : npu::lower::WeightStore {
    struct Kept {
        // No value and an empty list differ: without a value the operator's own is read, while an
        // empty list is itself the value.
        std::optional<std::vector<float>> values, unlaid;  // none: the operator's own value
        std::vector<uint16_t> codes;
        std::vector<float> own_values;
        std::vector<uint16_t> own_codes;
        bool own = false;
        // The number of codes when the last stream was taken for its codes only, otherwise -1.
        int64_t released = -1;
    };
    std::map<const npu::ir::Operator*, Kept> kept;
    std::vector<std::string> printed;

    std::vector<float> current(npu::ir::Operator& op) {
        // Indexing creates an empty record for an operator not seen before, which then falls
        // through to the operator's own values, narrowed to float.
        Kept& k = kept[&op];
        if (k.values) return *k.values;
        const std::vector<double> v = op.values();
        return std::vector<float>(v.begin(), v.end());
    }
    npu::lower::WeightValues view(std::vector<float> v) {
        // The result carries a raw pointer, so the vector is moved to shared storage that travels
        // with it. Later changes to the kept values do not reach a view already handed out.
        auto held = std::make_shared<std::vector<float>>(std::move(v));
        return {held->data(), static_cast<int64_t>(held->size()), held};
    }
    npu::lower::WeightValues values(npu::ir::Operator& w) override { return view(current(w.value_owner())); }
    npu::lower::WeightValues unlaid_values(npu::ir::Operator& w) override {
        // keep_unlaid must have run for this same operator first; unlike values, this does not go
        // through value_owner.
        if (!kept[&w].unlaid) npu::fail("[BUG] " + w.name_ + " kept no values");
        return view(*kept[&w].unlaid);
    }
    const npu::contents::ContentSource* unread_source(npu::ir::Operator&) override { return nullptr; }
    std::vector<double> bias_values(npu::ir::Operator& b) override {
        // The copy kept before layout wins, so a bias still reads its original values after
        // empty_bias has emptied the current ones.
        const std::vector<float> v = kept[&b].unlaid ? *kept[&b].unlaid : current(b);
        return std::vector<double>(v.begin(), v.end());
    }
    void keep_unlaid(npu::ir::Operator& w, npu::ir::Operator* b) override {
        kept[&w].unlaid = current(w);
        // A bias is recorded only once: a later call, made after the bias was emptied or replaced,
        // must not overwrite the original. The weight's copy is refreshed on each call.
        if (b && !kept[b].unlaid) kept[b].unlaid = current(*b);
    }
    void take_stream(npu::ir::Operator& owner, npu::lower::WeightStream s, bool codes_only) override {
        Kept& k = kept[&owner];
        // The counts here and in the next line are read before the codes are moved out of the
        // stream.
        k.released = codes_only ? static_cast<int64_t>(s.codes.size()) : -1;
        owner.size_ = static_cast<int64_t>(s.codes.size()) * npu::ir::F16_BYTES;
        k.values = std::move(s.values);
        k.codes = std::move(s.codes);
    }
    void take_copy(npu::ir::Operator& reader, npu::lower::WeightStream s, int64_t at) override {
        Kept& k = kept[&reader];
        k.own = true;
        // The position comes in bytes. With at = 8 and four codes, the piece starts at element 4,
        // the stream grows to 8 codes and ro_size becomes 16. The stream only grows, so pieces may
        // arrive in any order, and a gap holds zeros until filled.
        const size_t first = static_cast<size_t>(at / npu::ir::F16_BYTES);
        if (k.own_values.size() < first + s.values.size()) k.own_values.resize(first + s.values.size());
        if (k.own_codes.size() < first + s.codes.size()) k.own_codes.resize(first + s.codes.size());
        std::copy(s.values.begin(), s.values.end(), k.own_values.begin() + static_cast<std::ptrdiff_t>(first));
        std::copy(s.codes.begin(), s.codes.end(), k.own_codes.begin() + static_cast<std::ptrdiff_t>(first));
        reader.ro_size = static_cast<int64_t>(k.own_codes.size()) * npu::ir::F16_BYTES;
    }
    void take_own_codes(npu::ir::Operator& reader, std::vector<uint16_t> codes) override {
        kept[&reader].own_codes = std::move(codes);
    }
    void take_compressed(npu::ir::Operator& w, std::vector<uint16_t> words) override { kept[&w].codes = std::move(words); }
    void take_folded_codes(npu::ir::Operator& c, std::vector<uint16_t> codes) override { kept[&c].codes = std::move(codes); }
    void empty_bias(npu::ir::Operator& b) override { kept[&b].values = std::vector<float>{}; }
    void print(const std::string& line) override { printed.push_back(line); }
    bool has_own_stream(const npu::ir::Operator& reader) override {
        // A lookup with find keeps the question from creating a record.
        auto it = kept.find(&reader);
        return it != kept.end() && it->second.own;
    }
    int64_t stream_count(npu::ir::Operator& reader, npu::ir::Operator& w) override {
        // A stream the reader asked for is counted first, at two bytes a code; then a codes-only
        // count, where zero is valid; then the current values.
        if (npu::lower::asked(reader, w))
            if (const auto* own = npu::lower::own_stream(reader, npu::lower::asked_key(reader, w))) return own->bytes / 2;
        const Kept& k = kept[&w];
        return k.released >= 0 ? k.released : static_cast<int64_t>(current(w).size());
    }
};

}  // namespace tf_test
