// The depthwise tiling as the host sees it: a dict under the field names. Host edge.
#pragma once

#include "common/depthwise_tiling.hpp"
#include "host/python_host.hpp"

namespace npu {

inline py::dict to_host(const DepthwiseTiling& t) {
    py::dict d;
    d["in_unit"] = t.in_unit;
    d["in_last"] = t.in_last;
    d["in_stride_unit"] = t.in_stride_unit;
    d["out_unit"] = t.out_unit;
    d["out_last"] = t.out_last;
    d["out_stride_unit"] = t.out_stride_unit;
    d["loop_num"] = t.loop_num;
    return d;
}

}  // namespace npu
