// The typed graph the GraphDef rewrites work on: nodes with their names, types, inputs,
// the attributes the rewrites read or set, and the tensors of constants. A node that
// comes from the host's graph keeps its index there (`source`): the writer
// (graph_writer.hpp) writes it back as that node's bytes under the name and inputs given
// here, so attributes the rewrites never read are kept as they were. Plain C++.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/node_inputs.hpp"
#include "common/port_names.hpp"
#include "ir/value_state.hpp"

namespace npu::graphdef_rewrite {

// TensorFlow's element type codes that the rewrites read or write.
constexpr int DT_FLOAT = 1;
constexpr int DT_INT32 = 3;
constexpr int DT_INT64 = 9;
// Bytes of one weight element on the NPU (fp16).
constexpr int64_t WEIGHT_ELEMENT_BYTES = 2;

// One attribute value, of the kind its letter names: 't' an element type, 'b' a flag,
// 'i' an integer, 'f' a float, 's' a byte string, 'l' a list of integers.
struct Attr {
    char kind = 'i';
    int64_t i = 0;
    double f = 0.0;
    std::string s;
    std::vector<int64_t> list;

    static Attr type(int t) { return Attr{'t', t, 0.0, {}, {}}; }
    static Attr flag(bool b) { return Attr{'b', b ? 1 : 0, 0.0, {}, {}}; }
    static Attr integer(int64_t v) { return Attr{'i', v, 0.0, {}, {}}; }
    static Attr text(std::string v) { return Attr{'s', 0, 0.0, std::move(v), {}}; }
    static Attr ints(std::vector<int64_t> v) { return Attr{'l', 0, 0.0, {}, std::move(v)}; }
};

// Float values that the copies of a node share, so that copying a graph copies no
// weights. Values are replaced whole, never changed in place. Values may be deferred:
// known by their count and read (once, for every copy) when a rewrite first reads them,
// so that weights no rewrite changes are never read into the typed graph, and let go
// again once the rewrite that wanted them has made its new values.
class FloatValues {
public:
    using Reader = std::function<std::vector<float>()>;

    FloatValues() = default;
    FloatValues(std::vector<float> values)  // NOLINT: a vector is taken as it stands
        : values_(std::make_shared<Shared>()) {
        values_->values = std::move(values);
        values_->count = values_->values.size();
        values_->read = true;
    }
    FloatValues(std::initializer_list<float> values) : FloatValues(std::vector<float>(values)) {}
    // `count` values that `read` gives when they are first wanted.
    static FloatValues deferred(size_t count, Reader read);

    // Whether the values are still to be read.
    bool deferred() const { return values_ && !values_->read; }
    // Lets values read from the host go again (for every copy), once a rewrite has made
    // what it needs of them: a weight it replaces is not held twice. They are read again
    // if wanted; values given as they stand stay.
    void release() const;
    const std::vector<float>& vector() const;
    size_t size() const { return values_ ? values_->count : 0; }
    bool empty() const { return size() == 0; }
    float operator[](size_t i) const { return vector()[i]; }
    std::vector<float>::const_iterator begin() const { return vector().begin(); }
    std::vector<float>::const_iterator end() const { return vector().end(); }
    const float* data() const { return vector().data(); }
    bool operator==(const std::vector<float>& other) const { return vector() == other; }

private:
    struct Shared {
        std::vector<float> values;
        size_t count = 0;
        bool read = false;
        Reader reader;
    };
    static const std::vector<float>& none() {
        static const std::vector<float> empty;
        return empty;
    }
    std::shared_ptr<Shared> values_;
};

// A constant's tensor: its shape always; its values when it holds floats (row-major)
// or when a rewrite made it (integers); the integers of a small int32 / int64 host
// constant (`ints` without `has_values`), which shapes and axes are read from.
struct Tensor {
    int dtype = DT_FLOAT;
    std::vector<int64_t> shape;
    FloatValues floats;
    std::vector<int64_t> ints;
    bool has_values = false;
    bool listed = false;  // a new constant written element by element, not as packed content
    // The decoded value of a constant of another element type than float32, or of more
    // integers than shapes hold (what the constant evaluator reads), and a new constant's
    // own record, packed by the fold that made it (written as it stands).
    std::shared_ptr<const ir::Bulk> bulk;
    std::string record;

