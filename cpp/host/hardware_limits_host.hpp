// The engines' limits on the host (host edge only): each front end's operator module
// gives the table as `_HARDWARE_LIMITS`, {row name: (lowest, highest)}, so its tests walk
// the rows against the refusals of its own hooks.
#pragma once

#include "common/hardware_limits.hpp"
#include "host/python_host.hpp"

namespace npu::limits {

inline void bind_table(py::module_& m) {
    py::dict rows;
    for (const HardwareLimit& r : TABLE) rows[r.name] = py::make_tuple(r.low, r.high);
    m.attr("_HARDWARE_LIMITS") = rows;
}

}  // namespace npu::limits
