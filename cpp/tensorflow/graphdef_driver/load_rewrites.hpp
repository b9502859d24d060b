// The load-time GraphDef rewrites written in this module; the loader (graph_loading.cpp)
// runs them among the host's rewrites.
#pragma once

#include "common/pyhost.hpp"
#include "loader.hpp"

namespace npu::graphdef_driver {

// Each "SAME" depthwise convolution becomes a Pad of TensorFlow's SAME zeros followed by
// the convolution with "VALID" padding (bind_depthwise_padding.cpp); the graph itself
// when nothing changes.
py::object explicit_depthwise_padding(const LoadSettings& settings, py::object graph_def);

// Each SpaceToBatchND -> convolution -> BatchToSpaceND chain that computes what one
// convolution dilated by its block computes with "SAME" or "VALID" padding becomes that
// convolution, under the BatchToSpaceND's name (bind_space_to_batch_dilation.cpp); the
// graph itself when nothing changes.
py::object dilate_space_to_batch(py::object graph_def);

}  // namespace npu::graphdef_driver
