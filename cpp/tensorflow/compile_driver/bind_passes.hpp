// The passes of the d180 driver; the compile's pass list (bind_pipeline.cpp) gives their
// order. Each pass lives in the file named beside it and works on one Compile; what both
// TensorFlow drivers share runs in driver_passes.
#pragma once

#include "bind_compile.hpp"
#include "pipeline/driver_passes/pass_list.hpp"

namespace npu::compile_driver {

// ---- front end (bind_front_end.cpp): checks, the operator graph, the converters
// (converters.hpp)
void check_model(const Compile& c, py::handle nodes);  // TypeError on a failed check
void build_graph(Compile& c, py::handle nodes);
enum class ConverterNaming { Suffixed, Own };  // "<input>_copy" (compile) or the input's own name
void insert_input_converters(Compile& c, ConverterNaming naming);
py::list preprocess(Compile& c, py::handle graph_ops, py::handle input_ops);
void fuse_operators(Compile& c, py::handle graph_ops);
void add_output_converters(Compile& c);  // type converters (compile)
void add_output_copies(Compile& c);      // plain copies (calibration)

// ---- roles (bind_roles.cpp over the plain roles.hpp)
OpList input_operators(const Compile& c, const OpList& ops);  // SORTED_INPUT_OPS order
OpList output_operators(const Compile& c);                     // OUTPUT_OPS order

// ---- pruning and the dependency maps (driver_passes/bind_shared_passes.hpp), operator
// preparation (bind_prune.cpp)
void prepare_operators(Compile& c);

// ---- memory (bind_memory_plan.cpp, the recipe of memory_plan.hpp)
void plan_memory(Compile& c);
void place_static(Compile& c, const OpList& ops, Planner& planner, bool is_weight);
void place_read_only(Compile& c, const OpList& ops, Planner& planner);
void place_dynamic(Compile& c, const OpList& ops, Planner& planner);

// ---- MCU parameter structures (bind_mcu_structs.cpp)
void place_mcu_structs(Compile& c);

// ---- commands (bind_command_generation.cpp): words, time cursors, the chained stream
void generate_commands(Compile& c);

// ---- parcel (bind_parcel.cpp)
py::object build_parcel(const Compile& c);

// ---- reports (bind_memory_report.cpp, bind_counters.cpp over driver_passes/model_counts.hpp)
void report_memory(const Compile& c);
void report_statistics(const Compile& c);
void report_operators(const Compile& c);
int64_t weights_total(const Compile& c);
int64_t flops_total(const Compile& c);

// ---- the entries (bind_pipeline.cpp, bind_calibration.cpp)
const driver::PassList<Compile>& compile_passes();
void compile_model(Compile& c);
py::object calibrate(Compile& c);

}  // namespace npu::compile_driver
