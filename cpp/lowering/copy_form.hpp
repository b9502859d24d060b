// Lowering of one strided copy of a region: 16-bit float data, scales 1.
#pragma once

#include "lowering.hpp"

namespace npu::lower {

// One Copy request: `shape` [.., h, w, c] read `data_channel_bias_width` elements from one
// pixel to the next and `data_width_bias_width` pixels from one row to the next (1 on both
// sides: the pixels lie contiguous, in rows whose length the command picks), written by
// the `out_*` widths.
struct CopyForm {
    int64_t cmd_addr = 0, data_addr = 0, out_addr = 0;
    Shape shape;
    int64_t data_channel_bias_width = 0, data_width_bias_width = 1;
    int64_t out_channel_bias_width = 0, out_width_bias_width = 1;
};

// The copy commands, one per group of channels (Settings::op_unit_channel, at most the
// channel field's limit); none for an empty region.
void copy(CommandRun& run, CopyForm& f, const Settings& s);

}  // namespace npu::lower
