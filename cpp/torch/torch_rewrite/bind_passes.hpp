// The optimiser's module functions and passes, as module.cpp registers them.
#pragma once

#include "bind_torch_graph.hpp"

namespace npu::torch_rewrite {

// bind_survey.cpp
bool get_op_cache_needed(py::handle out_shape, py::handle shape_format);
bool conv_has_biasadd(py::handle bias);
// (min_size, max_size) of the convolutions of `graph`, a forward graph of `module`, on
// inputs of the shapes `inputs` gives, the shapes of the values named in `known` as given
// there (the rest from one run); of the model saved at `path`.
py::tuple weight_sizes(py::handle module, py::handle graph, py::handle inputs, GraphUse use,
                       const std::map<std::string, Dims>& known);
py::tuple get_weight_max_min_size(const std::string& path, py::handle inputs);
bool use_cache(py::handle min_size, py::handle max_size, py::handle max_cache_size);
// Config.USE_WEIGHT_CACHE from the survey of `graph`, the inlined forward graph of
// `module`, on the configured input shapes; the holder's surveys its own.
void update_weight_cache(py::handle module, py::handle graph);
void update_config(Holder& h);

// bind_split_conv2d.cpp
int64_t get_conv2d_unit_out_channel(py::handle bias, py::handle weight_shape, py::handle max_cache_size,
                                    py::handle out_shape, py::handle split_cmd);
void split_conv2d_relu(Holder& h, py::handle max_cache_size, py::handle split_cmd);
void split_conv2d(Holder& h, py::handle max_cache_size, py::handle split_cmd);

// bind_fused_conv2d_batch_norms.cpp
void fused_conv2d_batch_norms(Holder& h);

// bind_linear_to_matmul.cpp
void linear_to_matmul(Holder& h);

// bind_split_matmul.cpp
int64_t get_matmul_unit_out_channel(py::handle shape, py::handle split_cmd);
void split_matmul(Holder& h, py::handle split_cmd);

// bind_matmul_to_conv2d.cpp
void matmul_to_conv2d(Holder& h);
// The most inputs per output one convolution command reads, of Config.MAC_ROW_UNIT.
int64_t largest_weight_rows();
// Refuses `node` (a layer as the user wrote it) when it reads more than `largest` inputs
// per output, by its own kind and place, before a rewrite makes it a convolution the user
// never wrote; the refusal is the one the operators give.
void check_weight_rows(Holder& h, py::handle node, int64_t inputs, int64_t largest);

// bind_decompose_gru.cpp
void decompose_gru(Holder& h);

}  // namespace npu::torch_rewrite
