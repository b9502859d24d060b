// The operations of CompileDriver, grouped by what they do; each file binds its own.
#pragma once

#include "common/pyhost.hpp"

namespace npu::graphdef_driver {

void bind_loading(py::handle cls);        // parse_pb, check_input_config, check_output_config
void bind_checks(py::handle cls);         // check_ops_type, check_input_ops, check_state_ops
void bind_roles(py::handle cls);          // set_io_type, _get_input_ops, _get_output_ops, _get_const_ops
void bind_pipeline(py::handle cls);       // process_ops, quant_ops, preprocess, _fuse_ops
void bind_dependencies(py::handle cls);   // pruning and the dependency maps
void bind_memory_plan(py::handle cls);    // _process_memory and its four steps
void bind_commands(py::handle cls);       // generate_cmd
void bind_parcel(py::handle cls);         // pack_into_parcel
void bind_reports(py::handle cls);        // statistics, ops_dump, ops_profiler, print_mem_info, print_bw_info

// The driver's three service objects, new and empty.
void make_services(py::handle self);

}  // namespace npu::graphdef_driver
