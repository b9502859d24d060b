// What the NPU's engines can run, in one table: every front end's shape hooks refuse an
// operator through `check` on these rows, and the supported-operator notes name the same
// figures by the rows' names (`with_limits`), so a limit is stated once.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/errors.hpp"

namespace npu::limits {

enum class Limit {
    DepthwiseTaps,     // filter height * width on the depthwise engine
    DepthwiseSide,     // filter height and width on the depthwise engine
    DepthwiseStride,   // strides on the depthwise engine
    ConvSide,          // filter height and width of conv2d
    ConvStride,        // strides of conv2d: a 4-bit field
    Dilation,          // dilations of conv2d: a 4-bit field
    PoolSide,          // pooling window height and width
    Batch,             // batch (rows) of the MAC-array and transpose commands: an 8-bit field
    TransposeChannels, // channels of a height-width transpose: an 8-bit field
    PadRank,           // dimensions of a padded tensor
    DepthwiseMultiplier, // output channels per input channel of ds_conv2d: an 8-bit field
};

// The largest MAC-array row or column unit the settings take (MAC_ROW_UNIT, MAC_COL_UNIT_*).
inline constexpr int64_t LARGEST_MAC_UNIT = 255;

// The weight-row tiles one conv2d or fc command counts: an 8-bit field, so a layer reads at
// most 255 tiles of the MAC array's row unit of inputs per output (16,320 of 64).
inline constexpr int64_t WEIGHT_ROW_TILES = 255;
inline int64_t largest_weight_rows(int64_t row_unit) { return WEIGHT_ROW_TILES * row_unit; }
// The refusal of `node` (the layer as the user wrote it), reading `inputs` inputs per output
// where one command reads `largest`, with the ways round.
inline std::string weight_rows_refusal(const std::string& node, int64_t inputs, int64_t largest) {
    return "[ERROR] " + node + " reads " + std::to_string(inputs) + " inputs per output (input channels), where one "
           "NPU convolution or fully connected layer reads " + std::to_string(largest) + " at most: give the layer "
           "fewer inputs (a pooling before the flatten that feeds it, or a smaller flatten), or split it into layers "
           "of " + std::to_string(largest) + " inputs or fewer whose outputs are added";
}

// The weight-column tiles one conv2d or fc command counts: an 8-bit field too, and its output
// channels a 16-bit one, so a layer gives at most 255 tiles of the MAC array's column unit of
// outputs per position (16,320 of 64), and never more than 65,535.
inline constexpr int64_t WEIGHT_COL_TILES = 255;
inline constexpr int64_t OUT_CHANNEL_FIELD_HIGH = 65535;
inline int64_t largest_weight_cols(int64_t col_unit) {
    return std::min(WEIGHT_COL_TILES * col_unit, OUT_CHANNEL_FIELD_HIGH);
}
// The refusal of `node` (the layer as the user wrote it), giving `outputs` outputs per
// position where one command gives `largest`, with the way round.
inline std::string weight_cols_refusal(const std::string& node, int64_t outputs, int64_t largest) {
    return "[ERROR] " + node + " gives " + std::to_string(outputs) + " outputs per position (output channels), where "
           "one NPU convolution or fully connected layer gives " + std::to_string(largest) + " at most: split it into "
           "layers of " + std::to_string(largest) + " outputs or fewer whose outputs are concatenated";
}

struct HardwareLimit {
    Limit id;
    const char* name;  // how the notes name it: "{depthwise_taps}"
    int64_t low, high; // the values the engine runs, both included
    const char* what;
};

inline constexpr std::array<HardwareLimit, 11> TABLE = {{
    {Limit::DepthwiseTaps, "depthwise_taps", 1, 49, "filter height * width on the depthwise engine"},
    {Limit::DepthwiseSide, "depthwise_side", 1, 11, "filter height and width on the depthwise engine"},
    {Limit::DepthwiseStride, "depthwise_stride", 1, 4, "strides on the depthwise engine"},
    {Limit::ConvSide, "conv_side", 1, 15, "filter height and width of conv2d"},
    {Limit::ConvStride, "conv_stride", 1, 15, "strides of conv2d"},
    {Limit::Dilation, "dilation", 1, 15, "dilations of conv2d"},
    {Limit::PoolSide, "pool_side", 1, 15, "pooling window height and width"},
    {Limit::Batch, "batch", 0, 255, "batch of the MAC-array and transpose commands"},
    {Limit::TransposeChannels, "transpose_channels", 0, 255, "channels of a height-width transpose"},
    {Limit::PadRank, "pad_rank", 1, 4, "dimensions of a padded tensor"},
    {Limit::DepthwiseMultiplier, "depthwise_multiplier", 0, 255, "channel multiplier of ds_conv2d"},
}};

constexpr const HardwareLimit& row(Limit id) {
    for (const HardwareLimit& r : TABLE)
        if (r.id == id) return r;
    return TABLE[0];  // every Limit has a row (checked below)
}
constexpr bool every_limit_has_its_row() {
    for (size_t i = 0; i < TABLE.size(); ++i)
        if (static_cast<size_t>(TABLE[i].id) != i) return false;
    return true;
}
static_assert(every_limit_has_its_row(), "the table lists the limits in their order");

constexpr int64_t high(Limit id) { return row(id).high; }
constexpr bool within(Limit id, int64_t value) { return value >= row(id).low && value <= row(id).high; }

// Refuses `value` with `message` (the front end's own words) when the engine cannot run it.
inline void check(Limit id, int64_t value, const std::string& message) {
    if (!within(id, value)) fail(message);
}

// `text` with every "{name}" of a row replaced by its upper bound, and every
// "{name+1}" by the first value past it ("less than {batch+1}").
inline std::string with_limits(std::string_view text) {
    std::string out;
    size_t at = 0;
    while (at < text.size()) {
        const size_t open = text.find('{', at);
        if (open == std::string_view::npos) break;
        const size_t close = text.find('}', open);
        if (close == std::string_view::npos) break;
        std::string_view name = text.substr(open + 1, close - open - 1);
        const bool past = name.size() > 2 && name.substr(name.size() - 2) == "+1";
        if (past) name.remove_suffix(2);
        const HardwareLimit* found = nullptr;
        for (const HardwareLimit& r : TABLE)
            if (name == r.name) found = &r;
        out.append(text.substr(at, open - at));
        if (found) out += std::to_string(found->high + (past ? 1 : 0));
        else out.append(text.substr(open, close - open + 1));
        at = close + 1;
    }
    out.append(text.substr(at));
    return out;
}

}  // namespace npu::limits
