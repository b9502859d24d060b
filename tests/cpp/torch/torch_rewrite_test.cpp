// torch_rewrite's core: the weight-cache arithmetic (units, parts, survey, decision) and
// the batch-norm fold's factors.
#include <cmath>

#include "test_support.hpp"
#include "torch/torch_rewrite/batch_norm_fold.hpp"
#include "torch/torch_rewrite/matmul_layout.hpp"
#include "torch/torch_rewrite/weight_cache.hpp"

using namespace npu;
using namespace npu::torch_rewrite;

namespace {
// Checks the arithmetic that decides how weights are split and whether a cache is worth using,
// then the batch-norm fold and the shapes of a matrix multiply written as a convolution. Expected
// byte sizes are written as element counts times S, so the counts can be read from the weight's
// dimensions. The channel units tested first are the kind of value split_ranges takes as its part
// size, and the survey's smallest and largest sizes have the form cache_advice takes as its
// bounds. The cases call the helpers with literal inputs and share no changing state.
constexpr int64_t S = 2;  // bytes of a 16-bit weight element
}

TEST_CASE("a convolution's output-channel unit: cache bound, work bound, multiple of 4") {
    const Dims w{64, 32, 3, 3};
    // One output channel holds 32 * 3 * 3 = 288 elements, plus one for the bias; the 64 output
    // channels do not enter.
    CHECK(conv_channel_bytes(w, true) == 289 * S);
    CHECK(conv_channel_bytes(w, false) == 288 * S);
    const int64_t one = conv_channel_bytes(w, true);
    struct Case {
        Dims weight;
        bool bias;
        int64_t cache, h, wd;
        // Turns on the work bound. Work is output channels * input channels * h * wd, without the
        // kernel: 64 * 64 * 32 * 32 = 4194304. Over 172800, the unit is scaled down by the ratio,
        // here 2.6 cut to 2; at 64 x 64 the ratio gives 0.6, so the unit is 0.
        bool split_cmd;
        int64_t unit;
    };
    // The unit starts from the channels that fit the cache, at most the weight's own count, and is
    // lowered to a multiple of 4 only from 4 upwards: 13 becomes 12, but 3, 2 and 1 stay. A cache
    // below one channel lifts the bound instead of giving 0.
    const Case cases[] = {
        {w, true, 13 * one, 8, 8, false, 12},           // 13 channels fit, lowered to 12
        {w, true, one - 1, 8, 8, false, 64},            // below one channel: no bound
        {w, true, one, 8, 8, false, 1},                 // exactly one channel
        {{10, 4, 1, 1}, true, 1 << 30, 8, 8, false, 8},  // ample cache: 10 lowered to 8
        {{3, 4, 1, 1}, true, 1 << 30, 8, 8, false, 3},
        {{64, 64, 3, 3}, true, 1 << 30, 32, 32, true, 2},  // work 4194304: 64 x 172800 / 4194304
        {{64, 64, 3, 3}, true, 1 << 30, 64, 64, true, 0},  // one channel's work is over budget
        {{64, 64, 3, 3}, true, 1 << 30, 64, 64, false, 64},
        {{10, 1728, 1, 1}, false, 1 << 30, 1, 10, true, 8},  // work exactly 172800: no work bound
    };
    for (const Case& c : cases)
        CHECK(conv_unit_out_channel(c.weight, c.bias, c.cache, c.h, c.wd, c.split_cmd) == c.unit);
}

TEST_CASE("a split's parts are consecutive, the last takes the rest") {
    auto ends = [](int64_t total, int64_t unit) {
        std::vector<std::pair<int64_t, int64_t>> out;
        for (const ChannelRange& r : split_ranges(total, unit)) out.emplace_back(r.begin, r.end);
        return out;
    };
    using P = std::vector<std::pair<int64_t, int64_t>>;
    // Ranges are half open, each beginning where the one before ends. 64 holds five parts of 12,
    // so the sixth has the remaining 4.
    CHECK(ends(64, 12) == P{{0, 12}, {12, 24}, {24, 36}, {36, 48}, {48, 60}, {60, 64}});
    CHECK(ends(100, 32) == P{{0, 32}, {32, 64}, {64, 96}, {96, 100}});
    CHECK(ends(10, 8) == P{{0, 8}, {8, 10}});
    CHECK(ends(3, 1) == P{{0, 1}, {1, 2}, {2, 3}});
    // An exact division must not add an empty fifth part.
    CHECK(ends(64, 16).size() == 4);
    // A unit of 0 could not advance through the channels. conv_unit_out_channel can return 0, so a
    // caller has to deal with that before splitting.
    CHECK_THROWS_WITH(split_ranges(10, 0), "[BUG] a split into parts of 0 channels");
}

TEST_CASE("a matrix multiply splits into 32 columns once its weight reaches 17280 elements") {
    // 100 * 100 = 10000 elements is under the limit, so all the columns stay together.
    CHECK(matmul_unit_out_channel(100, 100) == 100);
    CHECK(matmul_unit_out_channel(540, 64) == 32);
    CHECK(matmul_unit_out_channel(540, 32) == 32);
    // 20000 elements is over the limit, but 32 is an upper bound on the unit and there are only 20
    // columns.
    CHECK(matmul_unit_out_channel(1000, 20) == 20);
    CHECK(matmul_unit_out_channel(200, 100) == 32);
}

