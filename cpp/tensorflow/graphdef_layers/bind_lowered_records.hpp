// The lowered forms at the host edge: the shared record writers (lowering/request_record.hpp)
// over a TensorFlow operator's request record, and a run's commands as the host lists them.
#pragma once

#include "lowering/request_record.hpp"
#include "tensorflow/graphdef_layers/bind_family_support.hpp"
#include "tensorflow/graphdef_layers/compute_support.hpp"

namespace npu::ops::records {

using namespace lower::records;  // NOLINT: the writers, one per form
using lower::write_recorded;

// A run's commands as the host lists them: (kind names, words).
inline std::pair<py::list, py::list> run_lists(const lower::CommandRun& run) {
    const auto& kinds = run.stream().kinds();
    py::list names(kinds.size());
    for (size_t i = 0; i < kinds.size(); ++i) names[i] = py::str(std::string(kinds[i]->name));
    return {names, to_list(run.stream().words())};
}

}  // namespace npu::ops::records
