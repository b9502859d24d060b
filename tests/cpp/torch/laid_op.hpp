// An IR operator that holds a layout, as the PyTorch operator base does: what the hook
// bodies' tests build their hand-made graphs of.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "graph_fixture.hpp"
#include "torch/torch_layers/held_layout.hpp"

namespace torch_test {

class LaidOp : public graph_test::ValueOp, public npu::torch_ops::HeldLayout {
public:
    using ValueOp::ValueOp;
};

// A new LaidOp of `shape` (none: no shape yet) in `g`, reading `inputs`.
inline LaidOp& laid(graph_test::Graph& g, const std::string& name, npu::ir::Shape shape,
                    std::vector<npu::ir::Operator*> inputs = {}) {
    LaidOp& op = g.add(std::make_unique<LaidOp>(name));
    if (!shape.empty()) op.shape_ = std::move(shape);
    graph_test::Graph::link(op, inputs);
    return op;
}

}  // namespace torch_test
