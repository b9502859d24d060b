// Lowering of the data moves: strided copies of rows (a copy plan's requests, each
// fitting the copy command), the fp16-to-fp32 conversion and the MCU command that runs a
// firmware routine on its parameter structure. Plain C++; 16-bit data, scales 1.
#pragma once

#include <vector>

#include "ir/copy_plan.hpp"
#include "lowering.hpp"

namespace npu::lower {

// One Copy request: `shape` [.., h, w, c] read `data_channel_bias_width` elements from one
// pixel to the next and `data_width_bias_width` pixels from one row to the next (1: the
// pixels lie contiguous), written by the `out_*` widths.
struct CopyForm {
    int64_t cmd_addr = 0, data_addr = 0, out_addr = 0;
    Shape shape;
    int64_t data_channel_bias_width = 0, data_width_bias_width = 1;
    int64_t out_channel_bias_width = 0, out_width_bias_width = 1;
};
void copy(CommandRun& run, CopyForm& f, const Settings& s);

// The requests of a copy plan, each behind the words before it; a block's offsets count
// elements after the source `src` and the destination `dst`.
void copy_blocks(CommandRun& run, const std::vector<ir::copy_plan::Block>& blocks, int64_t src, int64_t dst,
                 const Settings& s);

// `rows` moved as `preferred` when the copy command takes it, else as the copy planner
// cuts them; without a preferred request, one pixel per row.
void copy_rows(CommandRun& run, const ir::copy_plan::Rows& rows, const ir::copy_plan::Block& preferred, int64_t src,
               int64_t dst, const Settings& s);
void copy_rows(CommandRun& run, const ir::copy_plan::Rows& rows, int64_t src, int64_t dst, const Settings& s);

// A tensor of `shape` fp16 elements converted into fp32 at `out_addr`.
struct Fp16ToFp32Form {
    int64_t cmd_addr = 0, data_addr = 0, out_addr = 0;
    Shape shape;
};
void fp16_to_fp32(CommandRun& run, Fp16ToFp32Form& f);

// The MCU runs its routine `mcu_type_id` on the parameter structure at `mcu_struct_addr`.
struct McuForm {
    int64_t cmd_addr = 0, mcu_struct_addr = 0, mcu_type_id = 0;
};
void mcu(CommandRun& run, McuForm& f);

}  // namespace npu::lower
