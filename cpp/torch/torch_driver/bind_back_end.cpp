// The back end of a PyTorch compile, on the passes every driver shares (driver_passes):
// roles, pruning and tensor dependencies, the memory plan (its recipe), commands
// laid out one after another in CMD and their chain, and the parcel.
#include "bind_compile.hpp"
#include "common/parcel_keys.hpp"
#include "common/pointer_map.hpp"
#include "ir/value_releases.hpp"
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

namespace {

// The arrays of the value records (the driver's `outputs`): the values the inference
// computed (a weight's transpose, its reshape into a convolution's form) and the views of
// the weights they took. The operators read them while they are made and settled; once
// the commands are written nothing reads them, and in a compile that keeps no graph they
// would hold each such weight, and a copy of it, until the driver goes.
void drop_record_values(Compile& c) {
    const py::str value("value");
    for (auto entry : py::reinterpret_borrow<py::dict>(c.field("outputs"))) {
        if (!PyDict_Check(entry.second.ptr())) continue;
        py::dict record = py::reinterpret_borrow<py::dict>(entry.second);
        if (record.contains(value) && py::isinstance<py::array>(record[value])) record[value] = py::none();
    }
}

// Lets one operator's values go: its value, its hardware form and its node's attribute
// "value" (a constant's array, a view of the module's tensor).
void drop_values_of(ir::Operator& op) {
    op.value_state.release_value(ir::ValueReleaseKey{});
    op.value_state.hard_source.reset();
    op.set_own_hard(std::nullopt);
    if (!std::as_const(op.value_state).unlaid().is_none()) op.value_state.unlaid().reset();
    py::object attrs = host_operator(op).attrs_field();
    if (PyDict_Check(attrs.ptr()) && py::reinterpret_borrow<py::dict>(attrs).contains("value"))
        attrs[py::str("value")] = py::none();
}

// The operators the compile's list no longer holds but its operators still read, directly
// or through others such (a constant whose reader took its value, the transpose before a
// weight's reshape): their readers hold what they computed from them and the commands are
// written, so their values go; an operator whose value a listed one shares stays whole.
void drop_unlisted_values(Compile& c) {
    PointerSet<const ir::Operator> listed, owners, seen;
    std::vector<ir::Operator*> work;
    for (const driver::Op& o : c.op_list()) {
        listed.insert(&o.model());
        owners.insert(&o.model().value_owner());
    }
    auto reach = [&](ir::Operator& reader) {
        for (ir::Operator* input : reader.input_operators())
            if (!listed.contains(input) && seen.insert(input)) work.push_back(input);
    };
    for (const driver::Op& o : c.op_list()) reach(o.model());
    while (!work.empty()) {
        ir::Operator* op = work.back();
        work.pop_back();
        reach(*op);
        if (!owners.contains(op)) drop_values_of(*op);
    }
}

}  // namespace

void generate_commands(Compile& c) {
    PlaceNote note(c);
    driver::lay_out_and_close_commands(c, c.settings(), true, &note);
    if (c.keeps_graph()) return;
    // the values the weights had before their layout, kept for the command requests
    driver::drop_unlaid_values(c.op_list());
    drop_record_values(c);
    drop_unlisted_values(c);
}

py::object build_parcel(Compile& c) {
    py::dict leading;
    leading[parcel::VERSION] = import("npu_compiler.platform.version").attr("VERSION");
    leading[parcel::PB_MD5] = c.field("_model_md5");
    leading[parcel::DEBUG_INFO_ENABLE] = c.settings().debug_info_enable;
    Planner planner = c.planner();
    py::dict info = driver::parcel_head(leading, c.op_list(), planner, c.settings().model_info, c.settings().npu_unit);
    return import("npu_compiler.d180.pack").attr("Parcel")(info, driver::to_host_list(input_operators(c)),
                                                           driver::to_host_list(output_operators(c)));
}

}  // namespace npu::torch_driver