TEST_CASE("only a 1 x 1 output goes without the cache") {
    const double one = 1, seven = 7;
    CHECK_FALSE(output_needs_cache(&one, &one));
    CHECK(output_needs_cache(&one, &seven));
    // A null pointer is a size that is not known. With one size missing the output counts as
    // needing the cache; with both missing there is nothing to decide on.
    CHECK(output_needs_cache(nullptr, &one));
    CHECK_THROWS_WITH(output_needs_cache(nullptr, nullptr), "[ERROR] The out_height/out_width can not be None!");
}

TEST_CASE("the survey classes convolutions and keeps the largest figures") {
    CHECK(survey_class({8, 4, 3, 3}, 4, 1) == ConvClass::conv2d);
    // Two groups reading 4 input channels each are neither plain nor depthwise, so the survey
    // leaves them out.
    CHECK(survey_class({8, 4, 3, 3}, 8, 2) == ConvClass::none);
    CHECK(survey_class({16, 1, 3, 3}, 16, 16) == ConvClass::depthwise2d);
    CHECK(survey_class({32, 1, 3, 3}, 16, 16) == ConvClass::depthwise2d);  // multiplier 2
    // 6 outputs over 2 inputs is 3 per channel, not a power of two, so only the 1 x 1 kernel makes
    // this acceptable, as a plain convolution.
    CHECK(survey_class({6, 1, 1, 1}, 2, 1) == ConvClass::conv2d);           // multiplier 3, 1 x 1
    // the way round: the next power of two of output channels per input channel, or a 1 x 1 kernel
    CHECK_THROWS_WITH(survey_class({24, 1, 3, 3}, 1, 1),
                      "[ERROR] The size of Conv2D kernel h and w must be 1! A convolution whose weight reads one input "
                      "channel computes as a depthwise convolution when its output channels per input channel are a "
                      "power of two, else as a plain one of a 1 x 1 kernel; this one has 24 output channels and a "
                      "kernel of 3 x 3: give it 32 output channels (a power of two per input channel) or a 1 x 1 kernel");
    CHECK_THROWS_WITH(survey_class({6, 1, 5}, 1, 1),
                      "[ERROR] The size of Conv1D kernel must be 1! A convolution whose weight reads one input channel "
                      "computes as a depthwise convolution when its output channels per input channel are a power of "
                      "two, else as a plain one of a kernel of 1; this one has 6 output channels and a kernel of 5: "
                      "give it 8 output channels (a power of two per input channel) or a kernel of 1");
    // The multiplier is rounded up, not the total: 12 / 2 = 6 goes to 8, times 2 channels is 16.
    // The message is searched for a part because CHECK_THROWS_WITH would compare all of it.
    try {  // multiplier 6 over 2 channels: 8 per channel, 16 in all
        survey_class({12, 1, 3, 3}, 2, 2);
        FAIL("no refusal");
    } catch (const npu::Error& e) {
        CHECK(std::string(e.what()).find("this one has 12 output channels and a kernel of 3 x 3: give it 16 output") !=
              std::string::npos);
    }
    CHECK(survey_class({8, 4, 3}, 4, 1) == ConvClass::conv1d);
    CHECK(survey_class({8, 1, 3}, 8, 8) == ConvClass::depthwise1d);
    CHECK(survey_class({8, 4}, 4, 1) == ConvClass::none);
    CHECK(std::string(class_name(ConvClass::depthwise2d)) == "DepthWiseConv2D");

    WeightSurvey none;
    // An empty survey reports zeros, the pair for which cache_advice gives no advice.
    CHECK((none.min_size() == 0 && none.max_size() == 0));
    WeightSurvey conv;
    conv.add(ConvClass::conv2d, {8, 4, 3, 3}, true);
    // The smaller figure is one output channel, 4 inputs plus 1 bias; the larger is all 8 of them,
    // 40. The kernel's extent is not part of either.
    CHECK((conv.min_size() == 5 * S && conv.max_size() == 40 * S));
    WeightSurvey depthwise;
    depthwise.add(ConvClass::depthwise2d, {16, 1, 3, 3}, false);
    // A depthwise weight counts whole in both figures: 16 * 1 * 3 * 3 = 144.
    CHECK((depthwise.min_size() == 144 * S && depthwise.max_size() == 144 * S));
    // a depthwise figure between the two ordinary figures becomes the first
    WeightSurvey mixed;
    mixed.add(ConvClass::conv2d, {64, 32, 1, 1}, false);  // 32 S and 2048 S
    mixed.add(ConvClass::depthwise2d, {16, 1, 3, 3}, false);
    // Both figures are running maxima: 144 replaces 32 as the smaller one but leaves 2048 as the
    // larger.
    CHECK((mixed.min_size() == 144 * S && mixed.max_size() == 2048 * S));
}

