// The convolution family's hook bodies (Conv2D, DepthwiseConv2dNative) on hand-built
// graphs: the shape step and its refusals, the weights laid out by the lowering's weight
// layout (the stream's content, shared and own streams, compression), and the commands
// against words composed from the MAC field tables.
#include <algorithm>
#include <memory>

#include "commands/instr_gen/tables_mac.hpp"
#include "common/fp16.hpp"
#include "family_test.hpp"
#include "lowering/compile_context.hpp"
#include "tensorflow/graphdef_layers/conv.hpp"

namespace {

// The stride fills only the height and width places of the NHWC list; batch and channel stay 1.
// The shape step writes its results (padding, output bytes, the folding flag) back into this
// object, so each operator needs one of its own.
ConvolutionFields fields(const char* padding, int64_t stride = 1) {
    ConvolutionFields f;
    f.padding = padding;
    f.data_format = "NHWC";
    f.strides = {1, stride, stride, 1};
    f.dilations = {1, 1, 1, 1};
    return f;
}

// The fp16 codes of `values`, sorted, zeros left out: what a stream holds, whatever its order.
std::vector<uint16_t> nonzero_codes(const std::vector<double>& values) {
    // Zeros are dropped by value before the conversion, so the values given must be large enough
    // not to round to an fp16 zero; the overload for codes would drop such a code and the two
    // sides would differ.
    std::vector<uint16_t> out;
    for (double v : values)
        if (v != 0) out.push_back(fp16::from_float(static_cast<float>(v)));
    std::sort(out.begin(), out.end());
    return out;
}
std::vector<uint16_t> nonzero_codes(std::vector<uint16_t> codes) {
    // Works on its own copy, so the stream under test keeps its order and its zeros. Only code 0
    // is removed; a negative zero (0x8000) would stay and count as a value.
    codes.erase(std::remove(codes.begin(), codes.end(), uint16_t{0}), codes.end());
    std::sort(codes.begin(), codes.end());
    return codes;
}

// A convolution reading a model input of `in_shape` with a constant filter of `filter_shape`
// at WEIGHT 0x800 (and a bias of one value per output channel, negative: apart from the filter's), its output at DATA 0x1000.
struct ConvGraph {
    // Must stay ahead of the references: members are initialised in declaration order, and the
    // initialisers of `input`, `filter` and `conv` all call the graph.
    Graph g;
    ir::Operator& input;
    ir::Operator& filter;
    ir::Operator* bias = nullptr;
    ir::Operator& conv;
    std::vector<double> filter_values, bias_values;
    // `in_shape` is moved into the input tensor, so the body reads the shape back from there.
    // `filter_shape` is still needed for the bias length and is therefore not moved.
    ConvGraph(ir::Shape in_shape, ir::Shape filter_shape, bool with_bias, bool depthwise = false)
        : input(g.tensor("x", std::move(in_shape), 0x40, "in")),
          filter(g.constant("w", filter_shape, distinct(static_cast<size_t>(count_at_least_one(filter_shape)), 1.0))),
          conv(g.tensor("conv", {}, 0x1000)) {
        filter.data_addr = 0x800;
        // Two bytes per fp16 element: {1, 8, 8, 16} gives 1024 elements and 2048 bytes.
        input.size_ = count_at_least_one(*input.shape_) * 2;
        // Copied out before any weights step runs, so that a test can compare the finished stream
        // with the values it was made from.
        filter_values = filter.values();
        std::vector<ir::Operator*> inputs{&input, &filter};
        if (with_bias) {
            // A depthwise filter has one output per input channel and multiplier, so {3, 3, 4, 1}
            // takes 4 * 1 = 4 bias values; an ordinary one has its outputs in the last place, so
            // {3, 3, 16, 32} takes 32.
            const size_t out_channels = static_cast<size_t>(depthwise ? filter_shape[2] * filter_shape[3] : filter_shape[3]);
            bias = &g.constant("b", {static_cast<int64_t>(out_channels)}, distinct(out_channels, -1000.0));
            bias_values = bias->values();
            inputs.push_back(bias);
        }
        // The tensor was made with an empty shape, which still counts as a shape. Resetting it
        // leaves none, so a shape found later can only come from the shape step.
        conv.shape_.reset();
        // Kept equal to the number of linked inputs, two or three, in the order input, filter,
        // bias.
        conv.input_num_ = static_cast<int64_t>(inputs.size());
        conv.cmd_addr = 0x100;
        conv.type_ = "Conv2D";
        Graph::link(conv, inputs);
    }
    // Another convolution reading the same filter (and bias, when given).
    ir::Operator& reader(const std::string& name, ir::Operator* with_bias) {
        // Output and command addresses differ from those of `conv` (0x1000 and 0x100), so the two
        // operators do not share a place. As with `conv`, the shape is cleared and the caller has
        // to run the shape step.
        ir::Operator& r = g.tensor(name, {}, 0x2000);
        r.shape_.reset();
        std::vector<ir::Operator*> inputs{&input, &filter};
        if (with_bias) inputs.push_back(with_bias);
        r.input_num_ = static_cast<int64_t>(inputs.size());
        r.cmd_addr = 0x300;
        Graph::link(r, inputs);
        return r;
    }
};

}  // namespace

