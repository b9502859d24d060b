// The weights of PyTorch's convolutions as the NPU's commands read them, in plain C++:
// the model's weight orders rearranged for the width-channel merge and for the transposed
// form's ordinary convolution, the shapes each form's request states, and the bound on a
// compressed weight.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "lowering/weight_request.hpp"

namespace npu::torch_ops::conv {

using Shape = std::vector<int64_t>;

// The OIHW weight [co, ci, kh, kw] of a convolution whose filter width folds into the
// channels, as the OIHW weight [co, kw * ci, kh, 1]: weight (o, c, y, x) lands at
// (o, x * ci + c, y, 0). A Conv1d weight [co, ci, k] is the case kh = 1, kw = k. Its shape
// and the merged data's are the lowering's (lowering/ops/conv.hpp).
std::vector<float> merged_width_weights(const float* values, size_t count, const Shape& oihw);

// The weight [i, o, kh, kw] of a transposed convolution as the OIHW weight [o, i, kh, kw] of
// the ordinary convolution that computes it over the zero-expanded input: the first two
// axes swapped and the kernel turned by 180 degrees, (o, i, y, x) = W(i, o, kh-1-y, kw-1-x).
std::vector<float> flipped_transposed_weights(const float* values, size_t count, const Shape& iohw);

// A depthwise weight [c * m, 1, kh, kw] as the CMHW shape [c, m, kh, kw] (its values are
// already in that order); `in_channel` c.
Shape depthwise_weight_shape(const Shape& weight, int64_t in_channel);

// The refusal of a Conv2D weight stream over the compression limit (the lowering's weight
// layout counts it); `lead` names the operator kind ("[ERROR] Conv2D operator ").
std::string over_limit_text(const char* lead, const std::string& op_name, const lower::AlignedCount& c);

// What each form lays its weight out as: the command kind, the weight's request order,
// whether the compile's weight settings rule it, and how a size refusal names it.
enum class WeightForm { Conv2d, Conv1d, Transposed, Depthwise };

// A weight's values rearranged by the reader into its request shape; an empty one takes
// them as they stand.
using Arrange = std::function<std::vector<float>(const float* values, size_t count)>;
// A copy of the values as they stand.
std::vector<float> as_is(const float* values, size_t count);

// What a convolution's weight layout did: how it took the stream, whether its settings
// compress the weight, and the values it laid out (arranged, before any pruning; empty for
// a reader that shares the stream, and for a weight whose layout writes its codes alone).
struct ConvWeights {
    lower::StreamUse use = lower::StreamUse::LaysOut;
    bool compress = false;
    std::vector<float> laid_values;
};

// Lays out the weight (input 1 of `reader`, with `bias` laid in when it has one) of a
// convolution of `form` for its request `shape` (OIHW; the depthwise form CMHW), the
// values brought into it by `arrange`. The first reader lays the constant out: pruned,
// drawn and compressed (the size bound checked first) as the settings say, except the
// depthwise weight, laid out as its values stand. A reader of the same layout shares the
// stream and holds its compression record as well; a reader of another layout lays out a
// copy of its own, uncompressed, pruned and drawn as a first layout of its form is.
ConvWeights lay_out_conv_weight(ir::Operator& reader, ir::Operator& weight, ir::Operator* bias, WeightForm form,
                                const Shape& shape, const Arrange& arrange, lower::WeightStore& store,
                                const lower::CompileContext& context);

}  // namespace npu::torch_ops::conv
