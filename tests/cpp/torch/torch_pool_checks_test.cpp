// The pooling and upsampling configurations the PyTorch front end accepts: the window
// pooling checks in their order with their full messages, the engine's limits walked at
// and past each bound, the adaptive output sizes and their reduced axes, and the one whole
// upsampling factor.
#include <optional>
#include <string>
#include <vector>

#include "common/hardware_limits.hpp"
#include "lowering/pooling.hpp"
#include "test_support.hpp"
#include "torch/torch_layers/pool_checks.hpp"
#include "torch/torch_layers/reduce_axes.hpp"

using namespace npu;
using namespace npu::torch_ops::pool;
namespace limits = npu::limits;

namespace {

const char* label(WindowKind k) { return k == WindowKind::Max ? "max" : "average"; }

// The message of a refusal, or "" when the configuration passes.
std::string refusal(WindowKind kind, const Shape& in, const Shape& kernel, const Shape& stride, const Shape& padding,
                    const Shape& dilation = {1, 1}) {
    // The kind is checked here, so a case that compares the returned message also proves the
    // refusal is an assertion failure. An exception that is not an Error escapes and fails the
    // test case by itself.
    try {
        check_window_pool(kind, "p", in, kernel, stride, padding, dilation);
    } catch (const Error& e) {
        CHECK(e.kind() == ErrorKind::Assertion);
        return e.what();
    }
    return "";
}

}  // namespace

TEST_CASE("window pooling: accepted configurations, their stride and output, and the pooling form they give") {
    struct Case {
        WindowKind kind;
        Shape in, kernel, stride, out;
        int64_t out_width_bias_width;
    };
    // Shapes are batch, height, width, channels, and the window divides height and width: {1, 4,
    // 6, 3} under {2, 3} gives 4 / 2 = 2 rows and 6 / 3 = 2 columns. An empty stride stands for
    // the window, so {2, 6, 6, 5} under {1, 3} keeps 6 rows and gets 2 columns. The last number is
    // the output's width.
    const std::vector<Case> cases = {
        {WindowKind::Max, {1, 8, 8, 16}, {2, 2}, {2, 2}, {1, 4, 4, 16}, 4},
        {WindowKind::Max, {1, 4, 6, 3}, {2, 3}, {2, 3}, {1, 2, 2, 3}, 2},
        {WindowKind::Max, {1, 4, 6, 3}, {1, 1}, {1, 1}, {1, 4, 6, 3}, 6},
        {WindowKind::Max, {2, 6, 6, 5}, {1, 3}, {}, {2, 6, 2, 5}, 2},  // no stride: the window's
        {WindowKind::Average, {1, 4, 6, 3}, {2, 3}, {2, 3}, {1, 2, 2, 3}, 2},
        {WindowKind::Average, {1, 8, 8, 4}, {2, 2}, {}, {1, 4, 4, 4}, 4},
        {WindowKind::Average, {3, 2, 9, 7}, {1, 3}, {1, 3}, {3, 2, 3, 7}, 3},
        {WindowKind::Max, {1, 30, 15, 2}, {15, 15}, {15, 15}, {1, 2, 1, 2}, 1},
    };
    for (const Case& c : cases) {
        CAPTURE(label(c.kind));
        CAPTURE(list_text(c.in));
        CAPTURE(list_text(c.kernel));
        const WindowPool w = check_window_pool(c.kind, "p", c.in, c.kernel, c.stride, {0, 0}, {1, 1});
        // Comparing with the kernel covers both ways of giving a stride: one that is given has to
        // equal the window, and an empty one is filled in from it.
        CHECK(w.stride == c.kernel);
        CHECK(w.out_shape == c.out);
        const lower::PoolForm f =
            lower::window_pool(c.kind == WindowKind::Average, 0, 0, c.in, c.kernel[0], c.kernel[1]);
        CHECK(f.data_channel_bias_width == c.in[3]);
        CHECK(f.data_width_bias_width == c.in[2]);
        CHECK(f.out_channel_bias_width == c.in[3]);
        CHECK(f.out_width_bias_width == c.out_width_bias_width);
    }
    SUBCASE("an average divides by the window's area as an fp16 code") {
        // 0x4600 has exponent field 17 and fraction 512 / 1024, so it is 2^(17 - 15) * 1.5 = 6,
        // the area of 2 x 3. With a zero fraction, 0x4400 is 4, for 2 x 2.
        CHECK(lower::window_pool(true, 0, 0, {1, 4, 6, 3}, 2, 3).pool_h_w == 0x4600);
        CHECK(lower::window_pool(true, 0, 0, {1, 4, 4, 3}, 2, 2).pool_h_w == 0x4400);
    }
}

