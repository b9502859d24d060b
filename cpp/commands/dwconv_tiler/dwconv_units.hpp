// A depthwise convolution too large for the cache, computed in units: each unit copies a
// tile of the input into the cache, convolves it there and copies the output tile out.
// The unit's size (a closed formula over the cache size), the walk over the output with
// each unit's border paddings, and one unit's three commands (Copy in, ds_conv2d, Copy
// out) as the command generator's typed requests. Plain C++; 16-bit data throughout,
// positions in elements, offsets and sizes in bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "commands/instr_gen/command_stream.hpp"
#include "commands/instr_gen/copy_cmd.hpp"
#include "commands/instr_gen/depthwise_cmd.hpp"

namespace npu::dwconv {

using Dims = std::vector<int64_t>;

// The weight layouts a unit reads: [kh, kw, C, M], or [C * M, -, kh, kw] with the input's
// channel count giving C.
enum class WeightLayout { HWCM, CMHW };

// "HWCM" or "CMHW"; anything else fails "[ERROR] dsconv weight format: %s unsupport!".
WeightLayout weight_layout(const std::string& w_format);

// Kernel height and width, input channels and channel multiplier.
struct Kernel {
    int64_t f_h = 0, f_w = 0, channel = 0, multi = 0;
};
// `in_shape` [N, H, W, C] is read for CMHW only (its channels).
Kernel kernel_of(const Dims& in_shape, const Dims& w_shape, WeightLayout layout);

// The output rows and columns one unit produces and the input rows and columns they read.
struct UnitSize {
    int64_t out_h = 0, out_w = 0, in_h = 0, in_w = 0;
};
struct UnitSizing {
    int64_t data_cache_size = 0;  // bytes of the unit's two tiles, each rounded up to 4
    UnitSize unit;
};

// The largest unit whose input and output tiles fit `cache_size` bytes: bands of whole
// full-width output rows, else one row of as many columns as fit. A cache too small for
// one output pixel gives all zeros. Shapes NHWC, strides [1, s_h, s_w, 1].
UnitSizing unit_in_out_hw(const Dims& in_shape, const Dims& w_shape, const Dims& out_shape,
                          const std::string& w_format, const Dims& strides, int64_t cache_size);

// One unit of the walk: its paddings, the input tile (unpadded positions) and the output
// tile, in the order the host's unit record lists them.
struct Unit {
    int64_t unit_p_t = 0, unit_p_b = 0, unit_p_l = 0, unit_p_r = 0;
    int64_t copy_in_h = 0, copy_in_w = 0, copy_out_h = 0, copy_out_w = 0;
    int64_t copy_in_h_index = 0, copy_in_w_index = 0, copy_out_h_index = 0, copy_out_w_index = 0;
};

// The units covering the output row band by row band, left to right in a band; the last
// band of each direction takes what is left. `padding` is [top, bottom, left, right]; only
// top and left place the tiles. A unit of zero size is refused before any unit is made.
std::vector<Unit> units(const Dims& in_shape, const Dims& w_shape, const Dims& out_shape,
                        const std::string& w_format, const Dims& strides, const Dims& padding, const UnitSize& unit);

// Where the output tile lies in the cache: right behind an input tile of full unit size.
int64_t cache_out_addr(int64_t cache_addr, const Dims& in_shape, const Dims& w_shape, const std::string& w_format,
                       const UnitSize& unit);

// The whole layer as the units read it: its ds_conv2d request (weights, strides, formats,
// scales, first command address; the shapes, data addresses and paddings are each unit's
// own) and where its input and output tensors lie.
struct Layer {
    instr::DsRequest cmd_attrs;
    std::string in_addr_type;  // an io type ("in", "separate_out", "const", ...)
    int64_t in_addr = 0;
    std::string out_addr_type;
    int64_t out_addr = 0;
};

// What the commands take from the compile's settings.
struct Settings {
    int64_t row_unit = 0, col_unit = 0, mac_num = 0;  // the MAC array, for ds_conv2d
    int64_t copy_in_unit_channel = 0;   // channels per Copy command in the layer's data_format
    int64_t copy_out_unit_channel = 0;  // ... in its out_format
};

// The three requests of one unit, the first at `cmd_addr`, each behind the words before it.
struct UnitRequests {
    instr::copy::CopyRequest copy_in;
    instr::DsRequest conv;
    instr::copy::CopyRequest copy_out;
};

// One unit's commands appended to `out`: Copy in, ds_conv2d, Copy out, chained from
// `cmd_addr`. Returns the address behind the last command. The requests are left in
// `requests` when given.
int64_t unit_commands(instr::CommandStream& out, const Dims& in_shape, const Dims& w_shape, const Dims& out_shape,
                      const std::string& w_format, const Unit& u, int64_t cache_in_addr, int64_t cache_out_addr,
                      const Layer& layer, const Settings& s, int64_t cmd_addr, UnitRequests* requests = nullptr);

// Every unit's commands, the first at the layer's command address.
instr::CommandStream tiled_commands(const Dims& in_shape, const Dims& w_shape, const Dims& out_shape,
                                    const std::string& w_format, const Dims& strides, const Dims& padding,
                                    const UnitSize& unit, int64_t cache_addr, const Layer& layer, const Settings& s);

}  // namespace npu::dwconv
