// The lowered forms at the host edge: the shared record writers (lowering/request_record.hpp)
// over a TensorFlow operator's request record, and a run's commands as the host lists them.
#pragma once

#include "lowering/request_record.hpp"
#include "tensorflow/graphdef_layers/bind_family_support.hpp"
#include "tensorflow/graphdef_layers/compute_support.hpp"

namespace npu::ops::records {

using namespace lower::records;  // NOLINT: the writers, one per form
using lower::append_run;
using lower::clear_commands;
using lower::continued_run;
using lower::write_recorded;

// A run's commands as the host lists them: (kind names, words).
inline std::pair<py::list, py::list> run_lists(const lower::CommandRun& run) {
    const auto& kinds = run.stream().kinds();
    py::list names(kinds.size());
    for (size_t i = 0; i < kinds.size(); ++i) names[i] = py::str(std::string(kinds[i]->name));
    return {names, to_list(run.stream().words())};
}

// One tensor-scalar command at `cmd_addr` as the operator's whole run, its record the form.
inline void store_scalar_command(Operator& op, int64_t cmd_addr, lower::ScalarForm& f) {
    lower::CommandRun run(cmd_addr);
    lower::tensor_scalar(run, f);
    record(op.request_record, f);
    store_run(op, run);
}

}  // namespace npu::ops::records