TEST_CASE("the cache decision and its advice") {
    const CacheAdvice small = cache_advice(600, 900, 512);
    CHECK_FALSE(small.use);
    REQUIRE(small.lines.size() == 2);
    CHECK(small.lines[0] == "Cache size 512 is too small to move weights, so weights in Flash, running will be slow!\n");
    CHECK(small.lines[1] == "If you want to use cache, suggest cache should be opened at least 600 and at most 900.\n");
    // The warning is the first line without its newline; it stays empty when the cache is used.
    CHECK(small.warning == "Cache size 512 is too small to move weights, so weights in Flash, running will be slow!");
    const CacheAdvice fits = cache_advice(600, 900, 600);
    // Reaching the lower bound exactly is enough.
    CHECK(fits.use);
    CHECK(fits.warning.empty());
    CHECK(fits.lines == std::vector<std::string>{"Suggest cache should be opened at least 600 and at most 900.\n"});
    // Fractions are cut off in the text, not rounded: 700.9 prints as 700.
    CHECK(cache_advice(700.9, 800, 1000).lines[0] == "Suggest cache should be opened at least 700 and at most 800.\n");
    CHECK_FALSE(cache_advice(601, 900, 600).use);
    const CacheAdvice nothing = cache_advice(0, 0, 0);
    // With nothing to move the cache stays off, even though a size of 0 meets a bound of 0.
    CHECK((!nothing.use && nothing.lines.empty()));
}

TEST_CASE("a batch norm folds into a factor of the weight and a bias") {
    const float scale[] = {2, 1}, shift[] = {0.5f, 0}, mean[] = {1, 0}, variance[] = {3, 1}, bias[] = {5, 0};
    // The factor is scale / sqrt(variance + epsilon): 2 / sqrt(3 + 1) = 1. The bias is (bias -
    // mean) * factor + shift: (5 - 1) * 1 + 0.5 = 4.5. These values are exact in binary, so they
    // can be compared with ==, unlike the second channel's root of 2.
    const FoldedBatchNorm<float> f = fold_batch_norm(BatchNormParams<float>{scale, shift, mean, variance, bias, 2, 1.0});
    CHECK(f.factor[0] == 1.0f);
    CHECK(f.bias[0] == 4.5f);
    CHECK(f.factor[1] == doctest::Approx(1 / std::sqrt(2.0)));
    const float weight[] = {1, 2, 3, 4, 5, 6};
    // The weight is taken as 2 rows of 3, and each row is multiplied by its own factor.
    const std::vector<float> scaled = scaled_rows(weight, 2, 3, std::vector<float>{2, -1});
    CHECK(scaled == std::vector<float>{2, 4, 6, -4, -5, -6});
}

TEST_CASE("a matrix multiply's shapes as a 1x1 convolution") {
    // The leading dimensions flatten to 2 * 3 = 6 rows, which lie along the width, while the 16
    // features become channels. The kernel is the weight with its two dimensions swapped, and
    // product() restores the leading 2 and 3.
    const MatmulAsConv three = matmul_as_conv({2, 3, 16}, {16, 4});
    CHECK(three.flat_input() == Dims{6, 16});
    CHECK(three.conv_input() == Dims{1, 16, 1, 6});
    CHECK(three.conv_output() == Dims{1, 4, 1, 6});
    CHECK(three.kernel() == Dims{4, 16, 1, 1});
    CHECK(three.product() == Dims{2, 3, 4});
    const MatmulAsConv rows = matmul_as_conv({8, 16}, {16, 4});
    CHECK((rows.rows_in_width && rows.conv_input() == Dims{1, 16, 1, 8} && rows.product() == Dims{8, 4}));
    const MatmulAsConv one = matmul_as_conv({1, 16}, {16, 4});
    // A single row leaves rows_in_width false, and the width is 1.
    CHECK((!one.rows_in_width && one.conv_input() == Dims{1, 16, 1, 1} && one.conv_output() == Dims{1, 4, 1, 1}));
    CHECK(matmul_as_conv({1, 1, 16}, {16, 4}).product() == Dims{1, 1, 4});
    CHECK(matmul_as_conv({256, 1000}, {1000, 256}).kernel() == Dims{256, 1000, 1, 1});
    CHECK_THROWS_WITH(matmul_as_conv({2, 3, 5, 16}, {16, 4}), "The input data dimention of MatMul must be 3 or 2!");
    CHECK_THROWS_WITH(matmul_as_conv({16}, {16, 4}), "The input data dimention of MatMul must be 3 or 2!");
}

TEST_CASE("a product has a convolution form for data of rank 2 or 3, whatever its row count") {
    for (const Dims& d : {Dims{1, 16}, Dims{1, 1, 16}, Dims{8, 16}, Dims{1, 197, 768}, Dims{2, 1, 16}, Dims{300, 16}})
        CHECK(has_conv_form(d));
    // Ranks 1 and 4 are also what matmul_as_conv refuses with an error, so asking has_conv_form
    // first avoids it.
    for (const Dims& d : {Dims{1, 1, 1, 16}, Dims{1, 3, 5, 16}, Dims{16}, Dims{}}) CHECK_FALSE(has_conv_form(d));
}