TEST_CASE("Conv2D shape: SAME padding, the engine chosen, the filter width folded when it steps whole columns") {
    struct Case {
        ir::Shape in, filter;
        const char* padding;
        int64_t stride;
        ir::Shape out;
        const char* engine;
        bool merged;
        int64_t pad_top, pad_left;
    };
    // First case: SAME at stride 1 keeps 8 rows and needs (8 - 1) * 1 + 3 - 8 = 2 rows of padding,
    // one of them on top. Second: (8 - 2) / 2 + 1 = 4, and a filter as wide as its stride never
    // reads a column twice, so the width folds into the channels. Third: 8 - 3 + 1 = 6, and the
    // single input channel sends a Conv2D to the depthwise engine.
    const Case cases[] = {
        {{1, 8, 8, 16}, {3, 3, 16, 32}, "SAME", 1, {1, 8, 8, 32}, "Conv2D", false, 1, 1},
        {{1, 8, 8, 16}, {2, 2, 16, 8}, "VALID", 2, {1, 4, 4, 8}, "Conv2D", true, 0, 0},
        {{1, 8, 8, 1}, {3, 3, 1, 4}, "VALID", 1, {1, 6, 6, 4}, "DepthwiseConv2d", false, 0, 0},
    };
    for (const Case& c : cases) {
        CAPTURE(c.engine);
        ConvGraph p(c.in, c.filter, false);
        ConvolutionFields f = fields(c.padding, c.stride);
        // A requirement and not a check, because the next line dereferences the optional shape,
        // which a failed step would leave empty.
        REQUIRE(conv2d_gen_shape(p.conv, f));
        CHECK(*p.conv.shape_ == c.out);
        // For the first case 8 * 8 * 32 elements of two bytes, 4096. The same number must reach
        // the fields as `out_bytes`, which the depthwise scratch sizing uses later.
        CHECK(p.conv.size_ == count_at_least_one(c.out) * 2);
        CHECK(f.out_bytes == p.conv.size_);
        CHECK(p.conv.cmd_op == c.engine);
        CHECK(f.merge_width_channel == c.merged);
        CHECK(f.pad_top == c.pad_top);
        CHECK(f.pad_left == c.pad_left);
        CHECK(p.conv.extra_info_ ==
              std::string("NHWC, strides: [1, ") + std::to_string(c.stride) + ", " + std::to_string(c.stride) + ", 1], " +
                  c.padding);
    }
}

