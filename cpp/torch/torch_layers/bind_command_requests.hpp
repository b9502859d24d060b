// What the PyTorch operators share when they write commands: the relative addresses of
// an operator's input, output and first command word, and one request to the command
// generator, whose (kinds, words) pair replaces the operator's command lists.
#pragma once

#include <string>

#include "common/address_spaces.hpp"
#include "torch/torch_layers/operation.hpp"

namespace npu::torch_ops {

// A relative address: the space's base ORed into the offset, as get_relative_addr gives it.
inline int64_t relative_addr(const char* space, int64_t offset) {
    if (offset < 0) fail("[BUG] an address in " + std::string(space) + " is asked for before the plan placed it");
    return space_base(space) | offset;
}
// An input's address: its role follows its reference chain, the offset is its own.
inline int64_t input_addr(Operation& input) { return relative_addr(space_of_role(input.io_type()), input.data_addr); }
// The operator's own output address: its own role field, never a target's.
inline int64_t output_addr(Operation& op) { return relative_addr(space_of_role(op.io_type_.text()), op.data_addr); }
inline int64_t command_addr(Operation& op) { return relative_addr("CMD", op.cmd_addr); }

// One request to the command generator (the module's `instr_gen`, looked up at the call);
// its commands replace the operator's lists.
inline void request_commands(Operation& op, const char* kind, py::handle attrs) {
    py::object generator = import("npu_compiler.v150.torch_layers").attr("instr_gen");
    py::object result = generator.attr("gen_op_cmd")(kind, attrs);
    if (py::len(result) != 2) fail("[BUG] gen_op_cmd must return (command kinds, words)");
    py::object kinds = result[py::int_(0)], words = result[py::int_(1)];
    op.cmd_type = kinds;
    op.cmd = words;
}

}  // namespace npu::torch_ops
