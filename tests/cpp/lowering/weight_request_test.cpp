// The lowering's weight requests: a weight in PyTorch's order laid out as the same weight
// in the generator's order (transposed by hand here), pruning on a copy before the layout
// and the histogram, compression of the laid-out stream, when the codes are read straight
// from a weight's source, the shared-stream key, and the expansion's row of ones.
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/fp16.hpp"
#include "ir/compile_graph.hpp"
#include "ir/operator.hpp"
#include "lowering/compile_context.hpp"
#include "lowering/stream_keys.hpp"
#include "lowering/weight_request.hpp"
#include "test_support.hpp"
#include "ir/value_writes.hpp"

using namespace npu;
using namespace npu::lower;

namespace {

std::vector<float> counting(size_t n, float scale = 0.25f) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = scale * static_cast<float>(static_cast<int>(i % 7) - 3);
    return v;
}

CompileContext context_pruning(double share) {
    CompileContext c;
    Settings s;
    s.mac = {4, 4, 4};
    c.lowering = s;
    c.weights.policy = [share](const std::string& name) {
        WeightPolicy p;
        if (name == "pruned") {
            p.prune_share = share;
            p.prunes = share != 0;
        }
        return p;
    };
    return c;
}

// `view` made a view of `owner` (a reshape sharing its value), both of `shape`, the owner
// holding eight counting values and read by the view.
void view_of(ir::Operator& owner, ir::Operator& view, const Shape& shape) {
    owner.shape_ = view.shape_ = shape;
    ir::write_value(owner, ir::Bulk(counting(8)));
    view.ref_mode = ir::RefMode::ValueRef;
    view.set_alias_target(&owner);
    ir::CompileGraph::link(owner, view);
}

}  // namespace

TEST_CASE("a weight in [out, in, kh, kw] lays out as the same weight in [kh, kw, in, out]") {
    const int64_t O = 3, I = 5, H = 2, W = 2;
    const std::vector<float> oihw = counting(static_cast<size_t>(O * I * H * W));
    std::vector<float> hwio(oihw.size());
    for (int64_t o = 0; o < O; ++o)
        for (int64_t i = 0; i < I; ++i)
            for (int64_t h = 0; h < H; ++h)
                for (int64_t w = 0; w < W; ++w)
                    hwio[static_cast<size_t>(((h * W + w) * I + i) * O + o)] =
                        oihw[static_cast<size_t>(((o * I + i) * H + h) * W + w)];
    const CompileContext c = context_pruning(0);
    WeightRequest torch_order;
    torch_order.kind = WeightKind::Conv2d;
    torch_order.shape = {O, I, H, W};
    torch_order.order = WeightOrder::OIHW;
    torch_order.bias = {0.5, -1.0, 2.0};
    WeightRequest generator_order = torch_order;
    generator_order.shape = {H, W, I, O};
    generator_order.order = WeightOrder::HWIO;
    const LaidWeight a = lay_out_weight(torch_order, "w", oihw.data(), static_cast<int64_t>(oihw.size()), c);
    const LaidWeight b = lay_out_weight(generator_order, "w", hwio.data(), static_cast<int64_t>(hwio.size()), c);
    CHECK(a.stream.codes == b.stream.codes);
    CHECK(a.stream.values == b.stream.values);
    CHECK_FALSE(a.compressed);
    // Every code is the fp16 code of its laid-out value, and the bias is in the stream.
    for (size_t i = 0; i < a.stream.values.size(); ++i) CHECK(a.stream.codes[i] == fp16::from_float(a.stream.values[i]));
    for (float bias : {0.5f, -1.0f, 2.0f})
        CHECK(std::find(a.stream.values.begin(), a.stream.values.end(), bias) != a.stream.values.end());
    // The codes alone are those codes.
    WeightRequest codes_only = torch_order;
    codes_only.form = StreamForm::CodesOnly;
    const LaidWeight d = lay_out_weight(codes_only, "w", oihw.data(), static_cast<int64_t>(oihw.size()), c);
    CHECK(d.stream.codes == a.stream.codes);
    CHECK(d.stream.values.empty());
    // A source of another count than the tagged shape's is refused.
    generator_order.shape = {H, W, I, O + 1};
    CHECK_THROWS(lay_out_weight(generator_order, "w", hwio.data(), static_cast<int64_t>(hwio.size()), c));
}

