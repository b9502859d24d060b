// Lowering: an IR operator, its geometry, its placement and the compile's settings to
// the command words it runs, written once for every front end. Plain C++ over the
// command generator's core (typed requests, field tables) and the FLOP formulas.
//
// A front end's operator hook composes what it knows (its shapes in the order the
// commands read them, its addresses, its fused activation) and calls these functions;
// each returns nothing but appends to a `CommandRun`, which keeps the words, their kinds,
// the place of the next command and the bytes every command moves (the bandwidth
// report adds them up per compile).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "commands/instr_gen/command_stream.hpp"
#include "commands/instr_gen/mac_params.hpp"
#include "commands/instr_gen/traffic.hpp"
#include "commands/instr_gen/transpose_cmd.hpp"
#include "common/address_spaces.hpp"
#include "ir/operator.hpp"

namespace npu::lower {

using Shape = std::vector<int64_t>;

// The generator's constants a compile runs with (its copy of the MAC-array and transpose
// geometry) and the switches the commands read.
struct Settings {
    instr::mac::Geometry mac{64, 32, 64};
    instr::TransposeUnits transpose{32, 64, 32};
    int64_t mac_num = 8;
    bool data_compress = false;  // the 8-bit column unit of the depthwise and deconv commands
    int64_t op_unit_channel = 64;  // channels per command of the fp16 channel and pooling kinds
    int64_t int16_unit_channel = 64;  // channels per copy of 16-bit integers (a run-time matmul weight)
    int64_t col_unit_by_switch() const { return data_compress ? mac.col_unit_8bit : mac.col_unit_16bit; }
};

// `into` plus `more`, space by space.
void add_traffic(instr::traffic::Traffic& into, const instr::traffic::Traffic& more);

class CommandRun;
// The run's commands become the operator's (its words and their kinds), in place of
// those it held.
void store_commands(ir::Operator& op, const CommandRun& run);
// The run's commands follow those the operator holds.
void append_commands(ir::Operator& op, const CommandRun& run);

// The commands of one operator, chained: each starts where the words before it end.
class CommandRun {
public:
    // `cmd_offset`: the operator's first command word, as an offset in CMD.
    explicit CommandRun(int64_t cmd_offset) : cmd_offset_(cmd_offset) {}
    // The CMD address of the next command.
    int64_t next_cmd_addr() const;
    instr::CommandStream& stream() { return stream_; }
    const instr::CommandStream& stream() const { return stream_; }
    const instr::traffic::Traffic& traffic() const { return traffic_; }
    void count(const instr::traffic::Traffic& t);

private:
    int64_t cmd_offset_;
    instr::CommandStream stream_;
    instr::traffic::Traffic traffic_;
};

// The run's commands become the operator's, their traffic its count (in place of what it held).
void store_run(ir::Operator& op, const CommandRun& run);
// The run's commands follow those the operator holds; its traffic adds to the operator's.
void append_run(ir::Operator& op, const CommandRun& run);
// The operator holds no commands and no traffic: what a writer that appends starts from,
// so that writing twice gives the same commands once.
void clear_commands(ir::Operator& op);
// A run that goes on behind the words the operator holds.
CommandRun continued_run(const ir::Operator& op);

// Operators computed at compile time, and those whose value is a view of their input's,
// write no commands.
inline bool writes_nothing(const ir::Operator& op) {
    return op.is_content_prepared_ || op.ref_mode == ir::RefMode::OptiValueRef;
}

// ---- addresses: an offset in the space that an I/O role's tensor lives in ----
// A relative address in `space`, for offsets no memory plan gives (the command chain's).
inline int64_t space_address(const char* space, int64_t offset) { return space_base(space) | offset; }
// The address `byte_offset` bytes into a block the memory plan placed at `offset` in
// `space`; an offset the plan has not given yet (negative) is an internal fault, never an
// address. Every address of a placed tensor or buffer goes through this one check.
int64_t placed_address(const char* space, int64_t offset, int64_t byte_offset = 0);
// A placed tensor of the I/O role `io_type`, at `offset` in that role's space.
inline int64_t role_address(const std::string& io_type, int64_t offset, int64_t byte_offset = 0) {
    return placed_address(space_of_role(io_type), offset, byte_offset);
}
// An input's address is no helper of its own here: a reader reaches every input through
// stream_keys.hpp's operand_address(reader, input), a constant by the stream key it asked
// for, so that no reader names a constant's bytes but through the one rule.
// The operator's own output: its own role field, never an alias target's.
inline int64_t output_address(const ir::Operator& op, int64_t byte_offset = 0) {
    return placed_address(space_of_role(op.io_type_.text()), op.data_addr, byte_offset);
}
// The operator's scratch buffer (tmp_addr, in DATA).
inline int64_t scratch_address(const ir::Operator& op, int64_t byte_offset = 0) {
    return placed_address("DATA", op.tmp_addr, byte_offset);
}
// The operator's own read-only data (ro_addr, in the space of its ro_type role).
inline int64_t read_only_address(const ir::Operator& op, int64_t byte_offset = 0) {
    return placed_address(space_of_role(op.ro_type), op.ro_addr, byte_offset);
}

// The entry checks every request is held to: a command address of 0 or more, and no
// dimension negative or of 2^32 or more ("[ERROR] gen_op_cmd <kind>: ..." lines, as the
// host entry words them).
void check_command_address(const char* kind, int64_t cmd_addr);
void check_dimensions(const char* kind, const char* key, const Shape& dims);

}  // namespace npu::lower
