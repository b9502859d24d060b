// What the PyTorch operators share when they write commands: the relative addresses of
// an operator's input, output and first command word, the lowering's settings and a
// lowered run stored on the operator, and one request to the command generator, whose
// (kinds, words) pair replaces the operator's command lists.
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
inline int64_t command_addr(Operation& op) { return relative_addr("CMD", op.cmd_addr); }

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

// The lowered commands become the operator's lists, their traffic its count.
inline void store_run(Operation& op, const lower::CommandRun& run) {
    const auto& kinds = run.stream().kinds();
    py::list names(kinds.size());
    for (size_t i = 0; i < kinds.size(); ++i) names[i] = py::str(std::string(kinds[i]->name));
    op.cmd_type = names;
    op.cmd = to_list(run.stream().words());
    op.command_traffic_ = run.traffic();
}

// One request to the command generator (the module's `instr_gen`, looked up at the call):
// the command kinds and words it made.
inline std::pair<py::object, py::object> generate_commands(const char* kind, py::handle attrs) {
    py::object generator = import("npu_compiler.v150.torch_layers").attr("instr_gen");
    py::object result = generator.attr("gen_op_cmd")(kind, attrs);
    if (py::len(result) != 2) fail("[BUG] gen_op_cmd must return (command kinds, words)");
    return {result[py::int_(0)], result[py::int_(1)]};
}

// One request whose commands replace the operator's lists.
inline void request_commands(Operation& op, const char* kind, py::handle attrs) {
    auto [kinds, words] = generate_commands(kind, attrs);
    op.cmd_type = kinds;
    op.cmd = words;
}

}  // namespace npu::torch_ops
