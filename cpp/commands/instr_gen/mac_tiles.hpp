// Tiles of the MAC array: how many units of rows or columns a total takes. Plain C++.
#pragma once

#include <cmath>
#include <cstdint>

#include "common/errors.hpp"

namespace npu::instr::mac {

// Tiles of `total` rows or columns in units of `unit`: the count and the size of the
// last one (a full unit when `total` is a multiple). Fails with a division by zero for unit 0.
struct TileCount {
    int64_t loop_num;
    int64_t last;
};

inline TileCount tile_count(int64_t total, int64_t unit) {
    if (unit == 0) fail_zero_division("float division by zero: a MAC-array unit is 0");
    // The count rounds the real quotient up, as the host's ceil_div does.
    const int64_t loop = static_cast<int64_t>(std::ceil(static_cast<double>(total) / static_cast<double>(unit)));
    return {loop, total - (loop - 1) * unit};
}

}  // namespace npu::instr::mac
