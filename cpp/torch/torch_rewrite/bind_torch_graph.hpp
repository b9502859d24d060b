// The optimiser's host edge over TorchScript: the graph holder `optimize_graph` and the
// queries, evaluations and edits its passes make on the host's torch graph objects
// (torch's own Python objects: nothing of libtorch is linked).
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/python_host.hpp"
#include "host/torchscript_node_host.hpp"
#include "weight_cache.hpp"

namespace npu::torch_rewrite {

// ---- where the user wrote each node (bind_node_places.cpp)

// The module hierarchy of the held graph's nodes ("features(Sequential).1(InvRes)...", as
// torch's getModuleHierarchy gives it), by the debug name of each node's first output.
// torch records the hierarchy in the call stacks of an inlined graph, and a saved inlined
// graph has no calls: a load of it knows none. The holder reads the hierarchy while the
// inlined graph still has its calls and carries it over each save, node by node, and a node
// a pass makes takes the place of the node it stands for.
// The module of each node of `graph`, an inlined forward graph whose nodes keep their call
// stacks, by the debug name of the node's first output: the hierarchy of the calls it was
// inlined from, each module named by the chain of attribute reads that reached it from the
// graph's module ("dec(ModuleList).1(Sequential).1(Hardswish)"). torch's own hierarchy
// names a module by its last attribute alone ("1(Sequential).1(Hardswish)"): a module in a
// container, which never runs, leaves the container out, and twin containers read alike.
// A call's module is the one its body's attribute reads start from; a module whose body
// reads none is found below the one known by name and class. "" for the graph's own nodes.
std::map<std::string, std::string> call_path_hierarchies(py::handle graph);

class NodePlaces {
public:
    // Records the hierarchy of every node of `graph` that torch knows one for.
    void record(py::handle graph);
    // The hierarchy of `node`: torch's own, else the one carried for it; "" for the traced
    // module's own forward (or none known).
    std::string hierarchy_of(py::handle node) const;
    // `node`, made by a pass for `original`, takes its scope, source range and hierarchy.
    void keep(py::handle node, py::handle original);

    // What a save must carry: the hierarchy of each node, in graph order within each kind
    // (a save and load keeps the nodes' order). Not by source range too: torch writes a
    // loaded node's range with the saved code's text, a time that grows with the model, so
    // reading it for every node made each save quadratic in the graph's size.
    using Carried = std::map<std::string, std::vector<std::string>>;
    Carried before_save(py::handle graph) const;
    // The hierarchies of `carried` given to the nodes of `reloaded`, kind by kind; a kind
    // whose count changed (constants a save pools or folds) carries none.
    void after_load(const Carried& carried, py::handle reloaded);

    py::dict by_name() const;

private:
    std::map<std::string, std::string> hierarchy_;
};

// ---- the graph holder (bind_holder.cpp)

// One working copy of a TorchScript module, its inlined forward graph and the scratch
// file. The passes edit the held graph and module where they stand and evaluate them
// there; the edits are saved and loaded back once, by `save_edits()` when the passes are
// done (the reload names the values afresh, the names the operators take). The scratch
// file holds the copy last saved: after construction of a copy and after each `save()`.
class Holder {
public:
    // Holds a copy of `module` (saved over the scratch file and loaded back), or with `copy`
    // false `module` itself, for a caller that gives it up: its forward graph is inlined in
    // place, and the scratch file is first written by the first save.
    explicit Holder(py::object module, bool copy = true);
    ~Holder();
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;

