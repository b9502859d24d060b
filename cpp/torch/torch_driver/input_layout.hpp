// What the PyTorch compile driver decides without the host: how a model input is held on
// the NPU, and which TorchScript node kinds it records itself. Plain C++.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace npu::torch_driver {

using Shape = std::vector<int64_t>;

// A model input as the NPU holds it: its shape there, and the axis order that brings that
// layout back to the model's (none when the input keeps the model's layout).
struct InputLayout {
    Shape npu_shape;
    std::optional<Shape> transpose_dim;
};

// The layout of input `name` of model shape `shape`: the model's own, or, when
// `channel_last`, channels last ([N, C, H, W] held as [N, H, W, C]; [N, C, W] as
// [N, W, C]), which only 3- and 4-dimensional inputs can be. Every dimension must be at
// least 1.
InputLayout input_layout(const std::string& name, const Shape& shape, bool channel_last);

// The node kinds the driver records itself rather than through the node-kind table:
// constants, attribute reads and the lists and tuples that bundle values (the module's
// STRUCTURAL_KINDS, which the README's table of what compiles lists).
const std::vector<std::string_view>& structural_kinds();
bool is_structural_kind(std::string_view kind);

}  // namespace npu::torch_driver
