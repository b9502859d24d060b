// The model's traffic totals as the host reads them, and counting that never fails a request.
#pragma once

#include <string>

#include "common/pyhost.hpp"
#include "traffic.hpp"

namespace npu::instr::traffic {

// The traffic that `count()` gives, or none when the request lacks what a count needs
// (the request was served by a stand-in class): counting never fails a request.
template <class Count>
Traffic counted_or_nothing(Count&& count) {
    try {
        return count();
    } catch (const py::error_already_set&) {
        return Traffic{};
    } catch (const Error&) {
        return Traffic{};
    }
}

// Adds the traffic of one served request to the model's totals.
void record(const Traffic& t);

// {"read": {space: bytes}, "write": {space: bytes}} since the last reset.
py::dict model_bw_info();
void reset();

}  // namespace npu::instr::traffic