TEST_CASE("convolution shape: an input without a shape waits, every other fault is refused") {
    SUBCASE("no input shape yet") {
        ConvGraph p({1, 8, 8, 16}, {3, 3, 16, 32}, false);
        // A missing input shape is no error: the step returns false and leaves the output without
        // a shape, so a caller can tell waiting from failure.
        p.input.shape_.reset();
        ConvolutionFields f = fields("SAME");
        CHECK_FALSE(conv2d_gen_shape(p.conv, f));
        CHECK_FALSE(p.conv.shape_.has_value());
    }
    SUBCASE("the refusals") {
        // Each refusal gets a fresh graph and fresh fields, with one thing wrong in it, so the
        // message can have only one cause.
        ConvGraph nchw({1, 8, 8, 16}, {3, 3, 16, 32}, false);
        ConvolutionFields f = fields("SAME");
        f.data_format = "NCHW";
        CHECK_FAILS_WITH(conv2d_gen_shape(nchw.conv, f), ErrorKind::Assertion, "conv data format error");
        ConvGraph variable({1, 8, 8, 16}, {3, 3, 16, 32}, false);
        // The constant filter counts as prepared; clearing the flag makes it look like a tensor
        // computed at run time, which cannot be laid out as weights.
        variable.filter.is_content_prepared_ = false;
        ConvolutionFields g = fields("SAME");
        CHECK_FAILS_WITH(conv2d_gen_shape(variable.conv, g), ErrorKind::Assertion, "Conv2D input op1 must be prepared");
        // Channels and filter are valid for a depthwise convolution here, so SAME is the only
        // thing to refuse. Conv2D accepts the same padding, as the shape cases show.
        ConvGraph padded({1, 8, 8, 4}, {3, 3, 4, 1}, false);
        ConvolutionFields h = fields("SAME");
        CHECK_FAILS_WITH(ds_conv2d_gen_shape(padded.conv, h), ErrorKind::Assertion, "padding mode: SAME is not supported");
        ConvGraph constants({1, 8, 8, 4}, {3, 3, 4, 1}, false);
        // The filter is prepared already, so marking the input as well makes every input a
        // constant. The compile-time hook refuses this instead of computing a value.
        constants.input.is_content_prepared_ = true;
        CHECK_FAILS_WITH(conv_prepare_content(constants.conv), ErrorKind::Assertion,
                         "a convolution of constants is not supported");
    }
}

