// How the depthwise command cuts one padded spatial dimension into MAC-array units: the
// command generator writes these numbers into its words and the calibration simulates
// the same cut, so both take them from here. Plain C++.
#pragma once

#include <cstdint>

#include "common/shape_math.hpp"

namespace npu {

// Every unit but the last is `in_unit` positions long, the last `in_last`; unit k starts
// at k * in_stride_unit. The out_* numbers are the same for the outputs.
struct DepthwiseTiling {
    int64_t in_unit = 0, in_last = 0, in_stride_unit = 0, out_unit = 0, out_last = 0, out_stride_unit = 0,
            loop_num = 0;
};

namespace detail {

// in_stride_unit is (in_unit - filter + 1) rounded down to a multiple of stride.
inline void tile_inputs(DepthwiseTiling& t, int64_t length, int64_t filter, int64_t stride) {
    t.in_stride_unit = floor_div(t.in_unit - filter + 1, stride) * stride;
    t.loop_num = floor_div(length + t.in_stride_unit - 1, t.in_stride_unit);
    t.in_last = length - (t.loop_num - 1) * t.in_stride_unit;
    if (t.in_last < filter) {  // too short for one window: the rest joins the unit before
        t.loop_num -= 1;
        t.in_last += t.in_stride_unit;
    }
}

inline void tile_outputs(DepthwiseTiling& t, int64_t filter, int64_t stride) {
    t.out_unit = ceil_div(t.in_unit - filter + 1, stride);
    t.out_last = ceil_div(t.in_last - filter + 1, stride);
    t.out_stride_unit = floor_div(t.in_stride_unit, stride);
}

}  // namespace detail

// The tiling of a dimension of `length` padded positions for a (dilated) filter extent
// `filter` and `stride`, starting from units of `in_unit`. A width spread over several
// units keeps the output unit a whole number of MAC lanes (`mac_num`). A unit that holds
// no whole stride of windows, or a stride of 0, is a ZeroDivision error.
inline DepthwiseTiling depthwise_tiling(int64_t in_unit, int64_t length, int64_t filter, int64_t stride, bool is_width,
                                        int64_t mac_num) {
    DepthwiseTiling t;
    t.in_unit = in_unit;
    detail::tile_inputs(t, length, filter, stride);
    detail::tile_outputs(t, filter, stride);
    if (length <= in_unit || !is_width) return t;
    const int64_t span = floor_div(t.out_unit * stride, mac_num) * mac_num;
    DepthwiseTiling aligned;
    aligned.in_unit = floor_div(span, stride) * stride - 1 + filter;
    detail::tile_inputs(aligned, length, filter, stride);
    detail::tile_outputs(aligned, filter, stride);
    return aligned;
}

}  // namespace npu
