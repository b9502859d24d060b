// The weight-cache arithmetic of the TorchScript optimiser: the output-channel unit of a
// convolution or matrix-multiply split, the parts a split cuts, the survey of the
// convolution weights' sizes and the decision whether the weight cache is used. Plain C++.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace npu::torch_rewrite {

using Dims = std::vector<int64_t>;

// Bytes of one output channel's weights of a [out, in, kh, kw] weight, with one bias
// element when the convolution has a bias.
int64_t conv_channel_bytes(const Dims& weight, bool has_bias);

// Output channels per part of a convolution split: the most whose weights fit
// `max_cache_size` bytes (a cache below one channel bounds nothing) and, with
// `split_cmd`, whose share of the work stays within 172800 multiply-adds; four or more
// lowered to a multiple of 4. From 0 to the output channels; 0 when `split_cmd` and one
// output channel's work alone exceeds the budget.
int64_t conv_unit_out_channel(const Dims& weight, bool has_bias, int64_t max_cache_size, int64_t out_height,
                              int64_t out_width, bool split_cmd);

// Output channels per part of a matrix-multiply split of an [in, out] weight: 32 once
// in × out reaches 17280, the whole otherwise.
int64_t matmul_unit_out_channel(int64_t in_channels, int64_t out_channels);

// The consecutive ranges [begin, end) a split into parts of `unit` channels cuts from
// `total`; the last part takes the rest. `unit` is at least 1.
struct ChannelRange {
    int64_t begin;
    int64_t end;
};
std::vector<ChannelRange> split_ranges(int64_t total, int64_t unit);

// Whether an output of that height and width needs the cache: all but 1 × 1 do (an
// unknown dimension needs it).
bool output_needs_cache(const double* height, const double* width);

// The NPU class a convolution of the survey falls in, from its weight shape, its data's
// channels and its groups; "" for one the survey does not count.
enum class ConvClass { none, conv2d, conv1d, depthwise2d, depthwise1d };
ConvClass survey_class(const Dims& weight, int64_t data_channels, int64_t groups);
const char* class_name(ConvClass c);

// The sizes the survey records, in bytes: the largest one-output-channel figure (or
// depthwise whole figure, if larger) and the largest whole figure of an ordinary
// convolution (or the first, if larger).
class WeightSurvey {
public:
    void add(ConvClass c, const Dims& weight, bool has_bias);
    int64_t min_size() const;
    int64_t max_size() const;

private:
    int64_t conv_min_ = 0, conv_max_ = 0, depthwise_max_ = 0;
};

// The weight-cache decision and the advice printed with it, one text per line.
struct CacheAdvice {
    bool use = false;
    std::vector<std::string> lines;
    // the warning among the lines (weights left in Flash), the one line a quiet compile prints
    std::string warning;
};
CacheAdvice cache_advice(double min_size, double max_size, double max_cache_size);

}  // namespace npu::torch_rewrite
