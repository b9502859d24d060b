// What the PyTorch operators share when they write commands: the relative addresses of
// an operator's input and output, the lowering's settings, and a lowered run stored on the
// operator (its words and kinds replace the operator's lists).
#pragma once

#include <string>
#include <utility>

#include "common/address_spaces.hpp"
#include "common/data_formats.hpp"
#include "lowering/lowering.hpp"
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

// The settings the lowering runs with: the module's command generator's copy of the
// MAC-array and transpose geometry, and the compression and channel-unit settings.
inline lower::Settings lowering_settings() {
    py::object generator = import("npu_compiler.v150.torch_layers").attr("instr_gen");
    auto constant = [&](const char* name) { return to_int(generator.attr(name), name); };
    py::object config = import("npu_compiler.v150.torch_layers").attr("Config");
    lower::Settings s;
    s.mac = {constant("ROW_UNIT"), constant("COL_UNIT_16BIT"), constant("COL_UNIT_8BIT")};
    s.transpose = {constant("TRANS_ROW_UNIT_16BIT"), constant("TRANS_ROW_UNIT_8BIT"), constant("TRANS_COL_UNIT")};
    s.mac_num = constant("MAC_NUM");
    s.data_compress = py::bool_(config.attr("DATA_COMPRESS_ENABLE"));
    s.op_unit_channel = to_int(config.attr("OP_FP16_UNIT_CHANNEL"), "Config.OP_FP16_UNIT_CHANNEL");
    return s;
}

// The lowered commands become the operator's, their traffic its count.
inline void store_run(Operation& op, const lower::CommandRun& run) {
    lower::store_commands(op, run);
    op.cmd_kinds_listed = true;
    op.command_traffic_ = run.traffic();
}

}  // namespace npu::torch_ops
