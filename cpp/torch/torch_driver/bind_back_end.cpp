// The back end of a PyTorch compile, on the passes every driver shares (driver_passes):
// roles, pruning and tensor dependencies, the memory plan (its recipe), commands
// laid out one after another in CMD and their chain, and the parcel.
#include "bind_compile.hpp"
#include "common/parcel_keys.hpp"
#include "pipeline/driver_passes/bind_graph_release.hpp"
#include "pipeline/driver_passes/bind_parcel_head.hpp"
#include "pipeline/passes/passes.hpp"

namespace npu::torch_driver {
namespace {

using driver::Op;
using driver::OpList;
using driver::OpSet;
using driver::Planner;
namespace op = driver::op;

// The operators of a driver list that are still in the compile's list, in its order.
OpList still_listed(const Compile& c, const char* field) {
    const OpSet listed(c.op_list());
    OpList out;
    for (const Op& o : driver::op_list(c.field(field)))
        if (listed.has(o)) out.push_back(o);
    return out;
}

}  // namespace

OpList input_operators(const Compile& c) { return still_listed(c, "_input_ops"); }
OpList output_operators(const Compile& c) { return still_listed(c, "_output_ops"); }

// The model's inputs and outputs are the operators the front end handed over (the ones
// still listed); the outputs are separate outputs, each with a buffer of its own.
void assign_roles(Compile& c) {
    passes::assign_io_roles(driver::ir_operators(input_operators(c)), driver::ir_operators(output_operators(c)),
                            ir::IoRole::SeparateOut);
}

// The plan of a PyTorch compile: inputs, outputs and constants in their static spaces,
// every other tensor in DATA released after its last reader, read-only data behind the
// constants; always tried on a buddy planner too (the legacy method is not offered here).
namespace {

memory::MemoryPlanRecipe memory_recipe() {
    using memory::PlanGroup;
    using memory::PlanStepKind;
    memory::MemoryPlanRecipe r;
    r.steps = {{PlanStepKind::Static, PlanGroup::Inputs},
               {PlanStepKind::Static, PlanGroup::Outputs},
               {PlanStepKind::Static, PlanGroup::Constants},
               {PlanStepKind::Tensors, PlanGroup::Other},
               {PlanStepKind::ReadOnly, PlanGroup::All}};
    return r;
}

}  // namespace

void plan_memory(Compile& c) {
    const memory::MemoryGroups g = passes::memory_groups(c.graph(), driver::ir_operators(input_operators(c)),
                                                         driver::ir_operators(output_operators(c)));
    driver::plan_memory(c, g, memory_recipe(), import("npu_compiler.v122.memory_planner").attr("MemoryPlanner"));
}

void generate_commands(Compile& c) {
    PlaceNote note(c);
    driver::lay_out_and_close_commands(c, c.settings(), true, &note);
    // the values the weights had before their layout, kept for the command requests
    if (!c.keeps_graph()) driver::drop_unlaid_values(c.op_list());
}

py::object build_parcel(Compile& c) {
    py::object cfg = config();
    py::dict leading;
    leading[parcel::VERSION] = import("npu_compiler.platform.version").attr("VERSION");
    leading[parcel::PB_MD5] = c.field("_model_md5");
    leading[parcel::DEBUG_INFO_ENABLE] = cfg.attr("DEBUG_INFO_ENABLE");
    Planner planner = c.planner();
    py::dict info = driver::parcel_head(leading, c.op_list(), planner, c.settings().model_info, cfg.attr("NPU_UNIT"));
    return import("npu_compiler.d180.pack").attr("Parcel")(info, driver::to_host_list(input_operators(c)),
                                                           driver::to_host_list(output_operators(c)));
}

}  // namespace npu::torch_driver
