/*
 * Multiplies shape dimensions into operation counts, using the checked helpers for the arithmetic.
 * The convolutions work out the cost of one output element and scale it by the number of outputs,
 * while reduce folds one axis after another over a shrinking shape.
 */
#include "flops.hpp"

#include <algorithm>
#include <initializer_list>
#include <string>

#include "common/shape_math.hpp"

namespace npu::flops {

namespace {

int64_t product(std::initializer_list<int64_t> factors) {
    int64_t out = 1;
    for (int64_t f : factors) out = checked_mul(out, f);
    return out;
}

// Guards the indexing of filter[0] to filter[3]; further dimensions are accepted and ignored.
void require_filter(const Shape& filter) {
    if (filter.size() < 4)
        fail_index("the filter shape has " + std::to_string(filter.size()) + " dimensions, 4 are needed");
}

}  // namespace

int64_t matmul(int64_t batch, int64_t in_channel, int64_t out_channel, bool with_bias) {
    const int64_t total = product({2, batch, in_channel, out_channel});
    return with_bias ? checked_add(total, out_channel) : total;  // one add per output column
}

int64_t conv2d(const Shape& filter, const OutputDims& out, bool with_bias) {
    require_filter(filter);
    // A 3x3 filter over 8 input channels costs 2 * 3 * 3 * 8 = 144 per output, or 145 with bias.
    const int64_t per_output = checked_add(product({2, filter[0], filter[1], filter[2]}), with_bias ? 1 : 0);
    return checked_mul(product({out.batch, out.height, out.width, filter[3]}), per_output);
}

int64_t ds_conv2d(const Shape& filter, const OutputDims& out, bool with_bias) {
    require_filter(filter);
    // One output element draws on a single input channel, so filter[2] scales the number of
    // outputs instead of the cost of each; out.channels is not read.
    const int64_t per_output = checked_add(product({2, filter[0], filter[1]}), with_bias ? 1 : 0);
    return checked_mul(product({out.batch, out.height, out.width, filter[2], filter[3]}), per_output);
}

int64_t pool(const OutputDims& out, int64_t pool_h, int64_t pool_w) {
    return product({out.batch, out.height, out.width, out.channels, pool_h, pool_w});
}

int64_t reduce_axis(Shape& shape, int64_t axis) {
    int64_t count = 1;
    Shape rest;
    for (size_t i = 0; i < shape.size(); ++i) {
        if (static_cast<int64_t>(i) == axis) {
            // Shape [4, 5, 6] with axis 1 gives 4 * 4 * 6 = 96 and leaves [4, 6].
            count = checked_mul(count, checked_sub(shape[i], 1));
        } else {
            count = checked_mul(count, shape[i]);
            rest.push_back(shape[i]);
        }
    }
    shape = std::move(rest);
    return count;
}

int64_t reduce(Shape shape, std::vector<int64_t> axes) {
    const int64_t rank = static_cast<int64_t>(shape.size());
    // Negative axes are resolved against the original rank, before any step removes a dimension.
    for (int64_t& axis : axes)
        if (axis < 0) axis += rank;
    // Removing the highest axis first keeps the lower indices valid, which relies on the axes
    // being given in ascending order. For [4, 5, 6] and axes [1, 2], axis 2 costs 4 * 5 * 5 = 100,
    // then axis 1 of [4, 5] costs 16, in total 116.
    std::reverse(axes.begin(), axes.end());
    int64_t total = 0;
    for (int64_t axis : axes) total = checked_add(total, reduce_axis(shape, axis));
    return total;
}

}  // namespace npu::flops
