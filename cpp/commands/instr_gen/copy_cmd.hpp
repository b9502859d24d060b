// The copy command: a strided copy of a region (rows x pixels x channels, channel
// last) from one buffer into another, optionally changing the element format and
// scale, as 17-word op commands cut along the channel.
//
// Other generators (the fc command's weight rearrangement, the conversions between
// fp16 and int8/int16) build their copies with `append_copy_cmds`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "command_stream.hpp"

namespace npu::instr::copy {

// An op-command element format: its code in the format fields and its size in bytes.
struct OpFormat {
    int code;
    int64_t size;
};

// "fp16" (0, 2 bytes), "int8" (1, 1 byte), "int16" (2, 2 bytes); nullopt for anything else.
std::optional<OpFormat> op_format(const std::string& name);

struct CopyRequest {
    int64_t cmd_addr = 0;
    int64_t data_addr = 0;
    int64_t out_addr = 0;
    std::string out_format;
    std::string data_format;
    std::vector<int64_t> shape;
    int64_t data_channel_bias_width = 0;  // elements from one input pixel to the next
    int64_t out_channel_bias_width = 0;
    int64_t data_width_bias_width = 0;    // input pixels from one row to the next
    int64_t out_width_bias_width = 0;
};

// The rows, pixels per row and channels of a copy, and the width extents its
// commands use (contiguous rows get the row length chosen here).
struct CopyGeometry {
    int64_t height = 0;
    int64_t width = 0;
    int64_t channel = 0;
    int64_t data_width_bias_width = 0;
    int64_t out_width_bias_width = 0;
};

// Fails with an index error for a shape too short, and with an "[ERROR] " message for
// a region that one command's rows and pixels cannot hold.
CopyGeometry copy_geometry(const CopyRequest& r);

// Scale words and channel unit of a request, resolved by the caller.
struct CopyParams {
    uint32_t data_scale_bits = 0;
    uint32_t out_scale_bits = 0;
    int64_t unit_channel = 0;
};

// Appends the commands of one copy (none when the region has no channel). Fails with
// "[BUG] data_format/out_format %s not supported" for an unknown format, and with the
// packer's overflow message for a value too wide for its field; `out` is unchanged then.
void append_copy_cmds(CommandStream& out, const CopyRequest& r, const CopyGeometry& g, const CopyParams& p);

}  // namespace npu::instr::copy
