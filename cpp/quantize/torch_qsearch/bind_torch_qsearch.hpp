// Host edge of torch_qsearch: the parts of the module, bound by module.cpp in the order of
// its entries.
#pragma once

#include "host/op_view_host.hpp"
#include "host/python_host.hpp"

namespace npu::torch_qsearch {

NPU_INIT void bind_q_rules(py::module_& m);      // get_bits_Q, get_weight_Q, init_state
NPU_INIT void bind_tuning(py::module_& m);       // merge_sublists, get_op_association, tune_Q
NPU_INIT void bind_calibration(py::module_& m);  // _get_Q_by_abs_minmax, get_layerout_Q

// torch, as the module bound it at load.
py::object torch();
// Zero tensors (float32), one shaped like each entry of `state_shapes`.
py::list init_state(py::handle state_shapes);

}  // namespace npu::torch_qsearch
