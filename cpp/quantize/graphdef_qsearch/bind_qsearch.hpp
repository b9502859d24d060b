// Host edge of graphdef_qsearch: the parts of the module, bound by module.cpp.
#pragma once

#include "host/python_host.hpp"
#include "host/op_view_host.hpp"

namespace npu::qsearch {

void bind_q_rules(py::module_& m);     // get_bits_Q, get_weight_Q, init_state
void bind_kl(py::module_& m);          // KLCalibrate
void bind_tuning(py::module_& m);      // merge_sublists, get_op_association, tune_Q
void bind_calibration(py::module_& m); // the calibration runs and get_layerout_Q

// Shared by the parts: Q of a host number at a host width.
int64_t host_bits_q(py::handle abs_max, py::handle bits);
// Zero arrays shaped like each entry of `state_shapes`.
py::list init_state(py::handle state_shapes);

}  // namespace npu::qsearch
