/*
 * Computes how much traffic matrix multiplies and convolutions cause, as products of dimensions,
 * repeat counts and element sizes, and maps an address to its index in SPACE_NAMES. An operand
 * that is passed over several times is multiplied by its number of started groups. Only dsconv
 * needs a loop, because windows at the border cover less of the input.
 */
#include "traffic.hpp"

#include <algorithm>
#include <initializer_list>
#include <string_view>

#include "common/address_spaces.hpp"
#include "common/data_formats.hpp"
#include "common/errors.hpp"
#include "common/shape_math.hpp"

namespace npu::bandwidth {

namespace {

// Number of started groups of `group` in `n`.
int64_t groups(int64_t n, int64_t group) { return -floor_div(-n, group); }

int64_t product(std::initializer_list<int64_t> factors) {
    int64_t out = 1;
    for (int64_t f : factors) out = checked_mul(out, f);
    return out;
}

}  // namespace

size_t space_of(int64_t addr) {
    const AddressSpace* space = space_of_address(addr);
    // No space at all and a space whose name is not listed both end in the failure below.
    if (space)
        for (size_t i = 0; i < SPACE_NAMES.size(); ++i)
            if (std::string_view(space->name) == SPACE_NAMES[i]) return i;
    fail("");
}

MatmulTraffic matmul(int64_t m, int64_t k, int64_t n) {
    constexpr int64_t La = 16, Lb = 32;  // left-operand rows per weight pass, output columns per data pass
    // With m = 20 and n = 40 the data is counted groups(40, 32) = 2 times and the weights
    // groups(20, 16) = 2 times.
    return {product({k, m, groups(n, Lb), S16_SIZE}), product({k, n, groups(m, La), S8_SIZE})};
}

ConvTraffic conv1x1(int64_t height, int64_t width, int64_t in_channel, int64_t out_channel) {
    constexpr int64_t L = 32;
    // The data repeats per started group of 32 output channels, so 33 channels count it twice; the
    // weights repeat at every height and width position.
    return {product({height, width, in_channel, groups(out_channel, L), S16_SIZE}),
            product({height, width, in_channel, out_channel, S16_SIZE})};
}

ConvTraffic dsconv(const DsConvGeometry& g) {
    constexpr int64_t L = 32;
    const int64_t data_per_area = product({g.channel, groups(g.multi_channel, L), S16_SIZE});
    const int64_t weight_per_area = product({g.channel, g.multi_channel, S16_SIZE});
    // The filter extent clipped to the real input, for a window starting at `start`.
    auto clipped = [](int64_t start, int64_t pad, int64_t extent, int64_t input) {
        // `start` is in padded coordinates, where the real input covers [pad, pad + input). With
        // pad 1, extent 3 and input 5, start 0 drops one at the front and start 4 drops 7 - 6 = 1
        // at the back, leaving 2 each time. The last max keeps a window that lies wholly in the
        // padding from going negative.
        const int64_t front_drop = start < pad ? checked_sub(pad, start) : 0;
        const int64_t back_drop = std::max<int64_t>(checked_sub(checked_add(start, extent), checked_add(pad, input)), 0);
        return std::max<int64_t>(checked_sub(extent, checked_add(front_drop, back_drop)), 0);
    };
    int64_t area_sum = 0;
    for (int64_t out_h = 0; out_h < g.out_height; ++out_h) {
        const int64_t rows = clipped(checked_mul(out_h, g.stride_y), g.pad_top, g.weight_height, g.data_height);
        for (int64_t out_w = 0; out_w < g.out_width; ++out_w) {
            const int64_t cols = clipped(checked_mul(out_w, g.stride_x), g.pad_left, g.weight_width, g.data_width);
            area_sum = checked_add(area_sum, checked_mul(cols, rows));
        }
    }
    return {checked_mul(area_sum, data_per_area), checked_mul(area_sum, weight_per_area)};
}

}  // namespace npu::bandwidth