    int64_t count() const;  // elements, negative sizes counted as 0
};

struct Node {
    std::string name, op, device;
    NodeInputs inputs;  // read once as they are set: edits go through its setters
    std::map<std::string, Attr> attrs;
    std::optional<Tensor> value;  // a Const's tensor
    int64_t source = -1;          // its index in the host's graph, or -1 for a new node
    std::set<std::string> changed;  // attributes a copy of a host node writes over the host's
    // Attributes the typed graph does not read that a copy of a host node takes from
    // another host node (its index), or drops (-1) when that node has none.
    std::map<std::string, int64_t> attrs_from;
    std::vector<std::string> colocated_with;  // the nodes its "_class" attribute names ("loc:@" taken off)
    // What its "_output_shapes" attribute declares of its first output: the dimensions (-1
    // unknown); none without the attribute or for a shape of unknown rank.
    std::optional<std::vector<int64_t>> declared_output_shape;
    // A new Const whose "dtype" and "value" are those of the host's node of this index;
    // a new Const whose value the host holds under this key (one the host computed, of
    // a type other than float32).
    int64_t value_source = -1;
    int64_t host_value = -1;
    bool reshaped = false;  // a Const whose value the host writes under the tensor's shape

    bool has(const std::string& attr) const { return attrs.count(attr) > 0; }
    int64_t type_attr(const std::string& attr) const;        // 0 when absent
    bool flag_attr(const std::string& attr) const;           // false when absent
    std::string text_attr(const std::string& attr) const;    // "" when absent
    bool channels_last() const;                              // data_format absent, "" or "NHWC"
};

// A graph: its nodes in the host's order. The rewrites take the graph they rewrite as
// their own and give it back, so one that finds nothing to do hands the graph on as it
// stands, neither copied nor indexed.
using Graph = std::vector<Node>;

// The node an input refers to, by TensorFlow's rule (common/port_names.hpp).
inline std::string node_of_input(const std::string& input) { return referenced_node(input); }
// The same, viewed in the input's text (valid while the input stands): for the walks,
// which look nodes up by it.
inline std::string_view input_node(std::string_view input) { return view_input_ref(input).node; }
// Whether an input is a control input ("^node").
inline bool is_control_input(const std::string& input) { return is_control_ref(input); }
// Whether an input is a data input TensorFlow reads ("node", "node:port").
inline bool is_data_input(const std::string& input) {
    const InputRefView ref = view_input_ref(input);
    return ref.valid && !ref.control;
}
// Whether a data input reads its node's first output ("node", "node:0").
inline bool reads_first_output(const std::string& input) { return view_input_ref(input).port == 0; }
// A node's data inputs, in order.
std::vector<std::string> data_inputs(const Node& n);
// The same, as their places in the node's input list: read them by the list's readings below.
std::vector<size_t> data_input_places(const Node& n);

// Input `k` of a list, by the reading the list holds. A form TensorFlow refuses holds no
// reading: it is looked up by its text as above, for a graph handed to a rewrite directly,
// past the load's checks.
// The node input `k` names (valid while the list stands).
inline std::string_view input_node(const NodeInputs& in, size_t k) {
    return in.ref(k) ? std::string_view(in.ref(k)->node) : input_node(in[k]);
}
// Whether input `k` is a control input.
inline bool is_control_input(const NodeInputs& in, size_t k) {
    return in.ref(k) ? in.ref(k)->control : is_control_input(in[k]);
}
// Whether input `k` is a data input TensorFlow reads.
inline bool is_data_input(const NodeInputs& in, size_t k) { return in.ref(k) && !in.ref(k)->control; }
// Whether input `k` reads its node's first output.
inline bool reads_first_output(const NodeInputs& in, size_t k) {
    return in.ref(k) ? in.ref(k)->port == 0 : reads_first_output(in[k]);
}

// Names already taken in a graph; `fresh` gives `name`, or `name_1`, `name_2`, ... when taken.
// The graph's names are gathered at the first `fresh`, so a rewrite that names nothing
// gathers none; the graph must stand unchanged until then.
class Names {
public:
    explicit Names(const Graph& graph) : graph_(&graph) {}
    std::string fresh(const std::string& name);

private:
    const Graph* graph_;  // the names still to gather, or null once gathered
    std::unordered_set<std::string> taken_;
};

// Nodes by name; the keys are the nodes' own names, valid while the graph stands.
using NodeIndex = std::unordered_map<std::string_view, const Node*>;
NodeIndex by_name(const Graph& graph);
// Whether any node of the graph is of one of `ops`.
bool has_op(const Graph& graph, std::initializer_list<std::string_view> ops);

// A new float constant of `shape` holding `values`; a new int32 constant.
Node float_const(const std::string& name, std::vector<int64_t> shape, FloatValues values,
                 const std::string& device);
Node int_const(const std::string& name, std::vector<int64_t> values, const std::string& device);
// The [cols, rows] values of a row-major [rows, cols] matrix.
std::vector<float> transposed_values(const FloatValues& values, int64_t rows, int64_t cols);
// A new Const named `name` holding the value of the Const `c` as it stands under `shape`
// (as many elements): the host writes the value it holds for `c` where it has one, so no
// value is read or copied.
Node reshaped_const(const Node& c, const std::string& name, std::vector<int64_t> shape);
// The index of the host node whose value the Const `c` holds as it stands, or -1.
int64_t host_value_source(const Node& c);
// A new node of `op` over `inputs` with the float element type "T".
Node float_node(const std::string& name, const std::string& op, std::vector<std::string> inputs,
                const std::string& device);

// The graph with each node named in `replaced` put as the nodes mapped to it, in place;
// then the nodes named in `maybe_dead` that nothing reads any more are dropped.
Graph splice(Graph graph, const std::map<std::string, std::vector<Node>>& replaced,
             const std::set<std::string>& maybe_dead);

// The constant weight (second input) of each Conv2D, depthwise convolution and MatMul: a
// Const, read directly or through Identity nodes.
struct WeightUse {
    const Node* node;
    const Node* weight;
};
std::vector<WeightUse> weight_uses(const Graph& graph);

// ---- the rewrites ----

// The smallest and the largest weight of the graph's convolutions and matrix
// multiplies, in fp16 bytes; (0, 0) without any.
std::pair<int64_t, int64_t> weight_min_max_bytes(const Graph& graph);
// Whether the weights go through the weight cache.
bool use_weight_cache(int64_t weight_min_size, int64_t weight_max_size, int64_t max_cache_size);

// Splits float nodes of `op_types` ("Conv2D", "DepthwiseConv2dNative", "MatMul") whose
// constant weights exceed `max_cache_size` into parts whose weights fit, joined by a
// ConcatV2 named as the node. A weight that an output names (`outputs`) stays.
Graph split_weights(Graph graph, const std::set<std::string>& op_types, int64_t max_cache_size,
                    const std::vector<std::string>& outputs = {});
// The output channels of the widest part split_weights cuts `node`'s constant weight
// `weight` into under a cache of `max_cache_size` bytes: all of them where it is not cut.
int64_t widest_weight_part(const Node& node, const Node& weight, int64_t max_cache_size);

// Writes each float Selu as its positive branch minus its negative chain.
Graph split_selu(Graph graph);

// Folds each inference batch norm that is the only reader of a float convolution with
// a constant filter into a rescaled copy of the filter and a BiasAdd named as the
// batch norm; and each Mul by a per-channel (or scalar) constant that is the only
// reader of a float convolution or MatMul with constant weights into a rescaled copy
// of the weights, the convolution taking the Mul's name, with an Add of a per-channel
// constant that alone reads such a Mul becoming a BiasAdd named as the Add. The Mul
// folds through a Reshape of a convolution's output too (the MatMul of a one-row input
// written as a 1x1 convolution). Nodes named in `exclude` stay, and without
// `mul_into_depthwise` no Mul folds into a depthwise convolution (which would take its name).
// The tensors named in `outputs` are read by the model's user: nothing folds across them
// (a convolution named as an output keeps its own result), and a constant among them stays.
Graph fold_batch_norms(Graph graph, const std::set<std::string>& exclude, bool mul_into_depthwise = true,
                       const std::vector<std::string>& outputs = {});

// The static shape of a tensor as the host inferred it; no value: unknown.
using StaticShapes = std::map<std::string, std::optional<std::vector<int64_t>>>;

// The static shapes of `tensors` ("node" or "node:0") that follow, by TensorFlow's shape
// functions, from fully known shapes of what they read (static_shapes.cpp: the operation
// types of a frozen image model); a tensor left out is not known here, and the host asks
// TensorFlow for it. `given`: the full shapes of model inputs by Placeholder name (the
// configured inputs), which fix the dimensions a Placeholder leaves free (a batch of None).
using InputShapes = std::map<std::string, std::vector<int64_t>>;
StaticShapes known_static_shapes(const Graph& graph, const std::vector<std::string>& tensors,
                                 const InputShapes& given = {});

// The rank of output 0 of each node named in `nodes` that its kind keeps from a data input
// (a Slice, a Tile, an element-wise operation, each part of a Split: static_shapes.cpp's kind
// table), where that input's rank is known: from its shape, a Placeholder's declared shape or
// its "_output_shapes", as TensorFlow's import holds them. The node's own "_output_shapes" is
// not read; a node left out has no rank known so.
std::map<std::string, int64_t> kept_output_ranks(const Graph& graph, const std::vector<std::string>& nodes);

// What the inference knows of a tensor: its full shape, or its rank alone.
struct TensorFact {
    std::optional<std::vector<int64_t>> shape;
    std::optional<int64_t> rank;
};
using TensorFacts = std::map<std::string, TensorFact>;
// The shape and rank of each tensor of `tensors` ("node", "node:port") that the graph's
// own declared shapes give, as TensorFlow's import infers them (no given input shape);
// a tensor left out has neither known. A form the inference refuses is refused, naming its node.
TensorFacts known_tensor_facts(const Graph& graph, const std::vector<std::string>& tensors);

// Refuses a node no output reads (one the strip takes away) that TensorFlow's import would
// refuse by its shapes: an input of a rank its operation does not take (the table of
// ir/input_ranks.hpp), a TensorArray scattered with as many indices as values, and the
// forms the shape inference refuses (a StridedSlice outside its input, a Reshape to
// another count); a graph TensorFlow refuses compiles nowhere, and the nodes the outputs
// read are judged by their own steps (unread_node_shapes.cpp).
void check_unread_node_shapes(const Graph& graph, const std::vector<std::string>& outputs);

// Refuses a node whose "_output_shapes" attribute gives its first output another shape than
// the one known_static_shapes finds for it from the graph's own declared shapes (of another
// rank, or another size where the attribute gives one), naming the node and both shapes:
// TensorFlow's import checks the attribute against each output so and refuses the graph
// (output_shapes_check.cpp).
void check_declared_output_shapes(const Graph& graph);

// The float MatMuls by constant weights matmul_to_conv2d may rewrite, whose input shapes
// it needs.
std::vector<WeightUse> matmul_to_conv2d_uses(const Graph& graph);

// Rewrites each float MatMul of a one-row [1, K] input by constant weights as
// Reshape [1, 1, 1, K] -> 1x1 Conv2D -> Reshape [1, M] named as the MatMul.
// What one convolution command takes, as the rewrite that makes a convolution checks it: the
// most inputs and outputs per position (0: not checked), and the weight cache whose splits
// cut the convolution's outputs into parts (0: none).
struct ConvCommandBounds {
    int64_t largest_weight_rows = 0;
    int64_t largest_weight_cols = 0;
    int64_t max_cache_size = 0;
};
// A multiply of more inputs than one command reads, or whose widest part after the weight
// splits gives more outputs than one command gives, is refused by its name. A weight that an
// output names (`outputs`) stays.
Graph matmul_to_conv2d(Graph graph, const StaticShapes& shapes, const ConvCommandBounds& bounds = {},
                       const std::vector<std::string>& outputs = {});

// Writes each softmax written without its row maximum, RealDiv(Exp(x), Sum(Exp(x), last axis,
// keep_dims)), with the maximum taken out first (written_softmax.cpp), and with `softmaxes`
// each float Softmax that no Log reads so too; the Exp and Sum written first stay only where
// another node reads them or `outputs` names them.
Graph shift_written_softmax(Graph graph, const std::vector<std::string>& outputs, const InputShapes& given = {},
                            bool softmaxes = false);

}  // namespace npu::graphdef_rewrite
