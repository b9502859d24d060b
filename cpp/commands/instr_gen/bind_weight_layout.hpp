// The host edge of the weight layouts: a request's weights and bias as the host hands
// them over, and the two forms of the result — the host's lists that `update_weights`
// returns, and the contiguous arrays of `layout_weights`, the entry of the compile path.
#pragma once

#include <vector>

#include "host/python_host.hpp"
#include "weight_layout.hpp"

namespace npu::instr::layout {

// One kind's layout of one request: the plan and the host values it lays out.
struct HostLayout {
    WeightPlan plan;
    py::object value, bias, weight_scale, weight_format, bias_scale, bias_format;
};

// [values, hardware codes, None] as host lists (one object per value).
py::list as_lists(const HostLayout& layout);

// (values, codes) as numpy arrays: values float32 for a float32 source, else float64;
// codes uint16 for fp16 patterns, int16 for quantised codes, int64 for integer codes
// (a scale of 0), the widest of these when the weights and the bias differ.
py::tuple as_buffers(const HostLayout& layout);

// Reads weight_value into a contiguous buffer of the shape's count (an error names the shape).
py::array_t<double> weight_buffer(py::handle weight_value, const std::vector<int64_t>& shape);

// Fails as weight_buffer does when weight_value does not hold the shape's count; an
// array is checked where it lies, without a copy.
void check_weight_size(py::handle weight_value, const std::vector<int64_t>& shape);

// Binds `layout_weights(op_name, attrs)` on the module.
void bind_layout_entry(py::module_& m);

}  // namespace npu::instr::layout