TEST_CASE("window pooling: each refusal in its order, with its full message") {
    struct Case {
        WindowKind kind;
        Shape in, kernel, stride, padding, dilation;
        std::string message;
    };
    const std::string max = "[ERROR] MaxPool operator p: ", avg = "[ERROR] AvgPool2d operator p: ";
    // A row that breaks two rules fixes their order, since only the first failure is reported. A
    // kernel side of 0 has to be stopped by the range check, ahead of the test for divisibility,
    // where it could divide nothing. The 1 x 1 window is refused for an average only; the accepted
    // cases include it for a maximum.
    const std::vector<Case> cases = {
        {WindowKind::Max, {8, 8, 16}, {2, 2}, {2, 2}, {0, 0}, {1, 1}, max + "input shape must be 4 dimensions."},
        {WindowKind::Average, {8, 8, 16}, {2, 2}, {2, 2}, {0, 0}, {}, avg + "input shape must be 4 dimensions."},
        // padding comes before the window's range, and names no operator
        {WindowKind::Max, {1, 8, 8, 1}, {16, 2}, {16, 2}, {1, 1}, {1, 1}, "[ERROR] MaxPool operator does not support padding!"},
        {WindowKind::Average, {1, 8, 8, 1}, {2, 2}, {2, 2}, {0, 1}, {}, "[ERROR] AvgPool2d operator does not support padding!"},
        {WindowKind::Max, {1, 32, 8, 1}, {16, 2}, {16, 2}, {0, 0}, {1, 1}, max + "kernel size must be within the range [1, 15]."},
        {WindowKind::Max, {1, 8, 8, 1}, {0, 2}, {0, 2}, {0, 0}, {1, 1}, max + "kernel size must be within the range [1, 15]."},
        {WindowKind::Average, {1, 8, 32, 1}, {2, 16}, {2, 16}, {0, 0}, {}, avg + "kernel size must be within the range [1, 15]."},
        {WindowKind::Average, {1, 8, 8, 1}, {1, 1}, {1, 1}, {0, 0}, {}, avg + "kernel size should not be both equat to 1"},
        {WindowKind::Max, {1, 8, 8, 1}, {2, 2}, {1, 1}, {0, 0}, {1, 1}, max + "kernel size must be equal to stride size."},
        {WindowKind::Average, {1, 8, 8, 1}, {2, 2}, {2, 1}, {0, 0}, {}, avg + "kernel size must be equal to stride size."},
        {WindowKind::Max, {1, 7, 8, 16}, {2, 2}, {2, 2}, {0, 0}, {1, 1},
         max + "input size i_h(i_w) must be divisible by kernel size k_h(k_w)!i_h=7, k_h=2 | i_w=8, k_w=2"},
        {WindowKind::Average, {1, 5, 4, 3}, {2, 2}, {}, {0, 0}, {},
         avg + "input size i_h(i_w) must be divisible by kernel size k_h(k_w)!i_h=5, k_h=2 | i_w=4, k_w=2"},
        // divisibility comes before the dilation
        {WindowKind::Max, {1, 7, 8, 16}, {2, 2}, {2, 2}, {0, 0}, {2, 2},
         max + "input size i_h(i_w) must be divisible by kernel size k_h(k_w)!i_h=7, k_h=2 | i_w=8, k_w=2"},
        {WindowKind::Max, {1, 8, 8, 16}, {2, 2}, {2, 2}, {0, 0}, {2, 2}, max + "dilation size must be both equat to 1"},
        {WindowKind::Max, {1, 8, 8, 16}, {2, 2}, {2, 2}, {0, 0}, {1, 2}, max + "dilation size must be both equat to 1"},
    };
    for (const Case& c : cases) {
        CAPTURE(c.message);
        CHECK(refusal(c.kind, c.in, c.kernel, c.stride, c.padding, c.dilation) == c.message);
    }
    SUBCASE("an average pooling reads no dilation") {
        CHECK(refusal(WindowKind::Average, {1, 8, 8, 1}, {2, 2}, {2, 2}, {0, 0}, {3, 3}).empty());
    }
}

