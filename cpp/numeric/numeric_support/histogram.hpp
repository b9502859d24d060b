// Histogram images of weight tensors.
#pragma once

#include <string>
#include <vector>

#include "common/pyhost.hpp"

namespace npu::histogram {

// Every character but an ASCII letter, digit or underscore becomes "_" (one per character).
std::string sanitise_name(const std::string& utf8_name);

// Values clamped to [lower, upper], lower bound applied first.
std::vector<double> clamp(const std::vector<double>& values, double lower, double upper);

void save_histgram(py::object value, py::object weight_name, py::object min_max, py::object dir_name);

}  // namespace npu::histogram
