// Zero padding, planned once for every front end: a fill of the whole output with zeros,
// then each batch item of the input copied into the output's interior, behind the leading
// pad amounts. Plain C++.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ir/copy_plan.hpp"
#include "ir/value_state.hpp"
#include "lowering/copy.hpp"
#include "lowering/lowering.hpp"

namespace npu::lower::ops {

// What a pad's shape step settles, over the axes as the tensor is held: the elements added
// before the height, width and channel axes (the last three), and the batch items of a 4-D
// tensor (1 for any other rank). The amounts after each axis are in the output's shape.
struct PadRecord {
    int64_t dim4_batch = 1, pad_h0 = 0, pad_w0 = 0, pad_c0 = 0;
};

// The fold of a pad whose input is known at compile time: `value`, a tensor of `in` (row-major),
// with `pairs` ([before, after] per axis, none below 0) of zeros around it, in the input's
// element type. A value of another element count than `in` holds is refused.
ir::Bulk padded_value(const ir::Bulk& value, const Shape& in, const std::vector<std::pair<int64_t, int64_t>>& pairs);

// The leading amounts and batch items of `pairs` ([before, after] per axis of a tensor of
// `in`, in held order) for ranks 1 to 4; an amount below 0 is no padding the commands
// make, and the caller refuses it first.
PadRecord pad_record(const Shape& in, const std::vector<std::pair<int64_t, int64_t>>& pairs);

// The copies of one batch item of `item` into its padded place: the request as it stands
// when the copy command takes it, else its rows (or, with padded channels, each row's
// pixels) cut to fit.
std::vector<ir::copy_plan::Block> pad_item_blocks(const ir::copy_plan::Block& preferred, const Shape& item);

// The commands of a pad of `in` (at `in_addr`) into `out` (at `out_addr`), appended to
// `run`: the fill, then one item's copies per batch item. A rank past the `pad_rank` limit
// is refused with `rank_refusal` before anything is written. Gives the copy request of the
// last batch item, as the command reads it when it fits.
CopyForm pad_commands(CommandRun& run, const Shape& in, const Shape& out, const PadRecord& r, int64_t in_addr,
                      int64_t out_addr, const Settings& s, const std::string& rank_refusal);

}  // namespace npu::lower::ops
