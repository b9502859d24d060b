// The passes every compile driver shares, as plain C++ over the compile graph: each takes
// the graph (its order is the operator list of the compile), the settings read at the
// driver's entry, and the services it needs as plain C++ interfaces. One pass per file,
// named for it. A driver's host edge (driver_passes) hands them its operators and its
// tracker and planner; the tests hand them graphs built in C++.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "commands/firmware_registry/registry_interface.hpp"
#include "commands/timeline/time_cursor_interface.hpp"
#include "failure_note.hpp"
#include "ir/compile_graph.hpp"
#include "memory/memory_plan/memory_plan.hpp"
#include "memory/memory_planner/planner_interface.hpp"
#include "settings.hpp"

namespace npu::passes {

using memory::DependencyMaps;
using memory::GraphDependencies;
using memory::OperatorList;

// ---- the weight streams (check_stream_reads.cpp)
// The blocks laid out in a compile's weights: every constant's own stream (the key its
// readers gave it, or that of its values as they lie when none did), every reader's
// read-only data (each stream of its own, by the key it asked for, and data of its own
// between them) and every activation table.
struct LaidStream {
    int64_t addr = 0, bytes = 0;
    ir::StreamKey key;
    std::string holder;
    const ir::Operator* of = nullptr;  // the constant, or the operator whose own data it is
    bool constant = true;              // a constant's stream, or an operator's own data
    bool values = false;               // a constant's values as they lie
};
std::vector<LaidStream> laid_streams(const std::vector<ir::Operator*>& ops);
// The pack step's check, before anything is written. Every read of the weights that an
// operator's commands make, decoded from its command words (instr_gen/command_reads.hpp),
// lies inside one block: a constant's stream of the key the operator asked of that
// constant (of its values as they lie where it asked nothing), or the operator's own data;
// and every read its commands recorded (lowering/stream_keys.hpp) lies inside a stream of
// the key recorded. A read where no stream lies, of another key, or past a stream's end is
// an internal fault ("[BUG] " naming the reader).
void check_stream_reads(const std::vector<ir::Operator*>& ops);

// ---- settings (check_element_size.cpp)
// Refuses a compile whose FLOAT_SIZE is not the fp16 size (2) in which every tensor,
// view and scratch region is planned.
void check_element_size(const Settings& s);

// ---- the settings that name what the compile made (check_setting_names.cpp)
// Refuses the names of `given` that are none of `known`, in one line naming `setting`
// and listing the first of `known`: "[ERROR] <setting> names no <what>: "x"; <listed_as>
// "a", "b"".
void refuse_unknown_names(const std::string& setting, const std::vector<std::string>& given,
                          const std::vector<std::string>& known, const char* what, const char* listed_as);
// Refuses a name of a setting of weight names (the compile context's `named`) that none of
// the compile's look-ups of the weights' settings asked about: no weight of the compile has
// it. Run once every weight is laid out.
void check_named_weights(const ir::CompileGraph& g);
// Refuses a name of `setting` that no operator of the order has.
void check_named_operators(const ir::CompileGraph& g, const std::string& setting,
                           const std::vector<std::string>& names);

// ---- pruning and the dependency maps
// Takes out of the order the constants whose every consumer keeps its own compile-time
// value (remove_unused_constants.cpp).
void remove_unused_constants(ir::CompileGraph& g, const Settings& s);
// Every operator reads its inputs; an alias is then folded into the operator that owns
// its tensor (map_tensor_dependencies.cpp).
void map_tensor_dependencies(ir::CompileGraph& g, const Settings& s, DependencyMaps& maps);
// Takes out of the order the operators nobody reads, outputs and aliases excepted.
// Removal cascades: a removed operator leaves its producers' reader lists, so a producer
// read only by removed operators goes too, and no region waits for a reader that never
// runs (remove_unread_operators.cpp).
void remove_unread_operators(ir::CompileGraph& g, const Settings& s, DependencyMaps& maps);

// ---- roles
// "in" for the operators named in `input_names`, else "out" for those named in
// `output_names` (assign_io_roles.cpp); the pass gives the settings' INPUT_OPS and OUTPUT_OPS.
void assign_io_roles(ir::CompileGraph& g, const std::vector<std::string>& input_names,
                     const std::vector<std::string>& output_names);
void assign_io_roles(ir::CompileGraph& g, const Settings& s);
// "in" for `inputs`, then `output_role` for `outputs` (an operator in both takes the output
// role): the one place every driver's roles are set, whether it selects them by name or
// by the operators its front end hands over (assign_io_roles.cpp).
void assign_io_roles(const OperatorList& inputs, const OperatorList& outputs, ir::IoRole output_role);
// For every name, in order, the first of `selected` with that name, and for a name listed
// again the next of that name where there is one (a separate output made for each time an
// output is named), else the first again; a name without one is an index error naming the
// `role` (assign_io_roles.cpp).
OperatorList first_of_each_name(const OperatorList& selected, const std::vector<std::string>& names, const char* role);
// Whether `op` is a model input (an "in" operator that owns its tensor: a view of an input
// is none) or a separate-output operator, as a driver selects them for its parcel and its
// plan (assign_io_roles.cpp).
bool is_model_input(ir::Operator& op);
bool is_separate_output(ir::Operator& op);
// The operators of `ops` that `names` names, in list order (each operator once, whatever
// times its name is listed): those a driver puts a converter or a copy next to, all chosen
// before the first one joins the list (assign_io_roles.cpp).
OperatorList named_operators(const OperatorList& ops, const std::vector<std::string>& names);
// How many times `names` lists each name, counted once for all: a driver that makes one
// separate output for each time an output is named asks it per output, and counting
// over every name per output grew with the square of the outputs.
class NameCounts {
public:
    explicit NameCounts(const std::vector<std::string>& names);
    // How many times the names list `name` (0 for one they do not list).
    int operator()(const std::string& name) const;

private:
    std::unordered_map<std::string, int> counts_;
};
// (mark_constants.cpp)
// A compile-time content that owns its tensor: a constant of the model.
bool is_constant(ir::Operator& op);
// The constants, in order.
OperatorList const_operators(const ir::CompileGraph& g);
// Gives them the role "const".
void mark_constants(ir::CompileGraph& g, const Settings& s);

// ---- shapes and compile-time contents (settle_shapes.cpp)
// How the sweeps shape an operator: a Placeholder through its feed_shape hook with the
// shape `fed_shape` answers for it (none: none declared) when the driver gives one, every
// other operator through its gen_shape hook. With `sweep_empty_order`, an empty order is
// one sweep that settles nothing, and fails as such. `ready`, when given, is asked in every
// sweep after the shape step, whatever that answered: an operator settles once both answer
// true (the first generation's execution state, is_ready). `unsettled`, when given,
// refuses the operators a sweep leaves as they were (it must raise).
struct ShapeSweeps {
    std::function<std::optional<ir::Shape>(ir::Operator&)> fed_shape;
    bool sweep_empty_order = false;
    std::function<bool(ir::Operator&)> ready;
    std::function<void(const OperatorList&)> unsettled;
    // The target's own checks of an operator that has its shape (after the shared ones).
    std::function<void(ir::Operator&)> shaped;
};
// Sweeps over the pending operators, in order, until each has its shape (and is ready);
// the order need not be the dependency order. An operator that answers settles its content
// (prepare_content) at once; a sweep that settles none fails "[BUG] generate op shape and
// exe info error" unless `unsettled` refuses it otherwise. A failing hook is noted at its
// operator.
void settle_shapes(ir::CompileGraph& g, const Settings& s, const ShapeSweeps& sweeps, FailureNote* note = nullptr);

// ---- (refuse_empty_outputs.cpp) Refuses the first operator computed at run time whose
// output holds no elements (a slice that keeps nothing) where the tensor is read as values:
// a model output (named in `outputs`), one nothing reads, or one a reader other than a join
// (Concat, ConcatV2, Pack) computes from. No command writes an empty tensor, and an image
// would hand its reader values where the framework has none. A join passes an input that
// holds nothing by, so an empty tensor only joins read stays, as a constant of no elements
// (an empty shape list, read while compiling) does. Run after the shapes and contents are
// settled.
void refuse_empty_outputs(ir::CompileGraph& g, const std::vector<std::string>& outputs);

// ---- the operators' own preparation, through their hooks, in order
// What laying weights out lets go of: nothing (the host reads every value after the
// compile), the values before the layout, or those and the laid-out values too.
enum class LayoutRelease { Nothing, SourceValues, FloatValues };
// Every operator lays out its weights (update_weights); a failure is noted at its
// operator. With a release, each reader drops its request's values right after its
// layout, and each weight its values (drop_layout_values) once its last reader in the
// order has laid it out, so the float32 weights go while their laid-out form is made;
// with FloatValues, those weights' layouts may write their codes alone (codes_only_layout)
// (lay_out_weights.cpp).
void lay_out_weights(ir::CompileGraph& g, const Settings& s, FailureNote* note = nullptr,
                     LayoutRelease release = LayoutRelease::Nothing);
// Every operator sizes its scratch (acquire_tmp_size) (size_scratch.cpp); a failure is
// noted at its operator, as every pass that runs an operator's hook does.
void size_scratch(ir::CompileGraph& g, const Settings& s, FailureNote* note = nullptr);
// Every operator sizes its weight cache (acquire_cache_size) (size_caches.cpp).
void size_caches(ir::CompileGraph& g, const Settings& s, FailureNote* note = nullptr);

// ---- memory placement: the memory plan's groups, steps and recipe-driven pass are the
// memory layer's (memory/memory_plan); the passes here reach them by these names
using memory::MemoryGroups;
using memory::place_activation_tables;
using memory::place_aliases;
using memory::place_caches;
using memory::place_dynamic;
using memory::place_read_only;
using memory::place_static;
// The memory plan's groups of the graph: `inputs` and `outputs` as given, the constants,
// the aliases and the others, each in running order, and the whole order (memory_groups.cpp).
MemoryGroups memory_groups(const ir::CompileGraph& g, OperatorList inputs, OperatorList outputs);
// Every operator with an MCU parameter structure gets it placed in "MCU" and registered
// with the firmware registry, in order, so the registry's content lies in the order of
// the addresses; the operator keeps the address and the routine id (place_mcu_structs.cpp).
void place_mcu_structs(ir::CompileGraph& g, const Settings& s, memory::PlannerInterface& planner,
                       firmware::RegistryInterface& registry, FailureNote* note = nullptr);

// ---- commands, in the order of the graph
// Every operator writes its words (write_op_cmd) at the next offset of "CMD", which its
// words then take: the operators' commands lie one after another. Answers the last
// operator with words; a model without any is refused (lay_out_commands.cpp).
ir::Operator& lay_out_commands(ir::CompileGraph& g, const Settings& s, memory::PlannerInterface& planner,
                               FailureNote* note = nullptr);
// The last operator with words, or the refusal of a model without any: "[ERROR] the model
// has no operator with NPU commands: there is nothing to run" (lay_out_commands.cpp).
ir::Operator& last_with_commands(ir::Operator* last);
// The operators framed by time cursors: those named (framed whether or not they write
// words), and with `every`, every operator with words (again, when also named).
struct TimeFraming {
    std::vector<std::string> names;
    bool every = false;
};
// The packed layout: every operator writes its words at the next offset of "CMD"; the
// framed ones get a cursor pair around them (kinds "time" first and last); every command
// then loses its next-address word (bit 17 of word 0 marks the packed form), so the
// operators' commands lie back to back. Answers the last operator with words, null when
// none wrote any (the driver refuses through last_with_commands) (lay_out_packed_commands.cpp).
ir::Operator* lay_out_packed_commands(ir::CompileGraph& g, const Settings& s, memory::PlannerInterface& planner,
                                      const TimeFraming& framing, timeline::TimeCursorInterface* cursors,
                                      FailureNote* note = nullptr);
// Ends the chain at the last command of `last`: chained (`has_next_addr`), its
// next-command word becomes the end marker; packed, it takes a next-address word back,
// holding the end marker (close_command_chain.cpp).
void close_command_chain(ir::Operator& last, bool has_next_addr);

}  // namespace npu::passes
