// Host edge of scale_calib: the parts of the module bound by module.cpp, and what they
// share: reading operators, arrays and the settings of one entry.
#pragma once

#include <string>
#include <vector>

#include "block_ranges.hpp"
#include "common/port_names.hpp"
#include "host/python_host.hpp"
#include "scale_rules.hpp"
#include "host/op_view_host.hpp"

namespace npu::scale_calib {

void bind_weights(py::module_& m);      // get_int16_scale, get_int8_scale, get_weight_scale, init_state
void bind_block(py::module_& m);        // the block-wise range functions, gen_conv2d_info, get_ds_conv2d_params
void bind_calibration(py::module_& m);  // the calibration runs, _get_scale_info, get_layerout_scale
void bind_tuning(py::module_& m);       // merge_sublists, get_op_association, tune_scale

// The module object (bound once it is made).
py::module_ this_module();

// Operators are read as OpView (host/op_view_host.hpp).

// Input `k` of an operator; an operator with fewer inputs is refused naming it.
py::object input_of(const OpView& op, size_t k);

// A convolution's geometry: strides, dilations and the zero rows and columns.
ConvGeometry conv_geometry_of(const OpView& op);

// The range of a host array (any numeric array, or a sequence numpy reads), reduced in
// C++ over its buffer; `floating` tells whether its elements are floating point.
Range range_of_host(py::handle value, bool* floating = nullptr);

// A plain host number: a float for floating-point data, an int for integer data.
inline py::object plain_number(double v, bool floating) {
    if (floating) return py::float_(v);
    return py::int_(static_cast<long long>(v));
}

// A scale record, its keys in the order "name", "scale", "max", "format", "id".
py::dict scale_record(py::object name, double scale, py::object max, DataFormat f, py::object id);

// The settings of one entry, read once: the layer-output format (int8 when
// Config.DATA_COMPRESS_ENABLE), the run (block-wise when Config.BLOCK_QUANT), the
// module's MAC-array units and how often a long pass reports its progress.
struct RunSettings {
    DataFormat format = DataFormat::Int16;
    bool block = false;
    MacUnits units;
    double progress_seconds = 0;
};
RunSettings read_settings();

// The family of a block operator; none for the other types.
enum class BlockKind { None, Fc, Conv, Depthwise };
BlockKind block_kind(const std::string& type, bool* has_bias = nullptr);

// One block operator's operands that stay fixed over the rows: its kind, name, bias and
// geometry, read once.
struct BlockOp {
    BlockKind kind = BlockKind::None;
    std::string name;
    std::vector<double> bias;  // empty: no bias
    bool has_bias = false;
    ConvGeometry geometry;
};
BlockOp read_block_op(const OpView& op, BlockKind kind, bool has_bias);

// The overall range of the block partial sums of one operator for one data input.
Range block_range(const BlockOp& op, py::handle input_data, py::handle weight_value, const MacUnits& units);

// The zero arrays a recurrent model's state inputs start from.
py::list init_state(py::handle state_shapes);

}  // namespace npu::scale_calib
