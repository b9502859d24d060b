// The passes of a compile; the entries' pass lists (pipeline.cpp) give their order.
// Each pass lives in the file named beside it and works on one Compile.
#pragma once


#include "commands/instr_gen/traffic.hpp"
#include "bind_compile.hpp"
#include "pipeline/driver_passes/pass_list.hpp"

namespace npu::graphdef_driver {

// ---- loading (pipeline.cpp): the graph the host gave, else the model file through the
// loader (loader.hpp, graph_loading.cpp), published on the driver.
void load_model(Compile& c);

// ---- checks (graph_checks.cpp)
bool check_operation_types(py::handle nodes);                          // every type has a class
void require_operation_types(py::handle nodes);                        // ... or the model is refused
bool check_graph_inputs(py::handle nodes, py::handle input_ops);       // placeholders = INPUT_OPS
void check_states(const OpList& inputs, const OpList& outputs);        // state pairs match

// ---- operator list (operator_list.cpp): the graph builder's list, every shape and
// compile-time content settled, then fused. A placeholder takes the shape `input_data`
// feeds it, else its entry of `input_ops`.
py::list build_operators(Compile& c, py::handle nodes, py::handle input_ops, py::handle input_data,
                         py::handle output_ops);

// ---- the graph once the operators are built (graph_release.cpp), unless the entry keeps
// it whole: the driver holds a copy
// of it without the constants' packed contents, which the Const operators hold; the
// operators' attribute maps move onto the copy's nodes (driver_passes/bind_graph_release.cpp).
void hold_graph_without_contents(Compile& c);
// Likewise, once the commands are written and reported: the values the weights had
// before their layout (kept for a second layout, and in the command requests).
void drop_unlaid_values(Compile& c);

// ---- fusion (fusion.cpp)
void fuse_operators(Compile& c, py::handle graph_ops);
py::list match_pattern(py::handle ops, py::handle pattern);

// ---- roles (roles.cpp)
void add_separate_outputs(Compile& c);
OpList input_operators(const Compile& c);   // the model's inputs, in file order
OpList output_operators(const Compile& c);  // the separate-output copies, in OUTPUT_OPS order
using driver::const_operators;  // compile-time contents that own their tensor

// ---- pruning and the dependency maps (driver_passes/bind_shared_passes.hpp)

// ---- memory planning (memory_plan.cpp): the shared placement passes in this driver's
// order; the single steps the host methods run
void plan_memory(Compile& c);
void place_static(Compile& c, const OpList& ops, Planner& planner);
void place_dynamic(Compile& c, const OpList& ops, Planner& planner);
void place_activation_tables(Compile& c, const OpList& ops, Planner& planner);
void place_caches(Compile& c, const OpList& ops, Planner& planner);

// ---- parcel (parcel.cpp)
py::object build_parcel(Compile& c);

// ---- reports (reports.cpp)
void report_statistics(const Compile& c);
void report_operators(const Compile& c);
void report_flops(const Compile& c);
void report_memory(const Compile& c);
// The bytes the compile's commands move, per space: the sum of its operators' counts.
instr::traffic::Traffic compile_traffic(Compile& c);
void report_bandwidth(Compile& c);
void report_bandwidth(const instr::traffic::Traffic& traffic);

// ---- the entries (pipeline.cpp): the pass lists and their runs
const driver::PassList<Compile>& compile_passes();
void compile_model(Compile& c);
py::object calibrate(Compile& c);

}  // namespace npu::graphdef_driver