TEST_CASE("Conv2D weights: one stream with the bias inside, shared by a like reader, copied for another") {
    ConvGraph p({1, 8, 8, 16}, {3, 3, 16, 32}, true);
    ConvolutionFields f = fields("SAME");
    // The shape step has to come first: the weights step is handed the same fields and reads what
    // was derived there.
    REQUIRE(conv2d_gen_shape(p.conv, f));
    Weights weights;
    lower::RequestRecord request;
    conv2d_update_weights(p.conv, f, true, weights, request);

    CHECK(p.filter.weights_processed_);
    CHECK(p.bias->weights_processed_);
    CHECK_FALSE(p.filter.weights_stream_.empty());
    // The stream holds every filter value and every bias value, as fp16 codes, and zeros.
    std::vector<double> both = p.filter_values;
    // Filter and bias are joined in plain order. The comparison sorts both sides, so it checks
    // which values the stream holds and leaves their order to the layout.
    both.insert(both.end(), p.bias_values.begin(), p.bias_values.end());
    const std::vector<uint16_t>& codes = weights.kept[&p.filter].codes;
    // Up to 3 * 3 * 16 * 32 = 4608 filter values and 32 bias values. Comparing the counts first
    // tells a lost or doubled value from a changed one.
    CHECK(nonzero_codes(codes).size() == nonzero_codes(both).size());
    CHECK(nonzero_codes(codes) == nonzero_codes(both));
    // The filter's size becomes that of the stream, two bytes per code, with the filling zeros and
    // the bias counted in; it is no longer the size of the filter's own shape.
    CHECK(p.filter.size_ == static_cast<int64_t>(codes.size()) * 2);
    CHECK(weights.kept[p.bias].values->empty());  // laid into the stream
    // The request records the filter's shape as the graph gives it, not the length of the laid-out
    // stream.
    CHECK(*request.get<ir::Shape>("weight_shape") == ir::Shape{3, 3, 16, 32});
    CHECK(*request.get<std::string>("weight_format") == "HWIO");
    CHECK(*request.get<bool>("compress_enable") == false);

    // doctest runs the whole case again for each subcase, so both readers start from a stream that
    // only the first convolution has laid out.
    SUBCASE("a reader of the same filter and bias shares the stream") {
        ir::Operator& like = p.reader("like", p.bias);
        ConvolutionFields g = fields("SAME");
        REQUIRE(conv2d_gen_shape(like, g));
        lower::RequestRecord r;
        conv2d_update_weights(like, g, true, weights, r);
        // Sharing depends on the bias too, since its values sit inside the stream: this reader has
        // the same filter, bias and fields, and so needs no codes of its own.
        CHECK_FALSE(weights.has_own_stream(like));
        CHECK(weights.kept[&p.filter].codes == codes);
    }
    SUBCASE("a reader without the bias lays out a copy of the values before, into its own data") {
        // The shared stream has the bias mixed in and would give this reader wrong weights. It
        // needs the filter's original values, which must still be available after the first
        // layout.
        ir::Operator& other = p.reader("other", nullptr);
        ConvolutionFields g = fields("SAME");
        REQUIRE(conv2d_gen_shape(other, g));
        lower::RequestRecord r;
        conv2d_update_weights(other, g, false, weights, r);
        REQUIRE(weights.has_own_stream(other));
        // Compared with the filter values alone: one bias code in the copy would make the lists
        // differ.
        CHECK(nonzero_codes(weights.kept[&other].own_codes) == nonzero_codes(p.filter_values));
        // The copy takes space as the reader's own read-only data, again two bytes per code, while
        // the filter's size keeps describing the shared stream.
        CHECK(other.ro_size == static_cast<int64_t>(weights.kept[&other].own_codes.size()) * 2);
        CHECK(weights.kept[&p.filter].codes == codes);  // the shared stream stays
    }
}

TEST_CASE("Conv2D weights: compression when the settings choose it, refused past the limit before any change") {
    auto context = std::make_shared<lower::CompileContext>();
    // Compression is on for Conv2D only, and both exclusion lists are set but empty, so no name is
    // kept out of it. The limit is left to the subcases, as it decides between them.
    context->weights.compress_conv2d = true;
    context->weights.compress_matmul = false;
    context->weights.excluded = std::vector<std::string>{};
    context->weights.conv2d_excluded = std::vector<std::string>{};
    context->weights.mac_unit = int64_t{64};
    context->weights.print_weights = true;
    SUBCASE("compressed: the record kept, the name and shape printed") {
        // 1 << 20 is 1048576, far above the 4608 filter values, so the limit does not interfere.
        context->weights.compress_limit = int64_t{1 << 20};
        ConvGraph p({1, 8, 8, 16}, {3, 3, 16, 32}, true);
        // The settings reach the weights step through the operator, so the context must be
        // attached before that step runs.
        p.conv.set_graph_context(context);
        ConvolutionFields f = fields("SAME");
        REQUIRE(conv2d_gen_shape(p.conv, f));
        Weights weights;
        lower::RequestRecord request;
        conv2d_update_weights(p.conv, f, true, weights, request);
        REQUIRE(p.filter.weights_compression_);
        // The two lengths are in bytes and the stream is in 16-bit codes, hence the factor 2. Mask
        // and compressed data together must fill the kept stream exactly.
        CHECK(static_cast<size_t>(p.filter.weights_compression_->mask_len + p.filter.weights_compression_->compress_len) ==
              weights.kept[&p.filter].codes.size() * 2);
        CHECK(*request.get<bool>("compress_enable"));
        CHECK(weights.printed == std::vector<std::string>{"w: [3, 3, 16, 32]"});
    }
    SUBCASE("past the limit") {
        // The filter's 4608 values exceed 100. The shape step does not look at this limit, so it
        // still succeeds and the refusal comes from the weights step.
        context->weights.compress_limit = int64_t{100};
        ConvGraph p({1, 8, 8, 16}, {3, 3, 16, 32}, true);
        p.conv.set_graph_context(context);
        ConvolutionFields f = fields("SAME");
        REQUIRE(conv2d_gen_shape(p.conv, f));
        Weights weights;
        lower::RequestRecord request;
        CHECK_FAILS_WITH(conv2d_update_weights(p.conv, f, true, weights, request), ErrorKind::Assertion,
                         "conv Conv2D weight num cannot be greater than 100");
        // The refusal must come before anything is written: a filter marked as processed but
        // without a stream would mislead its next reader.
        CHECK_FALSE(p.filter.weights_processed_);
        CHECK(weights.kept[&p.filter].codes.empty());
    }
}

