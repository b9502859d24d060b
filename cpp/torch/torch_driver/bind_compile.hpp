// One PyTorch compile: the driver object whose fields the passes fill (the host reads
// them), the settings read once at the entry, and the front-end passes in running order.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/pointer_map.hpp"
#include "common/errors.hpp"
#include "host/python_host.hpp"
#include "model_checks.hpp"
#include "refusal_collection.hpp"
#include "pipeline/driver_passes/bind_driver_fields.hpp"
#include "pipeline/driver_passes/bind_driver_passes.hpp"
#include "pipeline/passes/settings.hpp"

namespace npu::torch_driver {

// A node refused for itself (its record or its converter refused it), with the refusal; the
// refusal collection knows its position among the graph's nodes.
struct NodeRefusal {
    py::object node;
    py::error_already_set error;
};

// The truth value of a host object (a setting, a flag).
bool truthy_setting(py::handle value);

// The shared passes' settings and the PyTorch driver's own.
struct Settings : passes::Settings {
    std::string model_path;      // CONFIG_DIR joined with MODEL_FILE
    py::object input_ops;        // INPUT_OPS: forward argument -> shape
    py::object channel_last;     // CHANNEL_LAST_INPUTS: forward arguments held channels last
    // the graph optimiser's passes: FUSE_BN, COMPRESS, DECOMPOSE_GRU and the cache splits'
    // MAX_CACHE_SIZE and SPLIT_CMD (handed on as given)
    bool fuse_bn = false, compress = false, decompose_gru = false;
    py::object max_cache_size, split_cmd;
    py::object feats_file;       // IN_FEATS_FILE: the calibration's feature lines
    // DEBUG_INFO_ENABLE and NPU_UNIT, which the parcel's head takes as given
    py::object debug_info_enable, npu_unit;
    static Settings read();
};

// The operator list and the service objects are the shared driver fields.
class Compile : public driver::DriverFields {
public:
    explicit Compile(py::object driver) : DriverFields(std::move(driver)), settings_(Settings::read()) {}
    const Settings& settings() const { return settings_; }

    // A field of the driver, as the host reads it.
    py::object field(const char* name) const { return driver_.attr(name); }
    void set_field(const char* name, py::handle value) const { py::setattr(driver_, name, value); }
    py::dict records() const { return field("outputs"); }
    py::object tracker() const { return field("_reference_tracker"); }

    // The entry's map of input shapes by forward argument, ahead of INPUT_OPS (none: none given).
    py::object input_data = py::none();

    // The TorchScript node each operator was converted from (create_operators), and the node
    // a failing step was at (none: none known), for the line that places a refusal in the
    // user's module (place_refusal).
    PointerMap<const ir::Operator, py::object> node_of;
    py::object failed_node = py::none();
    // Where the user wrote the nodes of a graph the optimiser rewrote (its saves keep no
    // module hierarchy with the nodes): {debug name of a node's first output: its module
    // hierarchy}; empty while the graph is the one loaded, whose nodes know theirs.
    py::dict hierarchies;
    // The same for the graph as loaded, from its call stacks, with each module named by the
    // attribute chain that reached it (computed for the first refusal that places a node).
    mutable py::object call_paths_graph = py::none();
    mutable py::dict call_paths;

    // A calibration (quant_ops): the compile works on a private copy of the module, whose
    // forward graph, inlined in place, names the values as the Q search's rewiring reads it.
    bool calibrating = false;

    // What the walk over the nodes refuses before the operators are made, listed with the
    // converters' refusals once every node is converted (create_operators), in graph order:
    // whether a node kind is refused (check_node_kinds: nothing then runs the model, and the
    // walk goes on over the nodes of the kinds it knows), the refusals collected (the nodes
    // of refused kinds, the nodes refused for themselves, the values no record gives), and
    // the host's refusals of the nodes refused for themselves, by the id the collection knows.
    bool kinds_refused = false;
    RefusalCollection refusals;
    // The refusals of the optimiser's passes (a batch norm FUSE_BN cannot fold, a GRU
    // DECOMPOSE_GRU cannot expand), whose nodes the passes left as they were: {debug name of
    // the node's first output: its line}, listed where the walk meets the node.
    std::map<std::string, std::string> pass_refusals;
    std::vector<NodeRefusal> refused_nodes;

    // The parameter each parameter read of the graph reads ({debug name: its key in the
    // state dictionary}, seed_records): a module applied several times reads its parameters
    // anew at each call, and the constants of one parameter are made one (create_operators).
    py::dict parameter_of;

    // The module was loaded from the model file (not given by the host), and how often the
    // file was loaded: a model the optimiser's passes left as it was is loaded again, its
    // first copy gone once the optimiser held its own.
    bool module_from_file = false;
    int file_loads = 0;
    // The module's named_modules() names, kept for the refusals' places once a compile that
    // keeps no graph has let the module go.
    std::vector<ModuleName> released_module_names;

private:
    Settings settings_;
};

// Hears at which operator a pass failed: the node it was converted from, when it has one,
// becomes the compile's failed node; any other operator (an input, a layout permute, an
// output copy) is named as every driver names it (driver::NodeNote).
class PlaceNote : public passes::FailureNote {
public:
    explicit PlaceNote(Compile& c) : c_(c) {}
    void failed_at(ir::Operator& op) override;

private:
    Compile& c_;
};

// A refusal worded for the user ("[ERROR] ...") met at the compile's failed node carries
// the line that places that node by module path and source line as its `place_lines`,
// printed after its own line (the command line does so).
void place_refusal(const Compile& c, py::error_already_set& e);

// ---- front-end passes, in running order (bind_model_load.cpp, bind_front_end.cpp,
// bind_graph_rewrites.cpp, bind_records.cpp)
void fresh_compile(Compile& c);        // new trackers, planner, records; no permute recorded
void load_model(Compile& c);           // the traced TorchScript file, or the module the host gave
// `module` as the compile's, with the graph its operators are made from
void hold_module(Compile& c, py::object module);
void check_node_kinds(Compile& c);     // every kind known and built before anything runs
void check_input_shapes(Compile& c);   // each given input against the traced one, before anything runs
void optimise_graph(Compile& c);       // the graph optimiser's passes the settings ask for, kinds checked again
void seed_records(Compile& c);         // inputs, parameters, constants
void infer_records(Compile& c);        // each node's record, in graph order
void create_operators(Compile& c);     // placeholders, constants, one operator per converted node
void link_operators(Compile& c);       // input and output lists, by name
void apply_fused_classes(Compile& c);  // the fusion patterns of torch_folds.fused_class_list
void add_output_copies(Compile& c);    // a Copy behind every model output
void insert_layout_permutes(Compile& c);  // data formats, one layout Permute per permuted producer
void settle_contents(Compile& c);      // shapes, contents, views
void settle_operators(Compile& c);     // settle_contents, then weights and scratch

// ---- back-end passes on the shared driver passes (bind_back_end.cpp)
driver::OpList input_operators(const Compile& c);   // the placeholders still listed, in input order
driver::OpList output_operators(const Compile& c);  // the output copies, in output order
void assign_roles(Compile& c);       // "in" for the inputs, "separate_out" for the output copies
void plan_memory(Compile& c);        // the normal or the buddy plan, then the aliases
void generate_commands(Compile& c);  // every operator's words in CMD, the chain closed on the last
py::object build_parcel(Compile& c);

// ---- the fixed-point calibration after the front-end passes (bind_calibration.cpp)
py::object calibrate(Compile& c);  // Q records of weights and layer outputs, tuned; each operator's Q

}  // namespace npu::torch_driver
