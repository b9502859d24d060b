// Lowering of the whole-tensor data moves: a tensor copied element for element, and a
// region filled with zeros. 16-bit float data.
#pragma once

#include "copy.hpp"

namespace npu::lower {

// The copy of a whole tensor of `shape`: its pixels (every dimension but the last) as one
// row of its last dimension's channels; a scalar is one pixel of one channel, an empty
// tensor no pixel.
CopyForm whole_copy(int64_t data_addr, int64_t out_addr, const Shape& shape);

// Zeros over the whole region of `shape` at `out_addr` (no command for an empty region);
// the lowering fills in `cmd_addr`, the place of the first command in the run.
struct FillForm {
    int64_t cmd_addr = 0, out_addr = 0;
    Shape shape;
};
void fill(CommandRun& run, FillForm& f);

}  // namespace npu::lower
