/*
 * Works out how many zeros a SAME depthwise convolution needs on each side of its height and
 * width, one axis at a time, and gives nothing for a node whose attributes or shapes do not settle
 * them.
 */
#include "depthwise_padding.hpp"

#include "common/window_padding.hpp"

namespace npu::graphdef_driver::depthwise_padding {
namespace {

bool strides_given(const Depthwise& node) { return node.strides.size() == 4; }

}  // namespace

bool needs_data_extent(const Depthwise& node) {
    return strides_given(node) && (node.strides[1] > 1 || node.strides[2] > 1);
}

std::optional<Pads> explicit_pads(const Depthwise& node) {
    if (!node.data_format.empty() && node.data_format != "NHWC") return std::nullopt;
    if (!strides_given(node) || node.filter_shape.size() != 4) return std::nullopt;
    const std::vector<int64_t> dilations = node.dilations.empty() ? std::vector<int64_t>{1, 1, 1, 1} : node.dilations;
    if (dilations.size() != 4) return std::nullopt;
    Pads pads{};
    for (size_t axis = 1; axis <= 2; ++axis) {
        // The filter shape starts at its height, one place before the NHWC axis, hence axis - 1.
        const int64_t stride = node.strides[axis], dilation = dilations[axis], size = node.filter_shape[axis - 1];
        if (stride < 1 || dilation < 1 || size < 1) return std::nullopt;
        const int64_t extent = dilated_extent(size, dilation);
        int64_t input = extent;  // any length gives the same zeros under stride 1
        if (stride > 1) {
            if (node.data_shape.size() != 4 || node.data_shape[axis] < 0) return std::nullopt;
            input = node.data_shape[axis];
        }
        // Height 224, extent 3 and stride 2 give 112 outputs spanning 2 * 111 + 3 = 225, so one
        // zero, placed after.
        const WindowPadding p = same_padding(input, extent, stride);
        pads[2 * (axis - 1)] = p.before;
        pads[2 * (axis - 1) + 1] = p.after;
    }
    return pads;
}

}  // namespace npu::graphdef_driver::depthwise_padding
