// The commands that move data for the slicing and joining operators: a slice as native
// slice commands, a join as one matrix copy per input, and the last-axis join as vector
// copies into a scratch matrix that one MCU command transposes into the output. Plain
// C++ over the native writer; each answers the address record the operator keeps.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "operator_writes.hpp"
#include "rearrange_plans.hpp"
#include "slice_plans.hpp"

namespace npu::firstgen {

// Where a tensor lies: its area and its byte offset there.
struct Region {
    int64_t cpu_type = native::CPU_COMMON_ADDR;
    int64_t offset = 0;
};

// The operator that writes: its output area (and reserved place) and placement, output bytes, first command's
// append flag and the native cell the library leaves its last command's offset in.
struct CommandWriter {
    int64_t cpu_type = native::CPU_COMMON_ADDR;
    PlannedPlace planned;
    bool resident = true;
    int64_t size = 0;
    int32_t append = 0;
    int32_t* tail = nullptr;
};

// The slice `window` of the data at `data` into the operator's own output.
AddressRecord write_slice(const native::NativeWriter& native, AddressBook& book, const CommandWriter& op,
                          const Region& data, const SliceWindow& window);

// Each input (at `inputs`, of `shapes`) copied into its band of the output of `out_shape`
// split at `axis`; only the first command carries the operator's append flag.
AddressRecord write_join_copies(const native::NativeWriter& native, AddressBook& book, const CommandWriter& op,
                                const std::vector<Region>& inputs, const std::vector<Dims>& shapes,
                                const Dims& out_shape, int64_t axis);

// The last-axis join: each input's elements as one row of a scratch matrix in the common
// area (as many bytes as the output), then the MCU command of `type_id`, whose private
// attributes [1, 0, rows, columns, scratch offset] come back with the record.
struct LastAxisJoin {
    AddressRecord record;
    std::vector<int64_t> priv_attr;
};
LastAxisJoin write_last_axis_join(const native::NativeWriter& native, AddressBook& book, const CommandWriter& op,
                                  const std::vector<Region>& inputs, const Dims& out_shape, int64_t type_id,
                                  int64_t float_size);

// Chunk copies from the data at `data` into the operator's own output (element offsets
// and lengths, `float_size` bytes each): matrix copies of one row (a Transpose's) or vector
// copies (a Tile's, a Gather's). Only the first command carries the append flag. When
// `unfilled` is not empty, copies that do not fill the output's bytes fail with it, before
// anything is reported.
enum class CopyCommand { Matrix, Vector };
AddressRecord write_chunk_copies(const native::NativeWriter& native, AddressBook& book, const CommandWriter& op,
                                 const Region& data, const std::vector<ChunkCopy>& copies, CopyCommand command,
                                 int64_t float_size, const std::string& unfilled = "");

}  // namespace npu::firstgen