TEST_CASE("the engine's limits of this family, at and past each bound") {
    // The bounds come from the limits table, while the message tested below spells them out as 1
    // and 15, so a changed row has to be matched by the text.
    const auto& side = limits::row(limits::Limit::PoolSide);
    for (WindowKind kind : {WindowKind::Max, WindowKind::Average}) {
        CAPTURE(label(kind));
        // The input is 2 * k high and 4 wide, so a window of k x 2 divides it at either bound. The
        // second side is 2 to keep an average with k = 1 clear of the refusal of 1 x 1 windows.
        for (int64_t k : {side.low, side.high}) {
            const Shape kernel = {k, 2};
            CHECK(refusal(kind, {1, 2 * k, 4, 1}, kernel, kernel, {0, 0}).empty());
        }
        // Here the bad side is the width, so the two loops together exercise both sides of the
        // window. A width just past the upper bound does not divide 4 either, but the range is
        // checked first.
        for (int64_t k : {side.low - 1, side.high + 1}) {
            const Shape kernel = {2, k};
            CHECK(refusal(kind, {1, 4, 4, 1}, kernel, kernel, {0, 0}).find("kernel size must be within the range [1, 15].") !=
                  std::string::npos);
        }
    }
    // The second transpose of an upsampling runs s * n * h matrices, in an 8-bit field.
    const int64_t batch = limits::high(limits::Limit::Batch);
    CHECK(batch == 255);
    // The arguments after the name are batch, height and factor. An accepted call has no result to
    // compare: a refusal would throw and fail the test case.
    check_upsample_batch("up", 1, 85, 3);   // 255
    check_upsample_batch("up", 5, 51, 1);   // 255
    CHECK_FAILS_WITH(check_upsample_batch("up", 1, 128, 2), ErrorKind::Assertion,
                     "[ERROR] NPU Compiler does not support UpSampleNearest Operator up.scale_factor * batch * h = 256 "
                     "(scale_factor * batch * h must be less than 256)!");
    // 2 * 64 * 2 = 256 is reached only with the batch counted; height times factor alone is 128
    // and would pass.
    CHECK_FAILS_WITH(check_upsample_batch("up", 2, 64, 2), ErrorKind::Assertion, "h = 256 (");
}

TEST_CASE("adaptive average pooling: the output sizes that are a mean over whole axes") {
    struct Case {
        Shape in;
        std::optional<Shape> output_size;
        bool accepted;
    };
    // Height and width are the last two axes of the input here, which is why {7, 5} with only two
    // axes also works. An entry has to be 1 or the extent of its own axis: {5, 1} fails on a
    // height of 7 although the width is 5. {7, 5} matches both extents but averages nothing, so it
    // is refused too.
    const std::vector<Case> cases = {
        {{1, 8, 7, 5}, Shape{1, 1}, true},  {{1, 8, 7, 5}, Shape{1, 5}, true},  {{1, 8, 7, 5}, Shape{7, 1}, true},
        {{1, 8, 7, 5}, Shape{5, 1}, false}, {{1, 8, 7, 5}, Shape{7, 5}, false}, {{1, 8, 7, 5}, Shape{2, 2}, false},
        {{1, 8, 7, 5}, Shape{1}, false},    {{1, 8, 7, 5}, std::nullopt, false}, {{1, 8, 1, 1}, Shape{1, 1}, true},
        {{1, 8, 1, 1}, Shape{1, 2}, false}, {{7, 5}, Shape{7, 1}, true},
    };
    for (const Case& c : cases) {
        const std::string text = c.output_size ? list_text(*c.output_size) : "None";
        CAPTURE(list_text(c.in));
        CAPTURE(text);
        if (c.accepted) {
            check_adaptive_output_size(c.in, c.output_size, text);
        } else {
            CHECK_FAILS_WITH(check_adaptive_output_size(c.in, c.output_size, text), ErrorKind::Assertion,
                             "[ERROR] NPU compiler does not support adaptive_avg_pool2d with output_size = " + text + ".");
        }
    }
    // With a single axis there is no second-to-last one to read, so the failure is an index error
    // and not the assertion of the other refusals.
    CHECK_FAILS_WITH(check_adaptive_output_size({5}, Shape{1, 1}, "[1, 1]"), ErrorKind::Index, "out of range");
}

