// Weight streams: a weight brought into the command generator's order from the order its
// layout tag names, and laid out, with its bias, as the command of its kind streams it,
// with the fp16 code of every value. Plain C++ over the generator's weight layouts.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "commands/instr_gen/weight_order.hpp"
#include "common/content_source.hpp"
#include "lowering.hpp"

namespace npu::lower {

// The layout tags a request may carry in "weight_format" and the generator's orders
// (commands/instr_gen/weight_order.hpp).
using instr::WeightOrder;
using instr::weight_order;
using instr::needs_reorder;
using instr::to_generator_order;

// The command kinds that read a weight stream.
enum class WeightKind { Conv2d, Depthwise, MatMul };

// A laid-out stream: the values (weights with the bias in its places) and their fp16 codes.
struct WeightStream {
    std::vector<float> values;
    std::vector<uint16_t> codes;
};

// What a layout makes: the laid-out values and their codes, or the codes alone (the
// values empty), written straight from the source; the codes are the same.
enum class StreamForm { ValuesAndCodes, CodesOnly };

// The stream of `kind` for `count` weight values of `shape` (the generator's order: conv2d
// [kh, kw, in, out], ds_conv2d [kh, kw, C, M], fc [in, out]) and `bias` (none when empty),
// 16-bit, without scales.
WeightStream lay_out_weights(WeightKind kind, const float* values, int64_t count, const Shape& shape,
                             const std::vector<double>& bias, const Settings& s,
                             StreamForm form = StreamForm::ValuesAndCodes);

// The codes alone of the stream of `kind` for the float32 weights (this machine's order)
// that `source` holds: read front to back, a piece at a time, where the layout reads its
// rows so (conv2d, fc); read whole first otherwise. Either reading is checked against the
// source's digest. The same codes as lay_out_weights(..., CodesOnly) of those values.
WeightStream lay_out_weight_codes(WeightKind kind, const contents::ContentSource& source, const Shape& shape,
                                  const std::vector<double>& bias, const Settings& s);

// Magnitude pruning of `n` values in place, by the command generator's rule: the smallest
// `share` percent of the magnitudes (rounded half up) set to 0.
void prune(float* values, size_t n, double share);

// Laid-out weights compressed for the weight cache (commands/instr_gen/weight_compression.hpp):
// the mask words followed by the compressed words, in one buffer, and the scale and bias
// codes the reading command takes. `range`: the clip range (none: the values' own).
struct CompressedWeights {
    std::vector<uint16_t> words;
    size_t mask_count = 0;
    uint16_t scale = 0, bias = 0;
};
CompressedWeights compress(const float* values, size_t n, const std::optional<std::array<double, 2>>& range);

}  // namespace npu::lower
