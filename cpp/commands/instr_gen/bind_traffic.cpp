#include "bind_traffic.hpp"

namespace npu::instr::traffic {
namespace {

// The counts of the model compiled last: a snapshot a driver leaves, never added to.
Traffic last_model;

}  // namespace

Traffic& last_model_traffic() { return last_model; }

py::dict model_bw_info() { return record_of(last_model); }

void set_model_bw_info(py::handle record) { last_model = traffic_of(record); }

}  // namespace npu::instr::traffic
