// Tiling of the 17-word op commands: a contiguous run of elements (flat tiling),
// channel groups over a height x width plane (channel tiling), and the split of a
// pixel count into height x width.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "common/errors.hpp"

namespace npu::instr::tiling {

inline constexpr int64_t OP_INS_NUM = 17;
inline constexpr int64_t UNIT_CHANNEL = 64;
inline constexpr int64_t UNIT_WIDTH = 4095;
inline constexpr int64_t UNIT_HEIGHT = 4095;
inline constexpr int64_t F32_UNIT_CHANNEL = 32;

// One op command's block; counted in elements.
struct Block {
    int64_t index;
    int64_t offset;
    int64_t height;
    int64_t width;
    int64_t channel;      // flat tiling: elements per pixel; channel tiling: the tensor's channels
    int64_t cur_channel;  // channel tiling: channels of this block (flat tiling: = channel)
};

// At most three blocks covering `length` elements: full rows, one partial row, the rest.
// Refuses (no message) a length above unit_width x unit_height x unit_channel.
std::vector<Block> flat_blocks(int64_t length, int64_t unit_channel, int64_t unit_width, int64_t unit_height);

// One block per group of `unit_channel` channels over the whole height x width plane.
// Refuses (no message) a height above unit_height or a width above unit_width, and with
// an "[ERROR] " line, before building any block, more groups than one run can chain.
std::vector<Block> channel_blocks(int64_t height, int64_t width, int64_t channel, int64_t unit_channel,
                                  int64_t unit_width, int64_t unit_height);

// Refuses (no message) a height above unit_height or a width above unit_width.
void check_plane(int64_t height, int64_t width, int64_t unit_width, int64_t unit_height);

// The number of channel groups of `unit_channel` (a partial group counting as one), and
// the block of the last group, computed without building the others.
int64_t channel_group_count(int64_t channel, int64_t unit_channel);
Block last_channel_block(int64_t height, int64_t width, int64_t channel, int64_t unit_channel);

// The most op commands one run can hold: their chained addresses must fit 32 bits.
inline constexpr int64_t MAX_RUN_COMMANDS = (int64_t{1} << 32) / (OP_INS_NUM * 4);

// [height, width] of `num` pixels: [1, num] below unit_width, else the widest width
// from unit_width down to 2 that divides num with a height below unit_height.
std::optional<std::pair<int64_t, int64_t>> height_width(int64_t num, int64_t unit_width, int64_t unit_height);
// The same, failing with an "[ERROR] " message naming `num` when there is no split.
std::pair<int64_t, int64_t> require_height_width(int64_t num, int64_t unit_width, int64_t unit_height);

}  // namespace npu::instr::tiling