TEST_CASE("adaptive average pooling: one reduce pass over the axes it averages") {
    struct Case {
        Shape output_size, axes, folded, passes;
    };
    // The input is {1, 7, 7, 512} with channels last, so the height is axis 1 and the width axis
    // 2. Neighbouring axes that are both reduced fold into one, 7 * 7 = 49, and kept ones can too,
    // 7 * 512 = 3584, which leaves one pass in each row.
    const std::vector<Case> cases = {
        {{1, 1}, {1, 2}, {1, 49, 512}, {1}},
        {{1, 7}, {1}, {1, 7, 3584}, {1}},
        {{7, 1}, {2}, {1, 7, 7, 512}, {2}},
    };
    for (const Case& c : cases) {
        CAPTURE(list_text(c.output_size));
        const Shape axes = adaptive_reduced_axes("a", c.output_size);
        CHECK(axes == c.axes);
        const auto passes = npu::torch_ops::reduce::reduce_passes({1, 7, 7, 512}, axes);
        CHECK(passes.shape == c.folded);
        CHECK(passes.axes == c.passes);
    }
    CHECK_FAILS_WITH(adaptive_reduced_axes("a", {2, 2}), ErrorKind::Assertion,
                     "[ERROR] AdaptiveAvgPool2d operator a: output_size [2, 2] is no mean over whole axes");
}

TEST_CASE("nearest upsampling: the one whole factor, and the refusals in their order") {
    CHECK(upsample_factor("u", {2.0, 2.0}, "[2.0, 2.0]", 4) == 2);
    CHECK(upsample_factor("u", {1.0, 1.0}, "[1.0, 1.0]", 4) == 1);
    CHECK(upsample_factor("u", {15.0, 15.0}, "[15.0, 15.0]", 4) == 15);
    const std::string same = "[ERROR] The NPU UpSampleNearest operator only supports the same scale factor for height (h) "
                             "and width (w), but the current scale_factor is ";
    CHECK_FAILS_WITH(upsample_factor("u", {2.0, 3.0}, "[2.0, 3.0]", 4), ErrorKind::Assertion, same + "[2.0, 3.0].");
    // the factors before the rank
    CHECK_FAILS_WITH(upsample_factor("u", {2.0, 3.0}, "[2.0, 3.0]", 3), ErrorKind::Assertion, same + "[2.0, 3.0].");
    CHECK_FAILS_WITH(upsample_factor("u", {2.0, 2.0}, "[2.0, 2.0]", 3), ErrorKind::Assertion,
                     "[ERROR] The input of NPU UpSampleNearest operator only supports four-dimensions tensor!");
    // The pairs are equal on purpose, to get past the check for one factor on both axes. The text
    // [x, x] coming back in the message shows that it is quoted as given, not printed again from
    // the numbers.
    for (const std::vector<double>& f : std::vector<std::vector<double>>{{1.5, 1.5}, {0.5, 0.5}, {0.0, 0.0}, {-2.0, -2.0}, {2.25, 2.25}}) {
        CAPTURE(f[0]);
        CHECK_FAILS_WITH(upsample_factor("u", f, "[x, x]", 4), ErrorKind::Assertion,
                         "[ERROR] The NPU UpSampleNearest operator u only supports a whole scale factor of 1 or more, "
                         "but the current scale_factor is [x, x].");
    }
    CHECK_FAILS_WITH(upsample_factor("u", {2.0}, "[2.0]", 4), ErrorKind::Index, "out of range");
}
