// The weight layout of PyTorch's convolutions through the lowering's one weight layout, on
// hand-built operators whose values are the IR's value fields (lower::ValueWeights): the
// first reader's stream (pruned, drawn, compressed) against the same weight brought into
// the generator's order by hand, a reader of the same layout sharing the stream and its
// compression record, the transposed form's own copy of the flipped weight, and the
// depthwise weight laid out, and copied, as its values stand.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ir/operator.hpp"
#include "lowering/compile_context.hpp"
#include "lowering/weight_request.hpp"
#include "test_support.hpp"
#include "torch/torch_layers/conv_weights.hpp"
#include "ir/value_writes.hpp"

using namespace npu;
using namespace npu::torch_ops;
using namespace npu::torch_ops::conv;
using lower::StreamUse;

namespace {

using Floats = std::vector<float>;

Floats ramp(size_t n) {
    Floats v(n);
    for (size_t i = 0; i < n; ++i) v[i] = 0.125f * static_cast<float>(static_cast<int>(i * 7 % 23) - 11);
    return v;
}

// A constant of `shape` holding `values` as a float32 buffer in its value field.
std::unique_ptr<ir::Operator> constant(const std::string& name, ir::Shape shape, const Floats& values) {
    auto op = std::make_unique<ir::Operator>(name);
    op->shape_ = std::move(shape);
    ir::write_value(*op, ir::Bulk(values));
    op->is_content_prepared_ = op->is_resident_ = true;
    return op;
}

Floats floats_of(const ir::ValueSlot& slot) {
    REQUIRE(slot.get());
    const std::vector<double> d = slot->doubles();
    return Floats(d.begin(), d.end());
}
std::vector<uint16_t> codes_of(const ir::ValueSlot& slot) {
    REQUIRE(slot.get());
    REQUIRE(slot->as<uint16_t>());
    return std::vector<uint16_t>(slot->as<uint16_t>()->begin(), slot->as<uint16_t>()->end());
}

// [o, i, kh, kw] in [kh, kw, i, o], the generator's order of a convolution weight.
Floats hwio_of(const Floats& oihw, int64_t O, int64_t I, int64_t H, int64_t W) {
    Floats out(oihw.size());
    for (int64_t o = 0; o < O; ++o)
        for (int64_t i = 0; i < I; ++i)
            for (int64_t h = 0; h < H; ++h)
                for (int64_t w = 0; w < W; ++w)
                    out[static_cast<size_t>(((h * W + w) * I + i) * O + o)] =
                        oihw[static_cast<size_t>(((o * I + i) * H + h) * W + w)];
    return out;
}

Floats pruned(Floats v, double share) {
    lower::prune(v.data(), v.size(), share);
    return v;
}

bool same_record(const ir::CompressionRecord& a, const ir::CompressionRecord& b) {
    return a.mask_len == b.mask_len && a.compress_len == b.compress_len && a.scale_f16 == b.scale_f16 &&
           a.bias_f16 == b.bias_f16;
}

struct Drawn {
    std::string name;
    Floats values;
};

// Settings that compress convolutions, draw every weight and prune "w" and "d" by 25%.
std::shared_ptr<lower::CompileContext> context(std::vector<Drawn>& drawn) {
    auto c = std::make_shared<lower::CompileContext>();
    lower::Settings s;
    s.mac = {4, 4, 4};
    c->lowering = s;
    c->weights.compress_conv2d = true;
    c->weights.compress_matmul = false;
    c->weights.excluded = std::vector<std::string>{};
    c->weights.conv2d_excluded = std::vector<std::string>{};
    c->weights.mac_unit = int64_t{4};
    c->weights.compress_limit = int64_t{1 << 20};
    c->weights.print_weights = false;
    c->weights.save_hist = true;
    c->weights.draw = [&drawn](const std::string& name, const float* v, size_t n) {
        drawn.push_back({name, Floats(v, v + n)});
    };
    c->weights.policy = [](const std::string& name) {
        lower::WeightPolicy p;
        if (name == "w" || name == "d") p.prune_share = 25, p.prunes = true;
        return p;
    };
    return c;
}

Arrange as_is() {
    return [](const float* v, size_t n) { return Floats(v, v + n); };
}

}  // namespace

