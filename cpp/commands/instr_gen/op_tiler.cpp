/*
 * Cuts a tensor into blocks small enough for one command each, keeping no state between calls.
 * Flat tiling peels a length greedily, carrying the offset and the remaining length from block to
 * block, so its offsets count elements. Channel tiling checks the plane, counts the groups and
 * gives each group the whole plane, so its offsets count channels. Limits are tested before the
 * first block is built.
 */
#include "op_tiler.hpp"

#include "common/shape_math.hpp"



namespace npu::instr::tiling {

std::vector<Block> flat_blocks(int64_t length, int64_t unit_channel, int64_t unit_width, int64_t unit_height) {
    if (unit_channel <= 0) fail("[BUG] op tiling unit_channel " + std::to_string(unit_channel) + " is not positive");
    if (length < 0) fail("[BUG] op tiling length " + std::to_string(length) + " is negative");
    int64_t row = 0, bound = 0;
    // A bound that overflows 64 bits is above any length, so the limit test is skipped in that
    // case.
    const bool too_wide = __builtin_mul_overflow(unit_width, unit_channel, &row) ||
                          __builtin_mul_overflow(row, unit_height, &bound);
    if (!too_wide && length > bound) fail("");

    std::vector<Block> blocks;
    int64_t offset = 0;
    // Each call shrinks `length` for the steps after it, so they must run from full rows down to
    // the rest. With 64 channels, width 4095 and length 600010, a row is 262080: 2 x 4095 x 64 at
    // 0, 1 x 1185 x 64 at 524160, 1 x 1 x 10 at 600000.
    auto emit = [&](int64_t height, int64_t width, int64_t channel) {
        blocks.push_back({static_cast<int64_t>(blocks.size()), offset, height, width, channel, channel});
        offset += height * width * channel;
        length -= height * width * channel;
    };
    if (row > 0 && length >= row) emit(length / row, unit_width, unit_channel);
    if (length >= unit_channel) emit(1, length / unit_channel, unit_channel);
    if (length % unit_channel != 0) emit(1, 1, length);
    return blocks;
}

std::vector<Block> channel_blocks(int64_t height, int64_t width, int64_t channel, int64_t unit_channel,
                                  int64_t unit_width, int64_t unit_height) {
    check_plane(height, width, unit_width, unit_height);
    const int64_t groups = channel_group_count(channel, unit_channel);
    if (groups > MAX_RUN_COMMANDS)
        fail("[ERROR] op tiling of " + std::to_string(channel) + " channels in groups of " +
             std::to_string(unit_channel) + " needs " + std::to_string(groups) + " commands, more than one run chains (" +
             std::to_string(MAX_RUN_COMMANDS) + ")");
    // 150 channels in groups of 64 make 3 groups, the last one holding 150 - 128 = 22.
    const int64_t last_channel = channel - (groups - 1) * unit_channel;
    std::vector<Block> blocks;
    if (groups > 0) blocks.reserve(static_cast<size_t>(groups));
    for (int64_t i = 0; i < groups; ++i)
        blocks.push_back({i, i * unit_channel, height, width, channel, i < groups - 1 ? unit_channel : last_channel});
    return blocks;
}

void check_plane(int64_t height, int64_t width, int64_t unit_width, int64_t unit_height) {
    if (height > unit_height) fail("");
    if (width > unit_width) fail("");
}

int64_t channel_group_count(int64_t channel, int64_t unit_channel) {
    if (unit_channel == 0) fail_zero_division("float division by zero");
    // A partial group counts as one (the quotient rounded up).
    int64_t groups = channel / unit_channel;
    // Division truncates toward zero, so only a positive quotient needs the step up: 130 / 64
    // becomes 3, -130 / 64 stays -2.
    if (channel % unit_channel != 0 && ((channel > 0) == (unit_channel > 0))) ++groups;
    return groups;
}

Block last_channel_block(int64_t height, int64_t width, int64_t channel, int64_t unit_channel) {
    const int64_t groups = channel_group_count(channel, unit_channel);
    const int64_t i = groups - 1;
    return {i, checked_mul(i, unit_channel), height, width, channel, channel - checked_mul(i, unit_channel)};
}

std::optional<std::pair<int64_t, int64_t>> height_width(int64_t num, int64_t unit_width, int64_t unit_height) {
    if (num < unit_width) return std::make_pair(int64_t{1}, num);
    // Counting down makes the first hit the widest: with limits of 4095, 5000 gives 2 x 2500, and
    // the prime 8191 gives no split.
    for (int64_t i = unit_width; i >= 2; --i)
        if (num % i == 0 && num / i < unit_height) return std::make_pair(num / i, i);
    return std::nullopt;
}

std::pair<int64_t, int64_t> require_height_width(int64_t num, int64_t unit_width, int64_t unit_height) {
    auto hw = height_width(num, unit_width, unit_height);
    if (!hw)
        fail("[ERROR] op tensor of " + std::to_string(num) + " pixels can't be split into height x width "
             "with height below " + std::to_string(unit_height) + " and width at most " + std::to_string(unit_width));
    return *hw;
}

}  // namespace npu::instr::tiling
