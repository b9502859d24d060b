// An IR operator that holds a layout, as the PyTorch operator base does: what the hook
// bodies' tests build their hand-made graphs of.
#pragma once

#include "graph_fixture.hpp"
#include "torch/torch_layers/held_layout.hpp"

namespace torch_test {

class LaidOp : public graph_test::ValueOp, public npu::torch_ops::HeldLayout {
public:
    using ValueOp::ValueOp;
};

}  // namespace torch_test