TEST_CASE("Conv2D commands: one conv2d command over the stream, recorded under the request's names") {
    ConvGraph p({1, 8, 8, 16}, {3, 3, 16, 32}, true);
    ConvolutionFields f = fields("SAME");
    REQUIRE(conv2d_gen_shape(p.conv, f));
    Weights weights;
    lower::RequestRecord request;
    conv2d_update_weights(p.conv, f, true, weights, request);
    for (bool relu : {false, true}) {
        CAPTURE(relu);
        // A fresh record for each round, so no key from the round before can satisfy a check.
        lower::RequestRecord r;
        conv_write_op_cmd(p.conv, f, false, true, relu, weights, r);
        const Words& w = p.conv.cmd_words;
        REQUIRE(!p.conv.cmd_kinds.empty());
        CHECK(p.conv.cmd_kinds[0] == "conv2d");
        CHECK(p.conv.cmd_kinds.size() == (relu ? 2u : 1u));
        // An address field holds the region's bits joined with the offset inside it. The input has
        // the role "in", so its offset 0x40 lies in DATA_IN and not in DATA.
        CHECK(field(w, 0, NPU_FIELD(tables::CONV2D, "data_addr")) == (DATA_IN | 0x40));
        CHECK(field(w, 0, NPU_FIELD(tables::CONV2D, "weight_addr")) == (WEIGHT | 0x800));
        CHECK(field(w, 0, NPU_FIELD(tables::CONV2D, "out_addr")) == (DATA | 0x1000));
        CHECK(field(w, 0, NPU_FIELD(tables::CONV2D, "in_channel")) == 16);
        CHECK(field(w, 0, NPU_FIELD(tables::CONV2D, "out_channel")) == 32);
        CHECK(field(w, 0, NPU_FIELD(tables::CONV2D, "data_height")) == 8);
        CHECK(field(w, 0, NPU_FIELD(tables::CONV2D, "data_width")) == 8);
        CHECK(field(w, 0, NPU_FIELD(tables::CONV2D, "filter_height")) == 3);
        CHECK(field(w, 0, NPU_FIELD(tables::CONV2D, "filter_width")) == 3);
        CHECK(field(w, 0, NPU_FIELD(tables::CONV2D, "padding_top")) == 1);
        CHECK(field(w, 0, NPU_FIELD(tables::CONV2D, "padding_right")) == 1);
        CHECK(field(w, 0, NPU_FIELD(tables::CONV2D, "stride_width")) == 1);
        CHECK(field(w, 0, NPU_FIELD(tables::CONV2D, "add_bias")) == 1);
        CHECK(field(w, 0, NPU_FIELD(tables::CONV2D, "out_height")) == 8);
        CHECK(field(w, 0, NPU_FIELD(tables::CONV2D, "out_width")) == 8);
        CHECK(*r.get<int64_t>("cmd_addr") == (CMD | 0x100));
        CHECK(*r.get<int64_t>("weight_addr") == (WEIGHT | 0x800));
        // Counted in codes, whereas the filter's `size_` counts bytes, twice as many.
        CHECK(*r.get<int64_t>("weight_len") == static_cast<int64_t>(weights.kept[&p.filter].codes.size()));
        CHECK(*r.get<int64_t>("padding_bottom") == 1);
        CHECK(r.find("scale") == nullptr);  // not compressed
    }
}