TEST_CASE("a convolution weight: the first reader's stream, a sharer, and the transposed form's own copy") {
    const int64_t O = 4, I = 4, H = 3, W = 3;
    const Floats values = ramp(static_cast<size_t>(O * I * H * W));
    const Floats bias_values = {0.5f, -1.0f, 2.0f, 0.25f};
    auto w = constant("w", {O, I, H, W}, values);
    auto b = constant("b", {O}, bias_values);
    ir::Operator first("first"), like("like"), transposed("transposed");
    std::vector<Drawn> drawn;
    const auto ctx = context(drawn);
    lower::ValueWeights store;
    const std::vector<double> bias(bias_values.begin(), bias_values.end());
    const lower::Settings s = ctx->lowering.get();

    // The first reader: pruned by its share, drawn, laid out in the generator's order with
    // the bias, compressed; the weight and the reader hold one compression record.
    const ConvWeights one =
        lay_out_conv_weight(first, *w, b.get(), WeightForm::Conv2d, {O, I, H, W}, as_is(), store, *ctx);
    CHECK(one.use == StreamUse::LaysOut);
    CHECK(one.compress);
    CHECK(one.laid_values == values);  // as arranged, before pruning
    const Floats kept = pruned(values, 25);
    REQUIRE(drawn.size() == 1);
    CHECK(drawn[0].name == "w");
    CHECK(drawn[0].values == kept);
    const Floats hwio = hwio_of(kept, O, I, H, W);
    const lower::WeightStream expected = lower::lay_out_weights(lower::WeightKind::Conv2d, hwio.data(),
                                                                static_cast<int64_t>(hwio.size()), {H, W, I, O}, bias, s);
    CHECK(floats_of(w->value_state.value()) == expected.values);
    const lower::CompressedWeights packed = lower::compress(expected.values.data(), expected.values.size(), std::nullopt);
    CHECK(codes_of(w->hard_slot()) == packed.words);
    CHECK(w->size() == static_cast<int64_t>(packed.words.size()) * 2);
    REQUIRE(w->weights_compression_);
    CHECK(w->weights_compression_->mask_len == static_cast<int64_t>(packed.mask_count) * 2);
    CHECK(w->weights_compression_->compress_len ==
          static_cast<int64_t>(packed.words.size() - packed.mask_count) * 2);
    REQUIRE(first.weights_compression_);
    CHECK(same_record(*first.weights_compression_, *w->weights_compression_));
    CHECK(w->weights_processed_);
    CHECK(floats_of(std::as_const(w->value_state).unlaid()) == values);  // the values before, for other layouts
    CHECK(b->value_state.value().count() == 0);                          // the bias is in the stream
    CHECK(floats_of(std::as_const(b->value_state).unlaid()) == bias_values);
    CHECK_FALSE(store.has_own_stream(first));
    CHECK(store.stream_count(first, *w) == static_cast<int64_t>(expected.values.size()));

    // A reader of the same layout shares the stream and takes the record; nothing more is drawn.
    const ConvWeights two =
        lay_out_conv_weight(like, *w, b.get(), WeightForm::Conv2d, {O, I, H, W}, as_is(), store, *ctx);
    CHECK(two.use == StreamUse::Shares);
    CHECK(two.laid_values.empty());
    REQUIRE(like.weights_compression_);
    CHECK(same_record(*like.weights_compression_, *w->weights_compression_));
    CHECK_FALSE(store.has_own_stream(like));
    CHECK(drawn.size() == 1);

    // The transposed form reads the weight [i, o, kh, kw] flipped: its stream differs, so it
    // lays out a copy of its own from the values before, pruned and drawn, never compressed.
    const Shape iohw = {I, O, H, W};
    const ConvWeights three = lay_out_conv_weight(
        transposed, *w, b.get(), WeightForm::Transposed, {O, I, H, W},
        [&](const float* v, size_t n) { return conv::flipped_transposed_weights(v, n, iohw); }, store, *ctx);
    CHECK(three.use == StreamUse::OwnCopy);
    Floats flipped(values.size());
    for (int64_t o = 0; o < O; ++o)
        for (int64_t i = 0; i < I; ++i)
            for (int64_t y = 0; y < H; ++y)
                for (int64_t x = 0; x < W; ++x)
                    flipped[static_cast<size_t>(((o * I + i) * H + y) * W + x)] =
                        values[static_cast<size_t>(((i * O + o) * H + (H - 1 - y)) * W + (W - 1 - x))];
    CHECK(three.laid_values == flipped);
    REQUIRE(drawn.size() == 2);
    CHECK(drawn[1].name == "w");
    CHECK(drawn[1].values == pruned(flipped, 25));
    const Floats own_hwio = hwio_of(pruned(flipped, 25), O, I, H, W);
    const lower::WeightStream own = lower::lay_out_weights(lower::WeightKind::Conv2d, own_hwio.data(),
                                                           static_cast<int64_t>(own_hwio.size()), {H, W, I, O}, bias, s);
    REQUIRE(store.has_own_stream(transposed));
    CHECK(floats_of(std::as_const(transposed.value_state).ro_value()) == own.values);
    CHECK(codes_of(std::as_const(transposed.value_state).ro_hard_value()) == own.codes);
    CHECK(transposed.ro_size == static_cast<int64_t>(own.codes.size()) * 2);
    CHECK_FALSE(transposed.weights_compression_);
    CHECK(store.stream_count(transposed, *w) == static_cast<int64_t>(own.values.size()));
    CHECK(codes_of(w->hard_slot()) == packed.words);  // the shared stream stays
}

