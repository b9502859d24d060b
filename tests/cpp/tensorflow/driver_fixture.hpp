// Hand-built graphs for the TensorFlow drivers' plain passes: operators that count their
// FLOPs, weight values and command traffic as a family's do, made as tensors of a role.
#pragma once

#include <string>
#include <utility>

#include "commands/instr_gen/traffic.hpp"
#include "ir/compile_graph.hpp"

namespace driver_test {

class CountedOp : public npu::ir::Operator {
public:
    using npu::ir::Operator::Operator;
    int64_t flops = 0, weights = 0;
    npu::instr::traffic::Traffic traffic;
    int64_t get_flops() override { return flops; }
    int64_t get_weights_num() override { return weights; }
    npu::instr::traffic::Traffic* command_traffic_slot() override { return &traffic; }
};

// An operator of `type` and fp16 `shape` in `g`, of I/O role `role` and reference mode `mode`,
// its uid its place in the graph.
inline CountedOp& tensor(npu::ir::CompileGraph& g, const std::string& name, const std::string& type,
                         npu::ir::Shape shape, const char* role = "",
                         npu::ir::RefMode mode = npu::ir::RefMode::NoRef) {
    CountedOp& op = g.make<CountedOp>(name);
    op.uid = static_cast<int64_t>(g.size()) - 1;
    op.type_ = type;
    op.shape_ = std::move(shape);
    op.size_ = op.element_count() * npu::ir::F16_BYTES;
    op.io_type_ = role;
    op.ref_mode = mode;
    return op;
}

}  // namespace driver_test