TEST_CASE("pruning runs on a copy before the histogram and the layout; compression follows the layout") {
    CompileContext c = context_pruning(50);
    std::vector<std::vector<float>> drawn;
    c.weights.save_hist = true;
    c.weights.draw = [&drawn](const std::string&, const float* v, size_t n) { drawn.emplace_back(v, v + n); };
    const std::vector<float> values = {0.5f, -0.1f, 0.3f, -0.7f, 0.2f, 0.9f, -0.05f, 0.4f};
    const std::vector<float> kept = values;
    WeightRequest r;
    r.kind = WeightKind::MatMul;
    r.shape = {2, 4};
    r.order = WeightOrder::IO;
    r.compress = true;
    const LaidWeight laid = lay_out_weight(r, "pruned", values.data(), 8, c);
    CHECK(values == kept);  // the caller's values never change
    REQUIRE(drawn.size() == 1);
    CHECK(drawn[0] == std::vector<float>{0.5f, 0.0f, 0.0f, -0.7f, 0.0f, 0.9f, 0.0f, 0.4f});
    // The same as laying out the pruned values, then compressing the stream.
    WeightRequest plain = r;
    plain.compress = false;
    const LaidWeight by_hand = lay_out_weight(plain, "other", drawn[0].data(), 8, c);
    CHECK(laid.stream.codes == by_hand.stream.codes);
    REQUIRE(laid.compressed);
    const CompressedWeights expected = compress(by_hand.stream.values.data(), by_hand.stream.values.size(), std::nullopt);
    CHECK(laid.compressed->words == expected.words);
    CHECK(laid.compressed->mask_count == expected.mask_count);
    // A weight nothing prunes is drawn as it is.
    lay_out_weight(plain, "other", values.data(), 8, c);
    REQUIRE(drawn.size() == 3);
    CHECK(drawn[2] == values);
    // Compression needs the laid-out values.
    WeightRequest codes = r;
    codes.form = StreamForm::CodesOnly;
    CHECK_FAILS_WITH(lay_out_weight(codes, "pruned", values.data(), 8, c), ErrorKind::Assertion, "codes alone");
}

TEST_CASE("the codes are read straight from a weight's source only when nothing else touches its values") {
    CompileContext c = context_pruning(10);
    WeightRequest r;
    r.kind = WeightKind::Conv2d;
    r.form = StreamForm::CodesOnly;
    struct Case {
        std::optional<WeightOrder> order;
        StreamForm form;
        bool compress, save_hist;
        const char* name;
        bool straight;
    };
    for (const Case& k : {Case{std::nullopt, StreamForm::CodesOnly, false, false, "w", true},
                          Case{WeightOrder::HWIO, StreamForm::CodesOnly, false, false, "w", true},
                          Case{WeightOrder::OIHW, StreamForm::CodesOnly, false, false, "w", false},
                          Case{std::nullopt, StreamForm::ValuesAndCodes, false, false, "w", false},
                          Case{std::nullopt, StreamForm::CodesOnly, true, false, "w", false},
                          Case{std::nullopt, StreamForm::CodesOnly, false, true, "w", false},
                          Case{std::nullopt, StreamForm::CodesOnly, false, false, "pruned", false}}) {
        r.order = k.order;
        r.form = k.form;
        r.compress = k.compress;
        c.weights.save_hist = k.save_hist;
        CAPTURE(k.name);
        CHECK(lays_out_from_source(r, k.name, c) == k.straight);
    }
}

TEST_CASE("readers that lay a weight out alike share its stream: the key") {
    ir::Operator bias("bias");
    bias.uid = 12;
    CHECK(stream_key("Conv2D", {3, 3, 4, 5}, &bias) == "Conv2D [3, 3, 4, 5] bias 12");
    CHECK(stream_key("MatMul", {30, 20}, nullptr) == "MatMul [30, 20] no bias");
    CHECK(stream_key("Conv2D", {3, 3, 4, 5}, nullptr) != stream_key("DepthwiseConv2d", {3, 3, 4, 5}, nullptr));
}