TEST_CASE("a depthwise weight is laid out as its values stand, and so is a copy for another reader") {
    const int64_t C = 4, H = 3, W = 3;
    const Floats values = ramp(static_cast<size_t>(C * H * W));
    auto d = constant("d", {C, 1, H, W}, values);
    auto b = constant("b", {C}, {1.0f, 2.0f, 3.0f, 4.0f});
    ir::Operator first("first"), other("other");
    std::vector<Drawn> drawn;
    const auto ctx = context(drawn);
    lower::ValueWeights store;

    const ConvWeights one =
        lay_out_conv_weight(first, *d, b.get(), WeightForm::Depthwise, {C, 1, H, W}, as_is(), store, *ctx);
    CHECK(one.use == StreamUse::LaysOut);
    CHECK_FALSE(one.compress);  // the depthwise weight is never compressed, whatever the switch
    CHECK(drawn.empty());
    CHECK_FALSE(d->weights_compression_);
    // The same weight laid out by settings that prune nothing: the very stream.
    lower::CompileContext plain;
    plain.lowering = ctx->lowering;
    lower::WeightRequest r;
    r.kind = lower::WeightKind::Depthwise;
    r.shape = {C, 1, H, W};
    r.order = lower::WeightOrder::CMHW;
    r.bias = {1.0, 2.0, 3.0, 4.0};
    const lower::LaidWeight unpruned = lower::lay_out_weight(r, "d", values.data(), static_cast<int64_t>(values.size()), plain);
    CHECK(floats_of(d->value_state.value()) == unpruned.stream.values);
    CHECK(codes_of(d->hard_slot()) == unpruned.stream.codes);

    // A reader without the bias lays out its own copy: unpruned too, and not drawn.
    const ConvWeights two =
        lay_out_conv_weight(other, *d, nullptr, WeightForm::Depthwise, {C, 1, H, W}, as_is(), store, *ctx);
    CHECK(two.use == StreamUse::OwnCopy);
    r.bias.clear();
    const lower::LaidWeight copy = lower::lay_out_weight(r, "d", values.data(), static_cast<int64_t>(values.size()), plain);
    CHECK(floats_of(std::as_const(other.value_state).ro_value()) == copy.stream.values);
    CHECK(drawn.empty());
}

TEST_CASE("a compressed convolution weight past the bound is refused before any value changes") {
    const int64_t O = 8, I = 8, H = 3, W = 3;
    const Floats values = ramp(static_cast<size_t>(O * I * H * W));
    auto w = constant("w", {O, I, H, W}, values);
    ir::Operator reader("conv");
    std::vector<Drawn> drawn;
    auto ctx = context(drawn);
    ctx->weights.compress_limit = int64_t{64};
    lower::ValueWeights store;
    CHECK_FAILS_WITH(lay_out_conv_weight(reader, *w, nullptr, WeightForm::Conv1d, {O, I, 1, H * W}, as_is(), store, *ctx),
                     ErrorKind::Assertion, "[ERROR] Conv1D operator conv: weights cannot be greater than 64");
    CHECK_FALSE(w->weights_processed_);
    CHECK(floats_of(w->value_state.value()) == values);
    CHECK(std::as_const(w->value_state).unlaid().is_none());
    CHECK(drawn.empty());
}
