// Passes that both TensorFlow compile drivers run (graphdef_driver and compile_driver):
// a static library compiled into each of the two modules, so neither keeps a copy. Each
// pass takes what it works on as arguments (the operator list, the planner, the
// trackers), never a driver of one kind; the file beside each group holds it.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "bind_host_support.hpp"
#include "bind_operator_access.hpp"
#include "bind_services.hpp"
#include "memory/memory_plan/memory_plan.hpp"
#include "pipeline/passes/failure_note.hpp"
#include "pipeline/passes/settings.hpp"
#include "type_refusals.hpp"

namespace npu::driver {

// ---- model checks (bind_model_checks.cpp)
// Every operation type has an operator class in `ops_factory`; prints one
// "[ERROR] <type> is not supported!" line per missing type (the host's check_ops_type).
bool check_operation_types(py::handle nodes, py::handle ops_factory);
// The compile's type check: the lines of check_operation_types, then a refusal
// (refuse_operation_types) of a model with a missing type; then require_computed_attributes and
// require_computed_types.
void require_operation_types(py::handle nodes, py::handle ops_factory);
// The first node that gives an attribute a value its operator does not compute
// (attribute_rules.hpp) is refused in one "[ERROR] " line naming it, the attribute and the value.
void require_computed_attributes(py::handle nodes);
// The first node that computes run-time data of a type the NPU does not compute (an
// integer T; element_types.hpp) is refused in one "[ERROR] " line naming it and the type.
void require_computed_types(py::handle nodes);
// The Placeholders of `nodes` are exactly the names of `input_ops`; prints what differs.
bool check_graph_inputs(py::handle nodes, py::handle input_ops);
// Every output of `outputs` whose values are known while compiling, of an integer element
// type in the graph `nodes`, is one fp16 holds exactly, or the compile is refused naming it,
// its type and values (exact_outputs.hpp).
void require_exact_outputs(const OpList& outputs, py::handle nodes);
// The node list's names, types and inputs as plain records, for the plain checks.
std::vector<NodeLinks> node_links(py::handle nodes);

// ---- per-operator steps (bind_shape_sweeps.cpp): `step()` run for operator `o`; a refusal
// worded for the user ("[ERROR] ...") that does not name the operator is preceded by the
// line "[ERROR] at node <name> (<type>):", so the user can find the node. The plain passes
// take the same note.
class NodeNote : public passes::FailureNote {
public:
    void failed_at(ir::Operator& op) override;
};

template <class Step>
auto at_node(const Op& o, Step step) {
    NodeNote note;
    return passes::at_operator(o.model(), &note, step);
}

// ---- shapes (bind_shape_sweeps.cpp): the plain sweeps (passes::settle_shapes) over `ops`
// until each has its shape; an operator that answers settles its content at once. A
// placeholder's feed_shape hook takes the shape `fed_shape` gives it (None: none). With `sweep_empty_list`, an empty list is one sweep that
// settles nothing, and fails as such. A failure is heard by `note` (none: a NodeNote).
using FedShape = std::function<py::object(const Op&)>;
void settle_shapes(const OpList& ops, const FedShape& fed_shape, bool sweep_empty_list,
                   passes::FailureNote* note = nullptr);
// passes::refuse_empty_outputs over `ops` and the model's output names, once their shapes
// and contents are settled
void refuse_empty_outputs(const OpList& ops, const std::vector<std::string>& outputs);

// ---- fusion (bind_fusion.cpp): the host pattern read into the plain matcher, and the fold loop.
py::list match_pattern(py::handle ops, py::handle pattern);
// Applies the fold classes to `graph_ops`; the operators the folds absorbed: those taken
// out of the list that link to another one taken out (a fold's absorbed operators link to
// one another), in list order. A taken-out operator linked to none is freed as the list
// lets it go. With `records` (the PyTorch folds' value records), each replace_func is
// called (graph_ops, match_op, records, reference_tracker).
OpList fuse_operators(py::handle graph_ops, py::handle fold_classes, References& references,
                      py::handle records = py::handle());

// ---- roles (bind_roles.cpp)
void assign_io_roles(py::handle ops, py::handle input_names, py::handle output_names);
OpList const_operators(const OpList& ops);  // compile-time contents that own their tensor
// For every name, in order, the first of `selected` with that name; a name without one
// is an index error naming the `role`.
OpList first_of_each_name(const OpList& selected, const std::vector<std::string>& names, const char* role);
std::vector<std::string> texts(py::handle names);  // the names of a host container (none: none)

// ---- memory plan (bind_memory_passes.cpp)
// The memory plan of `recipe` (memory::plan_memory) over `groups`, on the driver's planner
// and tracker; the buddy planner, when the recipe tries one, is a `memory_planner_class`
// built from the normal planner's allocation record. The planner the plan keeps becomes
// the driver's.
class DriverFields;
void plan_memory(DriverFields& d, const memory::MemoryGroups& groups, const memory::MemoryPlanRecipe& recipe,
                 py::handle memory_planner_class);
// The plan's steps alone, as a driver's host methods run them on `ops` and `planner`: the
// static spaces (WEIGHT when `is_weight`) and DATA on the driver's tracker, the activation
// tables and the caches.
void place_static(DriverFields& d, const OpList& ops, memory::PlannerInterface& planner, bool is_weight = false);
void place_dynamic(DriverFields& d, const OpList& ops, memory::PlannerInterface& planner);
void place_activation_tables(const OpList& ops, memory::PlannerInterface& planner);
void place_caches(const OpList& ops, memory::PlannerInterface& planner);

// ---- commands (bind_memory_passes.cpp)
// The plain passes' command layout on a driver's graph and planner, then the chain ended
// on the last command (chained: `has_next_addr`), a failing write hook noted at its node
// (by `note`; none: a NodeNote).
void lay_out_and_close_commands(DriverFields& d, const passes::Settings& s, bool has_next_addr,
                                passes::FailureNote* note = nullptr);

// ---- lists
OpList sorted_by(const OpList& ops, int64_t (*address)(const Op&));  // stable, ascending

}  // namespace npu::driver
