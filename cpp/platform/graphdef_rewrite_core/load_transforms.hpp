// The transforms a frozen graph takes first when it is loaded, on the typed graph: the
// unused nodes stripped, the constants folded, the training nodes removed, with the
// effect of the graph-transform tool's "strip_unused_nodes" and "fold_constants" and of
// TensorFlow's `remove_training_nodes`. Folding evaluates here what the constant
// arithmetic computes bit for bit; the host evaluates the rest, in rounds. Plain C++.
#pragma once

#include <functional>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "common/errors.hpp"
#include "constant_arithmetic.hpp"
#include "constant_structure.hpp"
#include "rewrite_graph.hpp"

namespace npu::graphdef_rewrite {

// Which cycles a graph may hold: none, or those of TensorFlow's while loops (each through a
// NextIteration, the loop's back edge), which the first generation compiles.
enum class Cycles { Refused, WhileLoops };

// The largest tensor the NPU holds: one address space.
constexpr int64_t MAX_TENSOR_BYTES = 0x10000000;

// Whether each node of the graph, by its place, is one `roots` names or one they read
// (data and control inputs), followed from node to node (strip_unused_nodes.cpp).
std::vector<char> reached_nodes(const Graph& graph, const std::vector<std::string>& roots);

// The nodes `outputs` need (data and control inputs), plus the nodes `inputs` names, in
// their order (strip_unused_nodes.cpp). Both transforms edit the graph they are given:
// a caller that moves its graph in holds no second copy of it.
Graph strip_unused_nodes(Graph graph, const std::vector<std::string>& inputs, const std::vector<std::string>& outputs);

// TensorFlow's removal of training nodes (training_nodes.cpp): CheckNumerics nodes go,
// and Identity and StopGradient nodes that are not protected, colocated with, read as a
// control input or given one are spliced out; "x:0" inputs are read as "x" first. The
// graph must have no cycle.
Graph remove_training_nodes(Graph graph, const std::set<std::string>& protected_nodes,
                            Cycles cycles = Cycles::Refused);

// The graph's nodes with each after the nodes it reads (data and control inputs); a
// cycle fails with one "[ERROR] <what>: the graph has a cycle: ..." line naming its
// nodes. Under `Cycles::WhileLoops` a read of a NextIteration is a loop's back edge, not
// followed (a NextIteration may stand after its readers), so only a cycle that passes no
// NextIteration fails. Walks on an explicit stack.
std::vector<const Node*> ordered_nodes(const Graph& graph, const std::string& what, Cycles cycles = Cycles::Refused);
// The same on the graph's index by name (by_name), made once by a caller that has it.
std::vector<const Node*> ordered_nodes(const Graph& graph, const NodeIndex& nodes, const std::string& what,
                                       Cycles cycles);
// The pure operation types folding evaluates: they read no file, state or system.
const std::unordered_set<std::string>& foldable_types();

// Constant folding (constant_folding.cpp): every node whose value is known at compile
// time (a pure operation type whose every input, control inputs included, is known; the
// graph's inputs never are) that something else reads, or that is an output, becomes a
// Const of its value, and what the outputs no longer need goes. An Identity chain of a
// Const takes that Const's value unevaluated. The host drives it:
//   construct, check_aliases; then evaluate_here, which computes every known node by the
//   compiler's own evaluator and gives those it leaves (a caller that folds what it can
//   alone ends the round with end_round); then result.
class ConstantFolding;
// A SplitV, Unpack or ListDiff of Consts computed by the compiler's own evaluator: each of its
// outputs read a Const, the first under the node's name (constant_parts.cpp).
Graph fold_constant_parts(Graph graph);
// The constant folding of `graph` done here, every known node computed by the compiler's
// own evaluator; a known node it leaves is refused in one line naming it.
Graph fold_all_constants(Graph graph, const std::vector<std::string>& inputs, const std::vector<std::string>& outputs,
                         Cycles cycles = Cycles::Refused);

class ConstantFolding {
public:
    ConstantFolding(const Graph& graph, const std::vector<std::string>& inputs, Cycles cycles = Cycles::Refused);