TEST_CASE("readers of one weight constant: the first lays it out, a reader alike shares, any other copies") {
    ir::Operator w("w");
    const std::string key = stream_key("Conv2D", {1, 1, 4, 4}, nullptr);
    CHECK(stream_use(w, key) == StreamUse::LaysOut);
    w.weights_processed_ = true;
    w.weights_stream_ = key;
    CHECK(stream_use(w, key) == StreamUse::Shares);
    CHECK(stream_use(w, stream_key("Conv2D", {1, 1, 4, 4}, &w)) == StreamUse::OwnCopy);
    CHECK(stream_use(w, stream_key("DepthwiseConv2d", {1, 1, 4, 4}, nullptr)) == StreamUse::OwnCopy);
}

TEST_CASE("a reader's own copy of a weight is pruned and drawn by the rules its front end keeps") {
    struct Case {
        CopyPruning rule;
        bool by_settings, drawn_too, pruned;
    };
    const std::vector<float> values = counting(8);
    for (const Case k : {Case{CopyPruning::BySettings, false, false, true}, Case{CopyPruning::AsTheStream, false, true, false},
                         Case{CopyPruning::AsTheStream, true, true, true}, Case{CopyPruning::BySettings, true, false, true}}) {
        CAPTURE(k.by_settings);
        CAPTURE(k.drawn_too);
        CompileContext c = context_pruning(50);
        std::vector<std::vector<float>> drawn;
        c.weights.save_hist = true;
        c.weights.draw = [&drawn](const std::string&, const float* v, size_t n) { drawn.emplace_back(v, v + n); };
        ir::Operator weight("pruned"), first("first"), other("other");
        weight.shape_ = Shape{2, 4};
        ir::write_value(weight, ir::Bulk(values));
        ValueWeights store;
        auto layout = [&](ir::Operator& reader, const char* kind) {
            WeightLayout l{&reader, &weight, nullptr, kind, {}, k.by_settings};
            l.request.kind = WeightKind::MatMul;
            l.request.shape = {2, 4};
            l.request.order = WeightOrder::IO;
            l.request.readers.copy_pruning = k.rule;
            l.request.readers.copy_drawn = k.drawn_too;
            return lay_out_weight(l, store, c);
        };
        CHECK(layout(first, "MatMul") == StreamUse::LaysOut);
        CHECK(drawn.size() == (k.by_settings ? 1u : 0u));
        CHECK(layout(other, "MatMul again") == StreamUse::OwnCopy);
        std::vector<float> expected = values;
        if (k.pruned) prune(expected.data(), expected.size(), 50);
        WeightRequest r;
        r.kind = WeightKind::MatMul;
        r.shape = {2, 4};
        r.order = WeightOrder::IO;
        const WeightStream copy = lay_out_request(r, expected.data(), 8, c.lowering.get());
        const ir::Bulk* own = std::as_const(other.value_state).ro_value().get();
        REQUIRE(own);
        CHECK(own->doubles() == std::vector<double>(copy.values.begin(), copy.values.end()));
        CHECK(drawn.size() == (k.by_settings ? (k.drawn_too ? 2u : 1u) : 0u));
        if (k.by_settings && k.drawn_too) CHECK(drawn[1] == expected);
        CHECK(store.stream_count(other, weight) == static_cast<int64_t>(copy.values.size()));
    }
}

