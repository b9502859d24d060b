// The commands of the first generation's reductions and of the softmax steps that work row
// by row, written through the native writer: a reduction's chain of divisions and block
// reductions (reduce_plans.hpp), and the per-row sums, divisions, shifts and maxima
// (softmax_plans.hpp). Plain C++; the operators' host edge hands in places and plans.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "conv_writes.hpp"
#include "copy_writes.hpp"
#include "reduce_plans.hpp"
#include "softmax_plans.hpp"

namespace npu::firstgen {

// The block reduction of every pass: Sum (and a listed Mean, whose passes sum divided
// copies), Mean, Max (and Any), Min (and All).
enum class ReduceCommand { Sum, Mean, Max, Min };

// The command of `type` ("Sum", "Mean", "Max", "Min", "All", "Any"); any other type is an
// internal fault: "[BUG] Reduce operators do not support the <type> operation!".
ReduceCommand reduce_command(const std::string& type, bool div_first);

// Every step of `plan` at the cursor: the data at `input`, the scratch in the common area
// from `common_offs`, the result at `output`.
void write_reduce_chain(CommandCursor& cmds, const reduce::Plan& plan, ReduceCommand command, Place input,
                        Place output, int64_t common_offs);

// A reduction of the data at `data` into the operator's own output: placed with the
// plan's scratch, the chain from the NPU area's end, the sizes reported; the record the
// operator keeps. A chain whose result is not the operator's size is an internal fault:
// "[BUG] Reduce <name> error", after the commands and before anything is reported.
AddressRecord write_reduction(const native::NativeWriter& native, AddressBook& book, const CommandWriter& op,
                              const std::string& name, const Region& data, const reduce::Plan& plan,
                              ReduceCommand command);

// What each row's command computes: the row's sum (times 1.0), the row divided by or less
// `scalar`, the row's maximum.
enum class RowOp { SumAll, DivScalar, SubScalar, OneMax };

// The rows' commands at the cursor, each with its own append flag, reading in the space
// `in_type` and writing in `out_type`. Returns the size of the last command (0 for none).
int32_t write_row_commands(CommandCursor& cmds, const std::vector<softmax::RowCommand>& rows, RowOp op,
                           uint32_t in_type, uint32_t out_type, float scalar);

}  // namespace npu::firstgen
