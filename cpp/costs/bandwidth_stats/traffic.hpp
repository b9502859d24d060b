// Memory traffic of one NPU command, per address space. Plain C++: the counts of
// the matrix-multiply and convolution commands, and the classification of a
// relative address into its space by its top four bits.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace npu::bandwidth {

// The spaces traffic is counted in, in report order.
constexpr std::array<const char*, 5> SPACE_NAMES = {"DATA", "DATA_IN", "DATA_OUT", "CACHE", "WEIGHT"};

// Index into SPACE_NAMES of the space of a relative address; fails (no message) for any other.
size_t space_of(int64_t addr);

struct MatmulTraffic {
    int64_t data_bw, weight_bw;
};
// data_shape [M, K], N output columns.
MatmulTraffic matmul(int64_t m, int64_t k, int64_t n);

struct ConvTraffic {
    int64_t data_bw, weight_bw;
};
ConvTraffic conv1x1(int64_t height, int64_t width, int64_t in_channel, int64_t out_channel);

struct DsConvGeometry {
    int64_t data_height, data_width, out_height, out_width;
    int64_t weight_height, weight_width, channel, multi_channel;
    int64_t stride_x, stride_y, pad_top, pad_left;
};
// Sums, over output positions, the filter window clipped to the real input. A
// window that lies wholly in the padding counts nothing.
ConvTraffic dsconv(const DsConvGeometry& g);

}  // namespace npu::bandwidth
