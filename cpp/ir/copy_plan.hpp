// Planning the Copy requests that move rows of a tensor between two buffers so that
// every value fits the fields of the copy command: channel strides of 16 bits, row
// strides of 24 bits, at most 4095 pixels per row and rows per command. Plain C++.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace npu::ir::copy_plan {

constexpr int64_t MAX_C_STRIDE = 0xFFFF;     // in_c_stride / out_c_stride
constexpr int64_t MAX_WC_STRIDE = 0xFFFFFF;  // in_wc_stride / out_wc_stride
constexpr int64_t MAX_PLANE = 4095;          // pixels per row and rows per command
constexpr int64_t UNIT_CHANNEL = 64;         // channels one fp16 command handles per pixel

// One Copy request: the [.., h, w, c] extent, the four bias widths, and where it starts
// in the source and the destination (elements after the two base addresses).
struct Block {
    std::vector<int64_t> shape;
    int64_t data_channel = 0, data_width = 1, out_channel = 0, out_width = 1;
    int64_t src_offset = 0, dst_offset = 0;
};

// True when the copy command takes `b` as it stands: its strides fit their fields and
// its pixels fold into rows and heights of at most 4095.
bool fits(const Block& b);

// `rows` rows of `length` contiguous elements, `src_pitch` elements apart in the source
// and `dst_pitch` apart in the destination.
struct Rows {
    int64_t rows = 1, length = 0, src_pitch = 0, dst_pitch = 0;
};

// Requests that copy `r` and each fit the command. `preferred` is taken alone when it
// fits; otherwise each row is cut into pixels of a channel count that divides the row
// and both pitches, the rows in runs of at most 4095; where no such count exists, row by
// row, each row in pixels of its own and a last pixel of what remains.
std::vector<Block> plan(const Rows& r, const Block& preferred);

// The plain request of `r`: one pixel per row, the pitches as channel strides.
Block row_block(const Rows& r);

}  // namespace npu::ir::copy_plan
