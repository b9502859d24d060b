// What the NPU runs of PyTorch's pooling and nearest upsampling, in plain C++: the window
// pooling configurations (non-overlapping windows that tile the input, no padding), the
// adaptive output sizes that are a mean over whole axes, the one whole upsampling factor,
// and the transposes' batch of an upsampling. Each refusal carries the front end's own
// words and names the operator or node where the cause lies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace npu::torch_ops::pool {

using Shape = std::vector<int64_t>;

enum class WindowKind { Max, Average };

// A window pooling the checks accept: the stride it steps by (the kernel where the model
// gave none) and the channels-last output [n, h / k_h, w / k_w, c].
struct WindowPool {
    Shape stride;
    Shape out_shape;
};

// The checks of a max or average pooling of the channels-last `in` [n, h, w, c], in their
// order: four axes, no padding, window sides within the engine's range (and, averaging,
// not both 1), a stride equal to the window (an empty `stride` stands for the window),
// height and width divisible by the window, and for the maximum no dilation
// (`dilation` is read only then).
WindowPool check_window_pool(WindowKind kind, const std::string& op_name, const Shape& in, const Shape& kernel,
                             const Shape& stride, const Shape& padding, const Shape& dilation);

// The channels-last axes [n, h, w, c] of a pooling's input of the model's [n, c, h, w], as
// the NPU holds it; a shape of another rank as it stands (the checks refuse its rank).
Shape channels_last_dims(const Shape& model_shape);

// Refuses the input of a pooling or upsampling operator that is not held channels last
// (its `transpose_dim` [0, 3, 1, 2]); `named` is how the operator names itself
// ("Maxpool2d operator").
void check_channels_last(const std::string& named, const std::string& op_name, const std::optional<Shape>& transpose_dim);

// The output shape of a max pooling of `in` (the model's [n, c, h, w] or [c, h, w]) rounded
// down, PyTorch's rule without ceil mode: each of height and width (h + 2 p - d (k - 1) - 1)
// / s + 1, a parameter of one entry standing for both, an empty stride for the kernel.
Shape floor_pool_shape(const Shape& in, const Shape& kernel, const Shape& stride, const Shape& padding,
                       const Shape& dilation);

// Refuses a max pooling node `node_name` in ceil mode whose output `ceil_shape` differs
// from the rounded-down `floor_shape` the NPU computes (the windows would run past the input).
void check_ceil_mode_shape(const std::string& node_name, const Shape& floor_shape, const Shape& ceil_shape);

// Refuses an adaptive average pooling of an input of `in_shape` (its last two entries
// height and width) to any output size but [1, 1], [1, W] and [H, 1]: the sizes that are
// a mean over whole axes. `output_size` is none when the record holds no list of
// integers; `output_text` is the recorded value as the host prints it.
void check_adaptive_output_size(const Shape& in_shape, const std::optional<Shape>& output_size,
                                const std::string& output_text);

// The channels-last axes an adaptive average pooling to `output_size` averages: [1, 2]
// for [1, 1], [1] for [1, w], [2] for [h, 1]; any other size is refused naming the
// operator.
Shape adaptive_reduced_axes(const std::string& op_name, const Shape& output_size);

// The factor of a nearest upsampling node `node_name` of an input of `rank` axes, from
// the recorded scale factors (height, width; `factors_text` as the host prints them):
// height and width must share one factor, the input must have four axes, and the factor
// must be whole and at least 1 (a fraction would be dropped while PyTorch keeps it).
int64_t upsample_factor(const std::string& node_name, const std::vector<double>& factors,
                        const std::string& factors_text, size_t rank);

// Refuses an upsampling of batch `n` and height `h` by `s` whose second transpose runs
// more matrices (s * n * h) than the command's batch field holds.
void check_upsample_batch(const std::string& op_name, int64_t n, int64_t h, int64_t s);

}  // namespace npu::torch_ops::pool
