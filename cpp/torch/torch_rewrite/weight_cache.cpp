/*
 * Does the arithmetic behind the weight cache on plain shapes and numbers, without touching a
 * graph. One path sizes splits: the unit functions choose how many output channels a part gets,
 * and split_ranges turns such a unit into channel ranges. The other surveys a model: survey_class
 * sorts a weight, WeightSurvey::add folds it into running maxima, and cache_advice judges the
 * resulting minimum and maximum against a cache size. Those maxima are the only state kept between
 * calls.
 */
#include "weight_cache.hpp"

#include <algorithm>
#include <cmath>

#include "common/data_formats.hpp"
#include "common/errors.hpp"

namespace npu::torch_rewrite {
namespace {

constexpr double ONE_MSEC_FLOPS = 172800.0;       // a convolution part's work budget
constexpr double MATMUL_SPLIT_FLOPS = 17280.0;    // the weight size a matrix-multiply split starts at
constexpr int64_t MATMUL_UNIT_CHANNEL = 32;       // a matrix-multiply part's columns

int64_t at(const Dims& d, size_t i, const char* what) {
    if (d.size() <= i) fail_index(std::string(what) + " has no entry " + std::to_string(i));
    return d[i];
}

// Python's floor division of integers.
int64_t floor_div(int64_t a, int64_t b) {
    if (b == 0) fail_zero_division("integer division or modulo by zero");
    int64_t q = a / b;
    // C++ division truncates toward zero, so an inexact quotient of operands with unlike signs is
    // one too high: -7 / 2 gives -3 and becomes -4.
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// Clearing the lowest set bit leaves nothing for 8 (8 & 7 = 0) but 4 for 6 (6 & 5). Zero passes
// too, which survey_class meets when there are fewer output channels than data channels.
bool zero_or_power_of_two(int64_t v) { return (v & (v - 1)) == 0; }

}  // namespace

int64_t conv_channel_bytes(const Dims& weight, bool has_bias) {
    // The bytes of one output channel, so entry 0 is left out. A weight [64, 32, 3, 3] has 288
    // elements per channel, 289 with a bias. A rank-3 weight fails here on entry 3.
    const int64_t area = at(weight, 2, "the weight shape") * at(weight, 3, "the weight shape") * at(weight, 1, "the weight shape");
    return (has_bias ? area + 1 : area) * S16_SIZE;
}

int64_t conv_unit_out_channel(const Dims& weight, bool has_bias, int64_t max_cache_size, int64_t out_height,
                              int64_t out_width, bool split_cmd) {
    const int64_t out_channels = at(weight, 0, "the weight shape");
    const int64_t in_channels = at(weight, 1, "the weight shape");
    const int64_t channel_bytes = conv_channel_bytes(weight, has_bias);
    int64_t cache_unit = out_channels;
    // If not even one channel fits, the cache sets no limit and cache_unit stays at all the output
    // channels.
    if (max_cache_size >= channel_bytes) {
        if (channel_bytes == 0) fail_zero_division("[BUG] a convolution weight of no elements has no channel size");
        cache_unit = std::min(out_channels, floor_div(max_cache_size, channel_bytes));
    }
    int64_t flops_unit = out_channels;
    if (split_cmd) {
        const double flops = double(out_height) * double(out_width) * double(in_channels) * double(out_channels);
        // The kernel area is not counted in the work. For a 20 x 20 output, 64 input and 128
        // output channels, flops is 3276800 and the unit 128 * 172800 / 3276800 = 6.75, cut to 6.
        if (flops >= ONE_MSEC_FLOPS) flops_unit = static_cast<int64_t>(double(out_channels) * ONE_MSEC_FLOPS / flops);
    }
    const int64_t unit = std::min(cache_unit, flops_unit);
    // Units below 4 skip the rounding, which would turn 1, 2 or 3 into 0. Larger ones drop to a
    // multiple of four: 6 becomes 4, 27 becomes 24.
    if (unit < 4) return unit;
    return static_cast<int64_t>(double(unit) / 4.0) * 4;
}

int64_t matmul_unit_out_channel(int64_t in_channels, int64_t out_channels) {
    // Multiplying as doubles avoids integer overflow. A 128 x 128 weight (16384) stays whole; 128
    // x 256 (32768) gets parts of 32 columns.
    if (double(in_channels) * double(out_channels) < MATMUL_SPLIT_FLOPS) return out_channels;
    return MATMUL_UNIT_CHANNEL > out_channels ? out_channels : MATMUL_UNIT_CHANNEL;
}

std::vector<ChannelRange> split_ranges(int64_t total, int64_t unit) {
    // A unit of 0 would make the quotient below infinite, which has no integer value to convert
    // to.
    if (unit < 1) fail("[BUG] a split into parts of " + std::to_string(unit) + " channels");
    const int64_t parts = static_cast<int64_t>(std::ceil(double(total) / double(unit)));
    std::vector<ChannelRange> out;
    // Each range ends where the next begins, and the last is cut at total: 100 channels by 32 give
    // 0-32, 32-64, 64-96 and 96-100. A total of 0 gives no ranges.
    for (int64_t i = 0; i < parts; ++i) out.push_back({i * unit, i + 1 == parts ? total : (i + 1) * unit});
    return out;
}

bool output_needs_cache(const double* height, const double* width) {
    if (!height && !width) fail("[ERROR] The out_height/out_width can not be None!");
    // A null pointer stands for an unknown dimension. With just one known the answer is true, even
    // if that one is 1.
    return !(height && width && *height == 1.0 && *width == 1.0);
}

namespace {

// The refusal of a one-channel convolution whose output channels are no power of two (it
// computes as a plain convolution of a 1 x 1 kernel) and whose kernel is larger: what it
// is and the two ways round.
std::string one_channel_refusal(const Dims& weight, int64_t data_channels) {
    const bool two_d = weight.size() == 4;
    const int64_t per_channel = floor_div(weight[0], data_channels);
    // Rounds up to the next power of two for the advice: 12 output channels over 4 data channels
    // are 3 each, so 4 each, 16 in all, is suggested.
    int64_t power = 1;
    while (power < per_channel) power *= 2;
    const std::string kernel = two_d ? std::to_string(weight[2]) + " x " + std::to_string(weight[3]) : std::to_string(weight[2]);
    return std::string(two_d ? "[ERROR] The size of Conv2D kernel h and w must be 1!" : "[ERROR] The size of Conv1D kernel must be 1!") +
           " A convolution whose weight reads one input channel computes as a depthwise convolution when its output "
           "channels per input channel are a power of two, else as a plain one of a " +
           (two_d ? "1 x 1 kernel" : "kernel of 1") + "; this one has " + std::to_string(weight[0]) +
           " output channels and a kernel of " + kernel + ": give it " + std::to_string(power * data_channels) +
           " output channels (a power of two per input channel) or a " + (two_d ? "1 x 1 kernel" : "kernel of 1");
}

}  // namespace

ConvClass survey_class(const Dims& weight, int64_t data_channels, int64_t groups) {
    const size_t rank = weight.size();
    if (rank != 4 && rank != 3) return ConvClass::none;
    // The weight's single input channel decides before groups is looked at. With 4 data channels,
    // [8, 1, 3, 3] is depthwise (2 per channel), while [12, 1, 1, 1] (3 per channel) is an
    // ordinary convolution.
    if (weight[1] == 1) {
        const int64_t multi_co = floor_div(weight[0], data_channels);
        if (zero_or_power_of_two(multi_co)) return rank == 4 ? ConvClass::depthwise2d : ConvClass::depthwise1d;
        if (rank == 4) {
            NPU_CHECK(weight[2] == 1 && weight[3] == 1, one_channel_refusal(weight, data_channels));
            return ConvClass::conv2d;
        }
        NPU_CHECK(weight[2] == 1, one_channel_refusal(weight, data_channels));
        return ConvClass::conv1d;
    }
    // Grouped convolutions reading several channels per group get no class, so add ignores them.
    if (groups != 1) return ConvClass::none;
    return rank == 4 ? ConvClass::conv2d : ConvClass::conv1d;
}

const char* class_name(ConvClass c) {
    switch (c) {
        case ConvClass::conv2d: return "Conv2D";
        case ConvClass::conv1d: return "Conv1D";
        case ConvClass::depthwise2d: return "DepthWiseConv2D";
        case ConvClass::depthwise1d: return "DepthWiseConv1D";
        case ConvClass::none: break;
    }
    return "";
}

void WeightSurvey::add(ConvClass c, const Dims& weight, bool has_bias) {
    if (c == ConvClass::none) return;
    const int64_t out_c = weight[0], in_c = weight[1];
    if (c == ConvClass::conv2d || c == ConvClass::conv1d) {
        // the kernel area is no factor of an ordinary convolution's figures
        const int64_t min_size = (has_bias ? in_c + 1 : in_c) * S16_SIZE;
        // The minimum covers one output channel, the maximum all of them: 64 outputs from 32
        // inputs with a bias count 33 and 2112 elements.
        const int64_t max_size = (has_bias ? in_c * out_c + out_c : in_c * out_c) * S16_SIZE;
        conv_min_ = std::max(conv_min_, min_size);
        conv_max_ = std::max(conv_max_, max_size);
        return;
    }
    const int64_t area = c == ConvClass::depthwise2d ? weight[2] * weight[3] : weight[2];
    const int64_t size = (has_bias ? area * in_c * out_c + in_c * out_c : area * in_c * out_c) * S16_SIZE;
    depthwise_max_ = std::max(depthwise_max_, size);
}

// A depthwise weight counts in full even toward the minimum, where an ordinary convolution counts
// one channel.
int64_t WeightSurvey::min_size() const { return std::max(conv_min_, depthwise_max_); }
// Taking min_size in keeps the maximum from falling below the minimum when a depthwise weight is
// the largest.
int64_t WeightSurvey::max_size() const { return std::max(conv_max_, min_size()); }

CacheAdvice cache_advice(double min_size, double max_size, double max_cache_size) {
    CacheAdvice advice;
    if (min_size == 0) return advice;
    auto whole = [](double v) { return std::to_string(static_cast<long long>(std::trunc(v))); };
    const std::string range = whole(min_size) + " and at most " + whole(max_size) + ".\n";
    // Only the minimum has to fit, and an equal size does: needs of 2000 to 9000 bytes still use a
    // cache of 4096.
    if (min_size > max_cache_size) {
        advice.warning = "Cache size " + whole(max_cache_size) +
                         " is too small to move weights, so weights in Flash, running will be slow!";
        advice.lines.push_back(advice.warning + "\n");
        advice.lines.push_back("If you want to use cache, suggest cache should be opened at least " + range);
        return advice;
    }
    advice.lines.push_back("Suggest cache should be opened at least " + range);
    advice.use = true;
    return advice;
}

}  // namespace npu::torch_rewrite