TEST_CASE("a laid-out weight's codes are held by its hardware form alone, so the pack may give their pages back") {
    // The pack takes the codes, lets the weight's hardware form go and writes the codes a
    // piece at a time, giving back the pages written when nothing else holds them: the
    // codes and the image's bytes never stand whole side by side.
    for (const bool codes_only : {true, false}) {
        CAPTURE(codes_only);
        CompileContext c = context_pruning(0);
        ir::Operator weight("w"), bias("b"), first("first"), like("like"), other("other");
        weight.shape_ = Shape{2, 4};
        ir::write_value(weight, ir::Bulk(counting(8)));
        weight.codes_only_layout = codes_only;
        bias.shape_ = Shape{4};
        ir::write_value(bias, ir::Bulk(std::vector<float>{1.0f, 2.0f, 3.0f, 4.0f}));
        ValueWeights store;
        auto layout = [&](ir::Operator& reader, ir::Operator* with_bias) {
            WeightLayout l{&reader, &weight, with_bias, "MatMul", {}, true};
            l.request.kind = WeightKind::MatMul;
            l.request.shape = {2, 4};
            l.request.order = WeightOrder::IO;
            return lay_out_weight(l, store, c);
        };
        CHECK(layout(first, &bias) == StreamUse::LaysOut);
        CHECK(layout(like, &bias) == StreamUse::Shares);
        CHECK(layout(other, nullptr) == StreamUse::OwnCopy);

        CHECK(weight.value_state.value().is_none() == codes_only);
        if (!codes_only) CHECK(weight.value_slot()->as<float>()->held_alone());
        const ir::Bulk* own = std::as_const(other.value_state).ro_hard_value().get();
        REQUIRE(own);
        CHECK(own->as<uint16_t>()->held_alone());
        REQUIRE(weight.hard_slot().get());
        const ir::Values<uint16_t>* codes = weight.hard_slot()->as<uint16_t>();
        REQUIRE(codes);
        CHECK(codes->size() == static_cast<size_t>(weight.size_ / 2));
        CHECK(codes->held_alone());

        const std::optional<ir::Bulk> packed = weight.hard_slot().bulk_copy();
        weight.set_own_hard(std::nullopt);
        CHECK(packed->as<uint16_t>()->held_alone());
    }
}

TEST_CASE("a weight that is the one way to its owner's values lays out its codes alone, else keeps them") {
    // owner -> view (a reshape sharing the owner's value) -> reader; the view is the weight.
    // Only when nothing but the view reaches the owner's values may its layout write the
    // codes alone and the owner's float values go.
    struct Case {
        const char* what;
        bool other_reader;  // the owner is read by another operator as well
        bool other_alias;   // another operator is a view of the owner as well
        bool codes_only;
    };
    for (const Case& k : {Case{"the view is the owner's one reader", false, false, true},
                          Case{"another operator reads the owner", true, false, false},
                          Case{"another view shares the owner's value", false, true, false}}) {
        CAPTURE(k.what);
        CompileContext c = context_pruning(0);
        ir::CompileGraph g;
        ir::Operator& owner = g.make<ir::Operator>("owner");
        ir::Operator& view = g.make<ir::Operator>("view");
        ir::Operator& reader = g.make<ir::Operator>("reader");
        ir::Operator& other = g.make<ir::Operator>("other");
        view_of(owner, view, {2, 4});
        ir::CompileGraph::link(view, reader);
        if (k.other_reader) ir::CompileGraph::link(owner, other);
        if (k.other_alias) {
            other.ref_mode = ir::RefMode::ValueRef;
            other.set_alias_target(&owner);
        }
        view.codes_only_layout = true;
        CHECK(view.sole_way_to_value() == k.codes_only);
        CHECK(owner.sole_way_to_value());

        ValueWeights store;
        WeightLayout l{&reader, &view, nullptr, "MatMul", {}, true};
        l.request.kind = WeightKind::MatMul;
        l.request.shape = {2, 4};
        l.request.order = WeightOrder::IO;
        CHECK(lay_out_weight(l, store, c) == StreamUse::LaysOut);

        WeightRequest r = l.request;
        const std::vector<float> values = counting(8);
        const WeightStream expected = lay_out_request(r, values.data(), 8, c.lowering.get());
        CHECK(owner.value_state.value().is_none() == k.codes_only);
        CHECK(store.stream_count(reader, view) == static_cast<int64_t>(expected.codes.size()));
        REQUIRE(view.hard_slot().get());
        CHECK(view.hard_slot()->doubles() == std::vector<double>(expected.codes.begin(), expected.codes.end()));
        if (!k.codes_only)
            CHECK(view.value_slot()->doubles() == std::vector<double>(expected.values.begin(), expected.values.end()));
    }
}