    // The held module saved over the scratch file, loaded back and inlined again; the
    // superseded module and its graph go before the load. A pass saves once its reads and
    // edits are out of scope: a state dictionary, an evaluated value or a folded tensor
    // still held would keep the superseded weights resident beside the new copy.
    void save();
    // A pass has edited the held graph or module: they stay as it left them for the next
    // pass, to be saved by `save_edits()`. A save and load of a long unrolled model costs
    // torch more than its rewrites, and more than in proportion to its nodes.
    void edited() { unsaved = true; }
    // The shape of the value named `name`, which a pass made and whose shape it knows by
    // construction (a product's convolution, its data and kernel), for the survey, which
    // then needs no run for it. Valid until the next save, which names the values afresh.
    void made_with_shape(const std::string& name, Dims shape) { made_shapes[name] = std::move(shape); }
    // `save()` when a pass edited the held model since the last save.
    void save_edits() {
        if (unsaved) save();
    }
    // The passes are done: the held graph is handed on as it stands, its dead nodes gone and
    // its constants placed as `save()` would leave them (settle_as_reloaded), nothing saved or
    // loaded. At
    // T = 1000 an unrolled GRU's save and reload took 2.2 s (0.1 s at T = 100), torch's
    // save and load growing faster than the graph; the held graph's values keep their names.
    void finish_edits();
    // Sets the held graph; anything but a torch graph is a TypeError, since the passes and
    // finish_edits walk it as one.
    void set_graph(py::object value);
    // The top-level nodes that read the value named `name`, each once, in graph order.
    py::list find_nodes_with_input(const std::string& name) const;
    // The model-input map of the held graph and Config.INPUT_OPS.
    py::dict model_inputs() const;
    void log(const std::string& line) { optimize_logs.append(py::str(line)); }
    // Ends the pass with the refusal `message` ("[ERROR] ..."), `node` held as the node it
    // refuses, for a caller that places it in the user's module.
    [[noreturn]] void refuse_at(py::handle node, const std::string& message);
    // Runs `plan`, a pass's planning of one node: true when it planned the node. With
    // `collect_refusals` a refusal of the node (refuse_at) is collected instead of ending the
    // pass, and the answer is false: the pass leaves that node as it is and goes on.
    bool planned(const std::function<void()>& plan);
    // The node the running pass works on, which a fault of the pass names.
    void working_on(py::handle node) { current_node = py::reinterpret_borrow<py::object>(node); }
    // Runs the pass `name`, `pass()`: a failure that is neither a refusal ("[ERROR] ",
    // "[BUG] ") nor torch's refusal to run the model (a RuntimeError, on which the driver
    // compiles the model as it was loaded) is a fault of the pass, reported as a "[BUG] "
    // line naming the pass and the node it was working on.
    void run_pass(const char* name, const std::function<void()>& pass);

