// Weight streams: a weight brought into the command generator's order from the order its
// layout tag names, and laid out, with its bias, as the command of its kind streams it,
// with the fp16 code of every value. Plain C++ over the generator's weight layouts.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "lowering.hpp"

namespace npu::lower {

// The layout tags a request may carry in "weight_format": the order of its weight shape
// and values. "HWIO", "HWCM" and "IO" are the generator's own orders; "OIHW" [out, in,
// kh, kw] becomes the conv2d order [kh, kw, in, out], "CMHW" [C, M, kh, kw] the
// ds_conv2d order [kh, kw, C, M], "OI" becomes "IO" (rows are inputs).
enum class WeightOrder { HWIO, HWCM, IO, OIHW, CMHW, OI };

// The order a tag names, or false for a text that is no layout tag.
bool weight_order(std::string_view tag, WeightOrder& order);

// `values` (laid out as `shape` in `order`) in the generator's order; `shape` becomes the
// generator's shape. A source whose count differs from the shape's is refused.
std::vector<float> to_generator_order(WeightOrder order, Shape& shape, const float* values, int64_t count);

// The command kinds that read a weight stream.
enum class WeightKind { Conv2d, Depthwise, MatMul };

// A laid-out stream: the values (weights with the bias in its places) and their fp16 codes.
struct WeightStream {
    std::vector<float> values;
    std::vector<uint16_t> codes;
};

// The stream of `kind` for `count` weight values of `shape` (the generator's order: conv2d
// [kh, kw, in, out], ds_conv2d [kh, kw, C, M], fc [in, out]) and `bias` (none when empty),
// 16-bit, without scales.
WeightStream lay_out_weights(WeightKind kind, const float* values, int64_t count, const Shape& shape,
                             const std::vector<double>& bias, const Settings& s);

}  // namespace npu::lower