TEST_CASE("a weight read through a view and as it stands: one stream per layout, a copy for the other") {
    // owner [4, 2] <- view (a reshape sharing its value) <- the first reader, laying it out as
    // [out, in]; the owner read as it stands as [in, out] by a second reader, and alike by a
    // third. The stream is the owner's whoever reached it: the second reader lays out a copy
    // of the values from before, the third shares the first's stream.
    CompileContext c = context_pruning(0);
    ir::CompileGraph g;
    ir::Operator& owner = g.make<ir::Operator>("owner");
    ir::Operator& view = g.make<ir::Operator>("view");
    ir::Operator& first = g.make<ir::Operator>("first");
    ir::Operator& second = g.make<ir::Operator>("second");
    ir::Operator& third = g.make<ir::Operator>("third");
    view_of(owner, view, {4, 2});
    ir::CompileGraph::link(view, first);
    ir::CompileGraph::link(owner, second);
    ir::CompileGraph::link(view, third);
    auto layout = [](ir::Operator& reader, ir::Operator& weight, WeightOrder order, const char* kind) {
        WeightLayout l{&reader, &weight, nullptr, kind, {}, true};
        l.request.kind = WeightKind::MatMul;
        l.request.shape = {4, 2};
        l.request.order = order;
        return l;
    };
    ValueWeights store;
    WeightLayout a = layout(first, view, WeightOrder::OI, "MatMul OI");
    CHECK(lay_out_weight(a, store, c) == StreamUse::LaysOut);
    CHECK(stream_laid_out(owner));
    WeightLayout b = layout(second, owner, WeightOrder::IO, "MatMul IO");
    CHECK(b.use() == StreamUse::OwnCopy);
    CHECK(lay_out_weight(b, store, c) == StreamUse::OwnCopy);
    WeightLayout t = layout(third, view, WeightOrder::OI, "MatMul OI");
    CHECK(lay_out_weight(t, store, c) == StreamUse::Shares);

    const std::vector<float> values = counting(8);
    const WeightStream oi = lay_out_request(a.request, values.data(), 8, c.lowering.get());
    const WeightStream io = lay_out_request(b.request, values.data(), 8, c.lowering.get());
    REQUIRE(oi.codes != io.codes);  // the two layouts differ, so a shared stream would be wrong
    REQUIRE(owner.hard_slot().get());
    CHECK(owner.hard_slot()->doubles() == std::vector<double>(oi.codes.begin(), oi.codes.end()));
    CHECK(store.has_own_stream(second));
    CHECK_FALSE(store.has_own_stream(third));
    REQUIRE(second.value_state.ro_hard_value().get());
    CHECK(second.value_state.ro_hard_value()->doubles() == std::vector<double>(io.codes.begin(), io.codes.end()));
}

TEST_CASE("a bias that is a view of another constant: laid in from the owner's values, which its other readers keep") {
    // owner [4] <- bias (a reshape sharing its value), laid into the fc stream of the weight
    // [4, 2]; a second reader then reads the owner's values as they lie, and a third lays the
    // owner out in a layout of its own: both read the values the owner had before the
    // layout emptied it.
    CompileContext c = context_pruning(0);
    ir::CompileGraph g;
    ir::Operator& weight = g.make<ir::Operator>("weight");
    ir::Operator& owner = g.make<ir::Operator>("owner");
    ir::Operator& bias = g.make<ir::Operator>("bias");
    ir::Operator& fc = g.make<ir::Operator>("fc");
    ir::Operator& copy = g.make<ir::Operator>("copy");
    ir::Operator& other = g.make<ir::Operator>("other");
    weight.shape_ = {4, 2};
    ir::write_value(weight, ir::Bulk(counting(8)));
    owner.shape_ = bias.shape_ = {4};
    const std::vector<float> values = {0.5f, -0.25f, 1.5f, -2.0f};
    ir::write_value(owner, ir::Bulk(values));
    bias.ref_mode = ir::RefMode::ValueRef;
    bias.set_alias_target(&owner);
    for (auto [from, to] : {std::pair{&weight, &fc}, {&owner, &bias}, {&bias, &fc}, {&owner, &copy}, {&owner, &other}})
        ir::CompileGraph::link(*from, *to);
    ValueWeights store;
    WeightLayout l{&fc, &weight, &bias, "MatMul OI", {}, true};
    l.request.kind = WeightKind::MatMul;
    l.request.shape = {4, 2};
    l.request.order = WeightOrder::OI;
    CHECK(lay_out_weight(l, store, c) == StreamUse::LaysOut);
    const std::vector<double> given(values.begin(), values.end());
    CHECK(l.request.bias == given);
    CHECK(store.bias_values(bias) == given);  // the values laid in, for the fc's commands
    CHECK(stream_laid_out(owner));

    CHECK(claim_values(copy, owner, store) == StreamUse::LaysOut);
    REQUIRE(owner.value_slot().get());
    CHECK(owner.value_slot()->doubles() == given);

    WeightLayout o{&other, &owner, nullptr, "MatMul IO", {}, true};
    o.request.kind = WeightKind::MatMul;
    o.request.shape = {1, 4};
    o.request.order = WeightOrder::IO;
    CHECK(lay_out_weight(o, store, c) == StreamUse::OwnCopy);
    const WeightStream expected = lay_out_request(o.request, values.data(), 4, c.lowering.get());
    REQUIRE(other.value_state.ro_hard_value().get());
    CHECK(other.value_state.ro_hard_value()->doubles() == std::vector<double>(expected.codes.begin(), expected.codes.end()));
}

