// The layout an operator's output is held in: its `transpose_dim`, the axis list that brings
// the held data back into the model's axis order (entry i is the held position of model
// axis i), or none while the data keeps the model's order. Shape inference records it on
// every operator it shapes; the consumers read it typed. Plain C++: the host base
// (bind_operation_base.hpp) mirrors each recorded layout into the attribute map the host
// reads, and the graph sources take theirs from that map, where the host gives it.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "common/errors.hpp"
#include "ir/operator.hpp"
#include "lowering/transpose.hpp"

namespace npu::torch_ops {

using LayoutAxes = std::optional<lower::Axes>;

// The recorded layout of one operator. Every member is inline or virtual, so the modules
// that read it link nothing of torch_layers.
class HeldLayout {
public:
    virtual ~HeldLayout() = default;

    // The layout shape inference recorded; a lookup error naming `transpose_dim` while none is.
    virtual LayoutAxes layout_axes() const {
        if (!layout_) fail_key("transpose_dim");
        return *layout_;
    }
    // Records the output's layout (none: the model's order).
    virtual void record_layout(LayoutAxes axes) { layout_ = std::move(axes); }

private:
    std::optional<LayoutAxes> layout_;  // none until recorded
};

// The held layout of `op`, a PyTorch operator; another front end's operator is a fault.
inline HeldLayout& held_layout(ir::Operator& op) {
    auto* held = dynamic_cast<HeldLayout*>(&op);
    if (!held) fail_type("a PyTorch operator is expected, not " + op.name_);
    return *held;
}
inline const HeldLayout& held_layout(const ir::Operator& op) { return held_layout(const_cast<ir::Operator&>(op)); }

// The output of `op` takes the layout of its input `index`.
void follow_input_layout(ir::Operator& op, size_t index);

}  // namespace npu::torch_ops