TEST_CASE("DepthwiseConv2dNative: the filter laid out as it stands, the command between two transposes") {
    // The last argument makes the bias length 4 * 1 instead of the filter's last place, which is
    // only 1 here.
    ConvGraph p({1, 8, 8, 4}, {3, 3, 4, 1}, true, true);
    p.conv.type_ = "DepthwiseConv2dNative";
    ConvolutionFields f = fields("VALID");
    REQUIRE(ds_conv2d_gen_shape(p.conv, f));
    CHECK(*p.conv.shape_ == ir::Shape{1, 6, 6, 4});
    CHECK(p.conv.cmd_op == "DepthwiseConv2d");
    // The scratch holds the planar result, 6 * 6 * 4 * 2 = 288 bytes. The output buffer first
    // receives the planar input, 8 * 8 * 4 * 2 = 512 bytes, so its size grows to the larger of the
    // two. This needs `out_bytes` and therefore follows the shape step.
    ds_conv2d_acquire_tmp_size(p.conv, f);
    CHECK(p.conv.tmp_size == f.out_bytes);
    CHECK(p.conv.size_ == std::max<int64_t>(8 * 8 * 4 * 2, f.out_bytes));  // the planar copy of the input first

    // Pruning would zero values: the depthwise filter is laid out as its values stand.
    auto context = std::make_shared<lower::CompileContext>();
    // The policy asks for pruning whatever the name. If the depthwise step obeyed it, the zeroed
    // values would vanish from `nonzero_codes` and the comparison below would fail.
    context->weights.policy = [](const std::string&) {
        lower::WeightPolicy policy;
        policy.prune_share = 50;
        policy.prunes = true;
        return policy;
    };
    p.conv.set_graph_context(context);
    Weights weights;
    lower::RequestRecord request;
    ds_conv2d_update_weights(p.conv, true, weights, request);
    std::vector<double> both = p.filter_values;
    both.insert(both.end(), p.bias_values.begin(), p.bias_values.end());
    CHECK(nonzero_codes(weights.kept[&p.filter].codes) == nonzero_codes(both));
    CHECK(*request.get<ir::Shape>("data_shape") == ir::Shape{1, 4, 8, 8});  // NCHW
    CHECK(*request.get<std::string>("weight_format") == "HWCM");

    // No memory plan runs in this test, so the scratch is placed by hand. The middle command
    // writes there and the last one reads there, so the address must be set before the commands
    // are written.
    p.conv.tmp_addr = 0x4000;
    lower::RequestRecord r;
    conv_write_op_cmd(p.conv, f, true, true, false, weights, r);
    const std::vector<std::string> kinds{"transpose", "ds_conv2d", "transpose"};
    CHECK(p.conv.cmd_kinds == kinds);
    const Words& w = p.conv.cmd_words;
    // The commands lie end to end in one word list, so the convolution starts after the words of
    // one transpose; `back` adds the convolution's own length to find the second.
    const size_t ds = words_of(tables::TRANSPOSE);
    CHECK(field(w, 0, NPU_FIELD(tables::TRANSPOSE, "data_addr")) == (DATA_IN | 0x40));
    CHECK(field(w, 0, NPU_FIELD(tables::TRANSPOSE, "out_addr")) == (DATA | 0x1000));  // planar, in the output region
    CHECK(field(w, ds, NPU_FIELD(tables::DS_CONV2D, "data_addr")) == (DATA | 0x1000));
    CHECK(field(w, ds, NPU_FIELD(tables::DS_CONV2D, "weight_addr")) == (WEIGHT | 0x800));
    CHECK(field(w, ds, NPU_FIELD(tables::DS_CONV2D, "out_addr")) == (DATA | 0x4000));
    CHECK(field(w, ds, NPU_FIELD(tables::DS_CONV2D, "channel")) == 4);
    CHECK(field(w, ds, NPU_FIELD(tables::DS_CONV2D, "filter_height")) == 3);
    CHECK(field(w, ds, NPU_FIELD(tables::DS_CONV2D, "add_bias")) == 1);
    CHECK(field(w, ds, NPU_FIELD(tables::DS_CONV2D, "out_height")) == 6);
    const size_t back = ds + words_of(tables::DS_CONV2D);
    // The way back: the planar result goes from the scratch to the output region, over the planar
    // input, which the convolution has finished reading by then.
    CHECK(field(w, back, NPU_FIELD(tables::TRANSPOSE, "data_addr")) == (DATA | 0x4000));
    CHECK(field(w, back, NPU_FIELD(tables::TRANSPOSE, "out_addr")) == (DATA | 0x1000));
    CHECK(w.size() == back + words_of(tables::TRANSPOSE));
    // The recorded address is that of the convolution and not of the transpose before it: 0x100
    // plus four bytes for each word that comes first.
    CHECK(*r.get<int64_t>("cmd_addr") == (CMD | (0x100 + 4 * static_cast<int64_t>(ds))));
    CHECK(conv_flops(p.conv, f, true, true) > 0);
    // 36 filter values and 4 bias values, 40 in all.
    CHECK(conv_weights_num(p.conv, true) == 3 * 3 * 4 + 4);
}