    py::list optimize_logs;
    py::object script_module;
    std::string dir;   // temp_script_module_dir
    std::string path;  // temp_script_module_path
    py::object graph;
    py::object failed_node = py::none();  // the node the last refusal was at, None if none
    // Whether a refusal of a node is collected (the compile driver lists it with the other
    // refusals of the model) rather than ending the pass, and the refusals collected: each
    // node with its "[ERROR] " line, in the order met.
    bool collect_refusals = false;
    std::vector<std::pair<py::object, std::string>> refusals;
    py::object current_node = py::none();  // the node the running pass works on, None if none
    NodePlaces places;
    bool unsaved = false;  // edits of the passes not saved yet
    std::map<std::string, Dims> made_shapes;  // made_with_shape's, by debug name
};

// ---- evaluations of the model (bind_holder.cpp)

// The saves and loads of TorchScript files the optimiser has made in this process (the
// holders' saves and reloads and the evaluations' fresh loads), and the runs of the model
// its evaluations made.
struct ModelTraffic {
    int64_t saves = 0, loads = 0, runs = 0;
};
ModelTraffic model_traffic();

// The TorchScript module saved at `path`, torch's deprecation warning silenced.
py::object load(const std::string& path);

// The model inputs' information a caller gives as a dict of each input's record: a dict as it
// is, another mapping copied into one, anything else refused with TypeError before it is read.
// Read as a dict unchecked, an object's memory is taken for a dict's table: None or a list
// ended the interpreter, and in a torch graph's the look-up of a key found no slot to stop at
// and never ended.
py::dict inputs_dict(py::handle inputs);
py::object output_shape(const std::string& path, py::handle inputs, const std::string& name);
// What `graph` of a loaded module is to an evaluation: kept (a copy of it is rewired) or
// the loaded copy's own to rewire (a module loaded for this one run, dropped after it).
enum class GraphUse { kept, spent };
// The values named `names` of `graph`, a forward graph of the loaded `module` (inlined or
// not), from one run on random inputs, by name: a model input's configured shape, else what
// the run computes. Nothing is loaded: the graph with those values as its outputs (a copy of
// it unless it is `spent`) is interpreted over the module's own tensors, so no second copy
// of the weights is made. A pass asks for all the values its candidates need at once (a
// model's shapes and constant values do not depend on its random inputs). Of the tensors
// named in `sizes_only`, the size alone (a list of ints): the run keeps no activation it was
// asked only the shape of. Nothing runs when no value is to be computed.
py::dict evaluate_in(py::handle module, py::handle graph, py::handle inputs, const std::vector<std::string>& names,
                     const std::set<std::string>& sizes_only = {}, GraphUse use = GraphUse::kept);
// The shape of a value `evaluate_in` gave: a configured shape as it is, a tensor's size
// (or the size it gave).
py::object shape_in(py::handle values, const std::string& name);
py::object output_value(const std::string& path, py::handle inputs, const std::string& name);

// What a pass reads once per run: the held module's state dictionary, the parameter
// names of the held graph's values and the model-input map.
struct PassInputs {
    py::object state;
    py::dict parameters;
    py::dict inputs;  // empty unless asked for: only the passes that evaluate read INPUT_OPS
    explicit PassInputs(const Holder& h, bool evaluates = true);
    py::dict evaluated;  // what `evaluate` gave, by name
    // Runs the held model once, before the pass edits it, for the values named `names` (of
    // `sizes_only`, the sizes).
    void evaluate(const Holder& h, const std::vector<std::string>& names, const std::set<std::string>& sizes_only = {});
    // The shape of `value`, from the run of `evaluate` when it was asked for, else from a
    // run of the held model for it alone.
    py::object shape(const Holder& h, py::handle value) const;
    // The parameter `value` reads (its state-dictionary tensor), else its value computed
    // (by the run of `evaluate` when it was asked for, else by a run of the held model),
    // cloned and detached; None when it is no tensor (a model input).
    py::object tensor(const Holder& h, py::handle value) const;
    // `value` reads a parameter of the state dictionary.
    bool is_parameter(py::handle value) const;
    // What `value` holds, alike for every value that holds it: a parameter by its key in
    // the state dictionary (each call of one module reads its parameters anew), a matrix
    // parameter's transpose as that parameter transposed (a linear layer's rewritten weight
    // and the user's `fc.weight.t()` alike), any other value by its debug name.
    std::string held_as(py::handle value) const;
};

// ---- what the graph fixes of a value's shape without a run (bind_graph_facts.cpp)

// The rank and the first dimension of a value, each where the graph fixes it.
struct ValueFacts {
    std::optional<size_t> rank;
    std::optional<int64_t> dim0;
};

// The facts of the held graph's values a pass can read without running the model: a model
// input's configured shape, a parameter's or a constant's own shape, and what the nodes
// with a plain rule make of their inputs' facts (the nodes that keep their input's shape: a
// dropout, an activation, a batch norm; poolings; linear layers; a product by a weight of
// rank 2, as linear-to-matmul makes a layer's; a flatten; a view or
// reshape to a size list of known length, its first size a constant or the first size of
// a tensor; a mean over constant axes; a convolution; a pad; an elementwise operation of
// two operands, broadcast). Anything else leaves a fact open, for a run to give.
class GraphFacts {
public:
    explicit GraphFacts(const PassInputs& in);
    ValueFacts of(py::handle value);
    // The shape of a matrix-multiply or linear weight the graph fixes: a parameter, or its
    // transpose by two constant axes.
    std::optional<Dims> weight_shape(py::handle value) const;

private:
    std::optional<Dims> parameter_shape(py::handle value) const;
    std::vector<py::object> reads(py::handle node) const;  // the inputs whose facts a rule reads
    ValueFacts rule(py::handle value) const;
    static ValueFacts flattened(py::handle node, const ValueFacts& x);
    static ValueFacts sized(py::handle node, const ValueFacts& sized_from);
    static ValueFacts averaged(py::handle mean, const ValueFacts& x);
    static ValueFacts broadcast(const ValueFacts& a, const ValueFacts& b);
    const PassInputs& in_;
    std::map<std::string, ValueFacts> memo_;  // by debug name
};

// ---- graph queries and edits (bind_graph_edit.cpp)

py::module_ torch();
py::module_ torch_utils();  // the package's TorchScript helpers
std::string debug_name(py::handle value);
std::string kind_of(py::handle node);
py::list inputs_of(py::handle node);
py::object input_of(py::handle node, size_t i);
py::object producer_of(py::handle node, size_t i);  // the node making input i
bool is_none_typed(py::handle value);
bool is_tensor(py::handle obj);
Dims dims_of(py::handle sizes);
// The plain value of a constant input, None when the input is no constant.
py::object constant_input(py::handle node, size_t i);
// Every reader of `value` (nodes, nested blocks, the graph's outputs) is `node`.
bool read_only_by(py::handle value, py::handle node);
bool has_uses(py::handle value);
// A convolution whose transposed flag is set (or not known).
bool is_transposed_conv(py::handle conv);

// New nodes, not yet placed.
py::object new_node(py::handle graph, const char* kind, const std::vector<py::object>& inputs);
py::object tensor_constant(py::handle graph, py::handle tensor);
py::object int_constant(py::handle graph, int64_t value);
py::object tensor_list(py::handle graph, const std::vector<py::object>& values);
py::object output_of(py::handle node);
// The outputs of `node` one at a time (torch's outputsAt): a walk of a graph's values makes
// no list of every node's outputs, which torch builds slowly (some 15 us a node).
size_t output_count(py::handle node);
py::object output_at(py::handle node, size_t i);
// The debug name of the node's first output, "" for a node of none.
std::string first_output_name(py::handle node);

// New nodes placed one after another: the first after (or before) an anchor, each next
// one after the node placed before it.
class NodeChain {
public:
    static NodeChain after(py::handle anchor) { return NodeChain(anchor, true); }
    static NodeChain before(py::handle anchor) { return NodeChain(anchor, false); }
    // Every node placed from now on stands for `original`: it takes its place in the user's
    // module (NodePlaces::keep).
    NodeChain& standing_for(NodePlaces& places, py::handle original) {
        places_ = &places;
        original_ = py::reinterpret_borrow<py::object>(original);
        return *this;
    }
    // From now on the nodes are held, to be placed by `place_held` (a long chain: torch
    // numbers a block's nodes with gaps it halves at each insertion between two neighbours,
    // and renumbers the whole block once a gap is used up, every forty or so insertions at
    // one place; the held nodes are placed middle first, each gap halved some log2(n) times).
    void hold() { held_ = true; }
    // Places the held nodes, in their order, where the chain stands.
    void place_held();
    // Places `node`.
    void place(const py::object& node);
    // Places a node of one output and gives that output.
    py::object add(const py::object& node) {
        place(node);
        return output_of(node);
    }
    const py::object& last() const { return last_; }

private:
    NodeChain(py::handle anchor, bool after) : anchor_(py::reinterpret_borrow<py::object>(anchor)), after_(after) {}
    py::object anchor_, last_;
    bool after_;
    NodePlaces* places_ = nullptr;
    py::object original_;
    bool held_ = false;
    std::vector<py::object> holding_;
};

py::object bool_constant(py::handle graph, bool value);
py::object none_constant(py::handle graph);
py::object int_list(py::handle graph, const std::vector<py::object>& values);

// Whether `value` is known without the model's inputs: a parameter, a constant, or
// computed from such values alone.
bool is_constant_value(const PassInputs& in, py::handle graph, py::handle value);

// Every reader of `from` reads `to` instead, where it read it: the graph's outputs keep
// their places.
void rewire(py::handle from, py::handle to);

// The nodes of `graph`'s own block as a save and load of its module leaves them, where the
// compile reads them: the dead ones gone (a saved graph holds no node whose values nothing
// reads), equal constants made one and moved to the front (torch's pooling, as the load
// runs it), and of those the compile makes operators of, the tensors at the very front
// latest read first (a load makes each where the saved code reads it, and its pooling moves
// each to the front as met) and the numbers a subtraction reads last of the front in the
// order first read (a load makes one per number at the graph's front). The order of those
// is the order of the compile's constant operators, and so of the weights in the image; the
// other constants' order reaches no operator.
void settle_as_reloaded(py::handle graph);

}  // namespace npu::torch_rewrite