    bool any() const { return !foldable_.empty(); }
    // Refuses an Identity chain of a Const whose value would not fit an NPU address
    // space, before anything is evaluated.
    void check_aliases() const;
    // Evaluates every known node, in graph order, by the compiler's own evaluator (a node it
    // refuses is refused in one line naming it); gives the nodes left whose inputs are all
    // known (none: done).
    std::vector<const Node*> evaluate_here();
    // The round ends: of the nodes evaluate_here gave, those not in `sized` stay as they
    // are, and so does everything reading them.
    void end_round(const std::unordered_set<std::string>& sized);
    // The folded graph (the graph itself when nothing folds).
    Graph result(const std::vector<std::string>& outputs) const;
    // The same, made of the nodes of `graph`, the graph folded, which it moves over: no
    // node is copied. `graph` is left empty, and the folding is done with.
    Graph take_result(Graph& graph, const std::vector<std::string>& outputs) const;

private:
    // Which nodes of the graph the result holds, by place, and which of them it folds.
    struct Plan {
        bool any = false;  // whether anything folds
        std::vector<char> kept, folded;
    };
    Plan plan(const std::vector<std::string>& outputs) const;
    Plan plan_by_place(const std::vector<std::string>& outputs) const;

    struct Value {
        Tensor tensor;
        int64_t value_source = -1;
        int64_t host_value = -1;
        bool reshaped = false;  // a Const's value under another shape (Node::reshaped)
        // The Const whose values this is, unmoved (a Reshape, Squeeze or ExpandDims chain
        // of it); none for a value computed anew.
        const Node* root = nullptr;
        std::optional<ir::Bulk> bulk;  // the evaluator's result, in its element type
    };

    bool known(const std::string& name) const;
    const Node& const_source(const std::string& name) const;
    const Node* alias_of(const Node& node) const;
    std::optional<FloatTensor> float_value(const std::string& name, bool weights = false) const;
    const Tensor* known_tensor(const Node& node, size_t k) const;
    std::optional<IntTensor> int_tensor(const Node& node, size_t k) const;
    Value int_result(const Node& node, IntTensor t) const;
    Value float_result(const Node& node, FloatTensor t) const;
    bool inputs_known(const Node& node) const;
    std::optional<std::vector<int64_t>> moved_shape(const Node& node, const std::vector<int64_t>& in) const;
    std::optional<Value> moved_ints(const Node& node) const;
    std::optional<Value> integer(const Node& node) const;
    std::optional<Value> range(const Node& node) const;
    std::optional<Value> joined_values(const Node& node) const;
    std::optional<Value> product(const Node& node) const;
    std::optional<Value> transposed(const Node& node) const;
    std::optional<Value> passed_on(const Node& node) const;
    std::optional<Value> evaluated(const Node& node) const;
    std::optional<Value> evaluated_by_kind(const Node& node) const;
    std::optional<Value> computed(const Node& node) const;
    std::optional<Value> cast(const Node& node) const;
    std::optional<Value> moved(const Node& node) const;
    std::optional<Value> filled(const Node& node) const;
    std::optional<Value> strided_slice(const Node& node) const;
    const std::vector<int64_t>* int_value(const Node& node, size_t k) const;
    Node const_of(const std::string& name, const std::string& device) const;
    const Node* unmoved_root(const std::string& name, std::vector<int64_t>& shape) const;
    using WeightsMemo = std::unordered_map<std::string, std::vector<const Node*>>;
    const std::vector<const Node*>& weights_of(const std::string& name, WeightsMemo& memo) const;
    std::vector<std::string> view_sources(const Plan& p) const;
    const std::vector<int64_t>& known_shape(const std::string& name) const;
    std::string shape_name(const std::string& name, const Plan& p, Names& names) const;
    void folded_nodes(size_t i, const Plan& p, const std::vector<std::string>& view_of, Names& names,
                      std::vector<Node>& out) const;

    const Graph& graph_;
    NodeIndex nodes_;
    std::vector<const Node*> order_;
    std::unordered_set<std::string> inputs_;
    std::unordered_set<std::string> foldable_;
    std::unordered_map<std::string, const Node*> aliases_;
    std::unordered_map<std::string, Value> computed_;
    std::vector<const Node*> pending_;
    std::vector<const Node*> waiting_;
    std::vector<const Node*> asked_;
};

}  // namespace npu::graphdef_rewrite