TEST_CASE("DepthwiseConv2dNative of one channel and multiplier 1: the command alone, no scratch asked for") {
    // Once every depthwise asked for its scratch's address, placed or not: the memory plan
    // gives none to an operator of no scratch, and the compile stopped with a [BUG].
    for (bool with_bias : {false, true}) {
        CAPTURE(with_bias);
        // With one channel, NHWC {1, 6, 6, 1} and NCHW {1, 1, 6, 6} hold their elements in the
        // same order, so both transposes and the scratch between them can be left out.
        ConvGraph p({1, 6, 6, 1}, {3, 3, 1, 1}, with_bias, true);
        p.conv.type_ = "DepthwiseConv2dNative";
        ConvolutionFields f = fields("VALID");
        REQUIRE(ds_conv2d_gen_shape(p.conv, f));
        CHECK(*p.conv.shape_ == ir::Shape{1, 4, 4, 1});
        ds_conv2d_acquire_tmp_size(p.conv, f);
        CHECK(p.conv.tmp_size == 0);
        // Only the result, 32 bytes. The input takes 6 * 6 * 2 = 72, so a size raised for a planar
        // copy, as with four channels, would show here.
        CHECK(p.conv.size_ == 4 * 4 * 2);
        Weights weights;
        lower::RequestRecord request;
        ds_conv2d_update_weights(p.conv, with_bias, weights, request);
        // Guards the test's own premise: the write step below has to manage without a scratch
        // address.
        REQUIRE(p.conv.tmp_addr < 0);  // not placed
        lower::RequestRecord r;
        conv_write_op_cmd(p.conv, f, true, with_bias, false, weights, r);
        CHECK(p.conv.cmd_kinds == std::vector<std::string>{"ds_conv2d"});
        const Words& w = p.conv.cmd_words;
        CHECK(w.size() == words_of(tables::DS_CONV2D));
        // The convolution reads the model input and writes the output region directly, where the
        // version with transposes goes through DATA for both.
        CHECK(field(w, 0, NPU_FIELD(tables::DS_CONV2D, "data_addr")) == (DATA_IN | 0x40));
        CHECK(field(w, 0, NPU_FIELD(tables::DS_CONV2D, "out_addr")) == (DATA | 0x1000));
        CHECK(field(w, 0, NPU_FIELD(tables::DS_CONV2D, "add_bias")) == (with_bias ? 1 : 0));
        CHECK(field(w, 0, NPU_FIELD(tables::DS_CONV2D, "out_height")) == 4);
    }
}
