// Drawing and saving the histogram image of a weight tensor through the host's plotting library.
#pragma once

#include "host/python_host.hpp"

namespace npu::histogram {

void save_histgram(py::object value, py::object weight_name, py::object min_max, py::object dir_name);

}  // namespace npu::histogram