TEST_CASE("a bias with no values while compiling is refused, never laid in as none") {
    CompileContext c = context_pruning(0);
    ir::CompileGraph g;
    ir::Operator& weight = g.make<ir::Operator>("weight");
    ir::Operator& bias = g.make<ir::Operator>("computed");
    ir::Operator& fc = g.make<ir::Operator>("fc");
    weight.shape_ = {4, 2};
    ir::write_value(weight, ir::Bulk(counting(8)));
    bias.shape_ = {4};
    ir::CompileGraph::link(weight, fc);
    ir::CompileGraph::link(bias, fc);
    ValueWeights store;
    WeightLayout l{&fc, &weight, &bias, "MatMul OI", {}, true};
    l.request.kind = WeightKind::MatMul;
    l.request.shape = {4, 2};
    l.request.order = WeightOrder::OI;
    CHECK_FAILS_WITH(lay_out_weight(l, store, c), ErrorKind::Assertion, "[ERROR] fc reads computed as the bias");
}

TEST_CASE("the expansion's row of ones: a 1 x N matrix multiply weight of fp16 ones, compressed with its record") {
    // The fp16 code of 1.0: sign 0, exponent 15 (biased), mantissa 0.
    const uint16_t one = 15u << 10;
    REQUIRE(fp16::from_float(1.0f) == one);
    for (const int64_t n : {int64_t{1}, int64_t{16}, int64_t{20}, int64_t{37}}) {
        CAPTURE(n);
        CompileContext c = context_pruning(0);
        // A 1 x N weight is one row block; its tiles, column block by column block, hold
        // the row's values in order: N ones, with no bias.
        const std::vector<float> ones(static_cast<size_t>(n), 1.0f);
        const std::vector<uint16_t> codes(static_cast<size_t>(n), one);

        const OnesRow plain = lay_out_ones_row(n, c);
        CHECK(plain.values == ones);
        CHECK(plain.words == codes);
        CHECK_FALSE(plain.compression);

        // Compressed: one mask word per 16 values (bit i for value i, every value kept),
        // then the kept values' codes; the record counts both in bytes.
        c.weights.compress_matmul = true;
        const OnesRow packed = lay_out_ones_row(n, c);
        const int64_t mask_words = (n + 15) / 16;
        std::vector<uint16_t> words;
        for (int64_t g = 0; g < mask_words; ++g) {
            const int64_t in_group = std::min<int64_t>(16, n - 16 * g);
            words.push_back(static_cast<uint16_t>((uint32_t{1} << in_group) - 1));
        }
        words.insert(words.end(), codes.begin(), codes.end());
        CHECK(packed.values == ones);
        CHECK(packed.words == words);
        REQUIRE(packed.compression);
        CHECK(packed.compression->mask_len == 2 * mask_words);
        CHECK(packed.compression->compress_len == 2 * n);
        CHECK(packed.compression->scale_f16 == one);
        CHECK(packed.compression->bias_f16 == 0);
    }
}
