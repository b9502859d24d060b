// Static shapes of the typed graph's tensors as TensorFlow's shape functions give them,
// for the operation types of a frozen image model. A shape is given only when it is
// fully known: every shape it depends on is fully known, every attribute it reads is of
// the form expected, and the inputs agree with each other. Anything else (an unknown
// size, another operation type) gives no shape, and the rewrite that asked leaves its
// node as it stands; operands TensorFlow refuses are refused in the compiler's own words.
#include <algorithm>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>

#include "common/errors.hpp"
#include "common/shape_math.hpp"
#include "ir/strided_slice.hpp"
#include "rewrite_graph.hpp"
#include "shape_rules.hpp"

namespace npu::graphdef_rewrite {
namespace shape_inference {
namespace {

using Shape = std::vector<int64_t>;
using Known = std::optional<Shape>;

// What TensorFlow's shape function gives the outputs of a kind, as far as the inference
// reads it: `shape` how output 0's full shape is computed from the inputs' (Same: that of its
// one input, Broadcast: the two inputs broadcast, Own: by a rule of the kind's own below, or
// not at all); `rank_of` the data input whose rank output 0 keeps whatever its sizes
// (LARGER_RANK: the larger of the two inputs' ranks, NO_RANK: none kept), `every_output`
// whether every output keeps it (a Split's parts, a Switch's branches), and `rank` the rank
// output 0 has whatever the inputs (a MatMul's 2, a convolution's 4; -1: none fixed).
enum class ShapeForm { Same, Broadcast, Own };
constexpr int NO_RANK = -1;
constexpr int LARGER_RANK = -2;
struct KindShape {
    ShapeForm shape;
    int rank_of;
    bool every_output;
    int rank = -1;
};

const std::unordered_map<std::string, KindShape>& kind_shapes() {
    static const std::unordered_map<std::string, KindShape> kinds = [] {
        std::unordered_map<std::string, KindShape> table;
        for (const char* op : {"Identity", "Relu", "Relu6", "Elu", "Selu", "LeakyRelu", "Sigmoid", "Tanh", "Softplus",
                               "Softmax", "Abs", "Neg", "Square", "Sqrt", "Rsqrt", "Exp", "Log", "Reciprocal", "Floor",
                               "StopGradient", "Cast", "LogSoftmax", "Ceil", "Round", "Sign", "Softsign", "ZerosLike",
                               "OnesLike", "Snapshot", "LogicalNot"})
            table[op] = {ShapeForm::Same, 0, false};
        for (const char* op : {"Add", "AddV2", "Sub", "Mul", "RealDiv", "Div", "Maximum", "Minimum", "SquaredDifference",
                               "Pow", "FloorDiv", "FloorMod", "Less", "LessEqual", "Greater", "GreaterEqual", "Equal",
                               "NotEqual", "LogicalAnd", "LogicalOr"})
            table[op] = {ShapeForm::Broadcast, LARGER_RANK, false};
        // kinds whose sizes follow rules of their own (or are not computed here) and whose
        // output keeps the rank of one data input
        for (const char* op : {"Slice", "Tile", "Pad", "PadV2", "MirrorPad", "Transpose", "ReverseV2", "BiasAdd",
                               "FusedBatchNorm", "FusedBatchNormV2", "FusedBatchNormV3", "SpaceToBatchND",
                               "BatchToSpaceND", "ConcatV2"})
            table[op] = {ShapeForm::Own, 0, false};
        // windows over 4-D data, whose output is of rank 4 whatever TensorFlow knows of their
        // input (an input of unknown rank is taken as one of rank 4)
        for (const char* op : {"Conv2D", "DepthwiseConv2dNative", "MaxPool", "AvgPool", "ResizeBilinear",
                               "ResizeNearestNeighbor", "DepthToSpace", "SpaceToDepth"})
            table[op] = {ShapeForm::Own, 0, false, 4};
        table["Concat"] = {ShapeForm::Own, 1, false};  // the axis comes first
        table["Select"] = {ShapeForm::Own, 1, false};  // the shape of the values chosen from
        table["Split"] = {ShapeForm::Own, 1, true};
        table["SplitV"] = {ShapeForm::Own, 0, true};
        // the frames of control flow pass their value's shape on
        for (const char* op : {"Enter", "Exit", "NextIteration"}) table[op] = {ShapeForm::Own, 0, false};
        table["Switch"] = {ShapeForm::Own, 0, true};
        // kinds whose output has one rank whatever they read
        table["MatMul"] = {ShapeForm::Own, NO_RANK, false, 2};
        table["Shape"] = {ShapeForm::Own, NO_RANK, false, 1};
        for (const char* op : {"Rank", "Size"}) table[op] = {ShapeForm::Own, NO_RANK, false, 0};
        return table;
    }();
    return kinds;
}

const KindShape* kind_shape(const std::string& op) {
    auto it = kind_shapes().find(op);
    return it == kind_shapes().end() ? nullptr : &it->second;
}

const std::unordered_set<std::string>& reduce_ops() {
    static const std::unordered_set<std::string> ops{"Mean", "Sum", "Max", "Min", "Prod"};
    return ops;
}

bool fully_known(const Shape& s) {
    for (int64_t d : s)
        if (d < 0) return false;
    return true;
}

const std::vector<int64_t>* list_attr(const Node& n, const char* name) {
    auto it = n.attrs.find(name);
    return it == n.attrs.end() || it->second.kind != 'l' ? nullptr : &it->second.list;
}

// NumPy's broadcasting as TensorFlow's binary operations check it.
Known broadcast(const Shape& a, const Shape& b) {
    const Shape& longer = a.size() >= b.size() ? a : b;
    const Shape& shorter = a.size() >= b.size() ? b : a;
    const size_t lead = longer.size() - shorter.size();
    Shape out(longer.begin(), longer.begin() + static_cast<std::ptrdiff_t>(lead));
    for (size_t i = 0; i < shorter.size(); ++i) {
        const int64_t x = longer[lead + i], y = shorter[i];
        if (x == y || y == 1) {
            out.push_back(x);
        } else if (x == 1) {
            out.push_back(y);
        } else {
            return std::nullopt;
        }
    }
    return out;
}

// The output size of a window along one axis (TensorFlow's windowed output size).
std::optional<int64_t> windowed(int64_t in, int64_t window, int64_t stride, int64_t dilation, const std::string& padding) {
    int64_t effective = 0, end = 0;
    if (window < 1 || stride < 1 || dilation < 1 || __builtin_mul_overflow(window - 1, dilation, &effective) ||
        __builtin_add_overflow(in, stride - 1, &end))
        return std::nullopt;
    if (padding == "SAME") return end / stride;
    if (padding != "VALID" || in <= effective) return std::nullopt;
    return (end - effective) / stride;
}

// A four-entry attribute of a channels-last window whose batch and channel entries are 1.
const std::vector<int64_t>* window_attr(const Node& n, const char* name) {
    const std::vector<int64_t>* v = list_attr(n, name);
    return v && v->size() == 4 && (*v)[0] == 1 && (*v)[3] == 1 ? v : nullptr;
}

// NHWC output of a convolution or pooling window over `in` with `window` [h, w] and
// `channels` out.
Known window_output(const Node& n, const Shape& in, int64_t window_h, int64_t window_w, int64_t channels) {
    const std::vector<int64_t>* strides = window_attr(n, "strides");
    static const std::vector<int64_t> ones{1, 1, 1, 1};
    const std::vector<int64_t>* dilations = n.has("dilations") ? window_attr(n, "dilations") : &ones;
    if (!strides || !dilations || !n.channels_last()) return std::nullopt;
    const std::string padding = n.text_attr("padding");
    auto h = windowed(in[1], window_h, (*strides)[1], (*dilations)[1], padding);
    auto w = windowed(in[2], window_w, (*strides)[2], (*dilations)[2], padding);
    if (!h || !w) return std::nullopt;
    return Shape{in[0], *h, *w, channels};
}

// Computes `done[n]` for `root` and for every node it follows from (`reads(n)`), on an
// explicit stack (a chain of thousands of nodes takes no native stack), each by `compute(n)`
// once what it reads is done; a node met again while its own reads are open (a cycle) is
// done as none.
template <class Value, class Reads, class Compute>
void resolve_post_order(const Node* root, std::unordered_map<const Node*, Value>& done, Reads reads, Compute compute) {
    std::vector<const Node*> stack{root};
    std::unordered_set<const Node*> open;
    while (!stack.empty()) {
        const Node* n = stack.back();
        if (done.count(n)) {
            stack.pop_back();
            continue;
        }
        bool waiting = false;
        if (!open.count(n)) {
            open.insert(n);
            for (const Node* read : reads(*n)) {
                if (done.count(read)) continue;
                if (open.count(read)) {
                    done[read] = Value{};
                    continue;
                }
                stack.push_back(read);
                waiting = true;
            }
        }
        if (waiting) continue;
        Value value = compute(*n);
        done[n] = std::move(value);
        open.erase(n);
        stack.pop_back();
    }
}

class Inference {
public:
    Inference(const Graph& graph, const InputShapes& given) : nodes_(by_name(graph)), given_(given) {}

    Known tensor(const std::string& input) {
        const InputRefView ref = view_input_ref(input);
        if (!ref.valid || ref.control) return std::nullopt;
        auto it = nodes_.find(ref.node);
        if (it == nodes_.end()) return std::nullopt;
        resolve(it->second);
        if (is_parted(it->second->op)) return part(*it->second, ref.port);
        if (ref.port != 0) return std::nullopt;
        return shapes_.at(it->second);
    }

    // The rank output 0 of `n` has by its kind's rank column, from the ranks of what it reads
    // (its own "_output_shapes" not read); none where the kind keeps no input's rank or that
    // rank is not known.
    std::optional<int64_t> kept_rank(const Node& n) {
        for (const RankInput& in : rank_inputs(n)) resolve_rank(in.node);
        return rank_by_kind(n);
    }

    // The rank of the tensor an input names, as TensorFlow's import holds it: of its shape
    // known here, else of its node's output 0 (node_rank), or of another output that keeps
    // that rank by its kind (a Switch's branches); none where neither tells.
    std::optional<int64_t> tensor_rank(const std::string& input) {
        if (Known s = tensor(input)) return static_cast<int64_t>(s->size());
        const InputRefView ref = view_input_ref(input);
        if (!ref.valid || ref.control) return std::nullopt;
        auto it = nodes_.find(ref.node);
        if (it == nodes_.end()) return std::nullopt;
        if (ref.port != 0) {
            const KindShape* kind = kind_shape(it->second->op);
            if (!kind || !kind->every_output) return std::nullopt;
        }
        resolve_rank(it->second);
        return ranks_.at(it->second);
    }

private:
    // An input a node's rank follows from: the node read and the output read.
    struct RankInput {
        const Node* node;
        int64_t port;
    };

    // The inputs whose ranks give that of `n`'s outputs, by its kind's rank column; none
    // (empty) where the kind keeps no rank or an input names no node.
    std::vector<RankInput> rank_inputs(const Node& n) const {
        const KindShape* kind = kind_shape(n.op);
        if (!kind || kind->rank_of == NO_RANK) return {};
        const std::vector<size_t> data = data_input_places(n);
        std::vector<size_t> read;
        if (kind->rank_of == LARGER_RANK) {
            if (data.size() != 2) return {};
            read = data;
        } else {
            if (static_cast<size_t>(kind->rank_of) >= data.size()) return {};
            read = {data[static_cast<size_t>(kind->rank_of)]};
        }
        std::vector<RankInput> out;
        for (size_t k : read) {
            const Node* source = node(n, k);
            if (!source || !n.inputs.ref(k)) return {};
            out.push_back({source, n.inputs.ref(k)->port});
        }
        return out;
    }

    // The rank of `n`'s outputs by its kind, the ranks of its rank inputs resolved.
    std::optional<int64_t> rank_by_kind(const Node& n) const {
        // (the vectorized channels layout, NCHW_VECT_C, is of rank 5: its rank is not fixed here)
        if (const KindShape* kind = kind_shape(n.op); kind && kind->rank >= 0 && n.text_attr("data_format") != "NCHW_VECT_C")
            return kind->rank;
        const std::vector<RankInput> inputs = rank_inputs(n);
        if (inputs.empty()) return std::nullopt;
        int64_t rank = 0;
        for (const RankInput& in : inputs) {
            const KindShape* kind = kind_shape(in.node->op);
            if (in.port != 0 && !(kind && kind->every_output)) return std::nullopt;
            auto known = ranks_.find(in.node);
            if (known == ranks_.end() || !known->second) return std::nullopt;
            rank = std::max(rank, *known->second);
        }
        return rank;
    }

    // The rank of a node's output 0 as TensorFlow's import holds it: of the shape known here,
    // else of the shape a Placeholder declares, else of its "_output_shapes" (the import
    // takes a declared shape as the output's own, after checking it), else by its kind.
    std::optional<int64_t> node_rank(const Node& n) {
        resolve(&n);
        if (const Known& s = shapes_.at(&n)) return static_cast<int64_t>(s->size());
        if (n.op == "Placeholder")
            if (const std::vector<int64_t>* shape = list_attr(n, "shape")) return static_cast<int64_t>(shape->size());
        if (n.declared_output_shape) return static_cast<int64_t>(n.declared_output_shape->size());
        return rank_by_kind(n);
    }

    // Computes the rank of `root` and of the inputs it follows from; a node met again while
    // its inputs are open (a cycle) has no rank.
    void resolve_rank(const Node* root) {
        resolve_post_order(
            root, ranks_,
            [&](const Node& n) {
                std::vector<const Node*> reads;
                for (const RankInput& in : rank_inputs(n)) reads.push_back(in.node);
                return reads;
            },
            [&](const Node& n) { return node_rank(n); });
    }

    // Computes the shape of `root` and of what it reads; a node met again while its inputs
    // are open (a cycle) has no shape.
    void resolve(const Node* root) {
        resolve_post_order(
            root, shapes_,
            [&](const Node& n) {
                std::vector<const Node*> reads;
                for (size_t k : data_input_places(n))
                    if (auto it = nodes_.find(input_node(n.inputs, k)); it != nodes_.end()) reads.push_back(it->second);
                return reads;
            },
            [&](const Node& n) { return infer(n); });
    }

    // The node input `k` of `reader` names, or none.
    const Node* node(const Node& reader, size_t k) const {
        auto it = nodes_.find(input_node(reader.inputs, k));
        return it == nodes_.end() ? nullptr : it->second;
    }

    // The integer values of a constant input, or of a shape computation over known shapes
    // (shape_values), or none.
    const std::vector<int64_t>* int_values(const Node& reader, size_t k) const {
        const Node* n = node(reader, k);
        if (!n || !reads_first_output(reader.inputs, k)) return nullptr;
        if (auto computed = values_.find(n); computed != values_.end()) return &computed->second;
        if (n->op != "Const" || !n->value) return nullptr;
        const Tensor& t = *n->value;
        if ((t.dtype != DT_INT32 && t.dtype != DT_INT64) || static_cast<int64_t>(t.ints.size()) != t.count())
            return nullptr;
        return &t.ints;
    }

    // The kinds of several outputs whose shapes the rules give, each output a part of the
    // data input: Split and SplitV along an axis, Unpack taking one axis away.
    static bool is_parted(const std::string& op) { return op == "Split" || op == "SplitV" || op == "Unpack"; }

    // The shape of output `port` of a Split, SplitV or Unpack whose data shape and axis
    // (and sizes) are known; none for another port or form.
    Known part(const Node& n, int64_t port) const {
        const std::vector<size_t> inputs = data_input_places(n);
        const size_t data = n.op == "Split" ? 1 : 0;
        if (inputs.size() != (n.op == "Unpack" ? 1u : n.op == "Split" ? 2u : 3u) || port < 0) return std::nullopt;
        const Node* source = node(n, inputs[data]);
        if (!source || !reads_first_output(n.inputs, inputs[data])) return std::nullopt;
        const Known& in = shapes_.at(source);
        if (!in || !fully_known(*in) || in->empty()) return std::nullopt;
        const auto rank = static_cast<int64_t>(in->size());
        int64_t axis = 0;
        if (n.op == "Unpack") {
            axis = n.attrs.count("axis") ? n.attrs.at("axis").i : 0;
        } else {
            const std::vector<int64_t>* a = int_values(n, inputs[n.op == "Split" ? 0 : 2]);
            if (!a || a->size() != 1) return std::nullopt;
            axis = (*a)[0];
        }
        if (axis < -rank || axis >= rank) return std::nullopt;
        if (axis < 0) axis += rank;
        Shape out = *in;
        const int64_t extent = out[axis];
        if (n.op == "Unpack") {
            const int64_t num = n.attrs.count("num") ? n.attrs.at("num").i : -1;
            if (num != extent || port >= num) return std::nullopt;
            out.erase(out.begin() + axis);
        } else if (n.op == "Split") {
            const int64_t num = n.attrs.count("num_split") ? n.attrs.at("num_split").i : -1;
            if (num < 1 || port >= num || extent % num != 0) return std::nullopt;
            out[axis] = extent / num;
        } else {
            const std::vector<int64_t>* sizes = int_values(n, inputs[1]);
            if (!sizes || port >= static_cast<int64_t>(sizes->size())) return std::nullopt;
            int64_t total = 0;
            for (int64_t size : *sizes) {
                if (size < 0) return std::nullopt;
                total += size;
            }
            if (total != extent) return std::nullopt;
            out[axis] = (*sizes)[static_cast<size_t>(port)];
        }
        return out;
    }

    Known infer(const Node& n) {
        if (n.op == "Const") return n.value ? Known(n.value->shape) : std::nullopt;
        if (n.op == "Placeholder") return placeholder(n);
        const std::vector<size_t> inputs = data_input_places(n);
        std::vector<Shape> in;
        for (size_t k : inputs) {
            if (!reads_first_output(n.inputs, k)) return std::nullopt;
            const Node* source = node(n, k);
            if (!source) return std::nullopt;
            const Known& s = shapes_.at(source);
            if (!s || !fully_known(*s)) return std::nullopt;
            in.push_back(*s);
        }
        if (in.empty()) return std::nullopt;
        if (n.op == "Shape" || n.op == "StridedSlice" || n.op == "Pack") {
            if (Known values = shape_values(n, in, inputs)) return values;
            if (n.op == "StridedSlice") return strided(n, in, inputs);
            return n.op == "Pack" ? stacked(n, in) : std::nullopt;
        }
        if (n.op == "Slice") return sliced_window(n, in, inputs);
        if (n.op == "ExpandDims") return expanded(n, in, inputs);
        if (n.op == "Tile") return tiled(n, in, inputs);
        if (n.op == "BatchMatMulV2" || n.op == "BatchMatMul") return batch_product(n, in);
        if (const KindShape* k = kind_shape(n.op); k && k->shape == ShapeForm::Same)
            return in.size() == 1 ? Known(in[0]) : std::nullopt;
        if (const KindShape* k = kind_shape(n.op); k && k->shape == ShapeForm::Broadcast)
            return in.size() == 2 ? broadcast(in[0], in[1]) : std::nullopt;
        if (reduce_ops().count(n.op)) return reduced(n, in, inputs);
        if (n.op == "BiasAdd") return in.size() == 2 && in[0].size() >= 2 && in[1].size() == 1 && n.channels_last() &&
                                              in[1][0] == in[0].back()
                                          ? Known(in[0])
                                          : std::nullopt;
        if (n.op == "FusedBatchNorm" || n.op == "FusedBatchNormV2" || n.op == "FusedBatchNormV3") return batch_norm(n, in);
        if (n.op == "Conv2D" || n.op == "DepthwiseConv2dNative") return convolution(n, in);
        if (n.op == "MaxPool" || n.op == "AvgPool") return pooling(n, in);
        if (n.op == "Pad") return padded(n, in, inputs);
        if (n.op == "Reshape") return reshaped(n, in, inputs);
        if (n.op == "Transpose") return transposed(n, in, inputs);
        if (n.op == "MatMul") return product(n, in);
        if (n.op == "Range") return ranged(n, in, inputs);
        if (n.op == "Squeeze") return squeezed(n, in);
        if (n.op == "ConcatV2") return concatenated(n, in, inputs, inputs.size() - 1);
        if (n.op == "Concat") return concatenated(n, in, inputs, 0);
        return std::nullopt;
    }

    // The declared shape, its free dimensions fixed by the input's given shape where that
    // agrees with it (the same rank, every declared dimension the same).
    Known placeholder(const Node& n) const {
        const std::vector<int64_t>* shape = list_attr(n, "shape");
        auto given = given_.find(n.name);
        if (given != given_.end() && fully_known(given->second) && shape && shape->size() == given->second.size()) {
            bool agrees = true;
            for (size_t d = 0; d < shape->size(); ++d) agrees = agrees && ((*shape)[d] < 0 || (*shape)[d] == given->second[d]);
            if (agrees) return Known(given->second);
        }
        return shape && fully_known(*shape) ? Known(*shape) : std::nullopt;
    }

    // The shape computations a Keras Flatten writes over a batch TensorFlow did not know
    // (Reshape(x, Pack(StridedSlice(Shape(x), [0], [1], [1], shrink), -1))): each value is
    // computed (into values_) where the shapes it reads are known, so the Reshape's target
    // is; the node's shape is that of its value. Other forms have no shape here.
    Known shape_values(const Node& n, const std::vector<Shape>& in, const std::vector<size_t>& inputs) {
        std::optional<std::pair<Shape, std::vector<int64_t>>> v;
        if (n.op == "Shape" && in.size() == 1) v = std::make_pair(Shape{static_cast<int64_t>(in[0].size())}, in[0]);
        if (n.op == "Pack" && (!n.attrs.count("axis") || n.attrs.at("axis").i == 0)) {
            std::vector<int64_t> packed;
            for (size_t k = 0; k < in.size(); ++k) {
                const std::vector<int64_t>* x = int_values(n, inputs[k]);
                if (!in[k].empty() || !x || x->size() != 1) return std::nullopt;
                packed.push_back((*x)[0]);
            }
            v = std::make_pair(Shape{static_cast<int64_t>(packed.size())}, packed);
        }
        if (n.op == "StridedSlice" && in.size() == 4) v = sliced(n, in, inputs);
        if (!v) return std::nullopt;
        values_[&n] = v->second;
        return v->first;
    }

    // A StridedSlice of one entry of a vector of known values: begin, end and strides
    // constants of one entry, stride 1, at most the begin and end masks, and the shrink.
    std::optional<std::pair<Shape, std::vector<int64_t>>> sliced(const Node& n, const std::vector<Shape>& in,
                                                                 const std::vector<size_t>& inputs) const {
        const std::vector<int64_t>* x = int_values(n, inputs[0]);
        const std::vector<int64_t>*b = int_values(n, inputs[1]), *e = int_values(n, inputs[2]), *s = int_values(n, inputs[3]);
        auto mask = [&](const char* name) { return n.attrs.count(name) ? n.attrs.at(name).i : 0; };
        if (!x || !b || !e || !s || in[0].size() != 1 || b->size() != 1 || e->size() != 1 || s->size() != 1 ||
            (*s)[0] != 1 || mask("ellipsis_mask") || mask("new_axis_mask") || (mask("begin_mask") | mask("end_mask") |
                                                                                mask("shrink_axis_mask")) & ~int64_t{1})
            return std::nullopt;
        const auto size = static_cast<int64_t>(x->size());
        auto place = [&](int64_t i) { return std::clamp(i < 0 ? i + size : i, int64_t{0}, size); };
        const int64_t begin = mask("begin_mask") ? 0 : place((*b)[0]);
        if (mask("shrink_axis_mask")) {
            const int64_t at = (*b)[0] < 0 ? (*b)[0] + size : (*b)[0];
            if (at < 0 || at >= size) return std::nullopt;
            return std::make_pair(Shape{}, std::vector<int64_t>{(*x)[static_cast<size_t>(at)]});
        }
        const int64_t end = mask("end_mask") ? size : place((*e)[0]);
        std::vector<int64_t> out;
        for (int64_t i = begin; i < end; ++i) out.push_back((*x)[static_cast<size_t>(i)]);
        return std::make_pair(Shape{static_cast<int64_t>(out.size())}, out);
    }

    Known batch_norm(const Node& n, const std::vector<Shape>& in) const {
        if (in.size() != 5 || in[0].size() != 4 || !n.channels_last() || n.flag_attr("is_training")) return std::nullopt;
        for (size_t i = 1; i < 5; ++i)
            if (in[i] != Shape{in[0][3]}) return std::nullopt;
        return in[0];
    }

    Known convolution(const Node& n, const std::vector<Shape>& in) const {
        if (in.size() != 2 || in[0].size() != 4 || in[1].size() != 4 || in[1][2] != in[0][3]) return std::nullopt;
        const int64_t channels = n.op == "Conv2D" ? in[1][3] : in[1][2] * in[1][3];
        return window_output(n, in[0], in[1][0], in[1][1], channels);
    }

    Known pooling(const Node& n, const std::vector<Shape>& in) const {
        const std::vector<int64_t>* ksize = window_attr(n, "ksize");
        if (in.size() != 1 || in[0].size() != 4 || !ksize) return std::nullopt;
        return window_output(n, in[0], (*ksize)[1], (*ksize)[2], in[0][3]);
    }

    Known padded(const Node& n, const std::vector<Shape>& in, const std::vector<size_t>& inputs) const {
        const std::vector<int64_t>* pads = in.size() == 2 ? int_values(n, inputs[1]) : nullptr;
        if (!pads || in[1] != Shape{static_cast<int64_t>(in[0].size()), 2}) return std::nullopt;
        Shape out = in[0];
        for (size_t i = 0; i < out.size(); ++i) {
            const int64_t before = (*pads)[2 * i], after = (*pads)[2 * i + 1];
            if (before < 0 || after < 0 || __builtin_add_overflow(out[i], before, &out[i]) ||
                __builtin_add_overflow(out[i], after, &out[i]))
                return std::nullopt;
        }
        return out;
    }

    Known reduced(const Node& n, const std::vector<Shape>& in, const std::vector<size_t>& inputs) const {
        const std::vector<int64_t>* axes = in.size() == 2 ? int_values(n, inputs[1]) : nullptr;
        if (!axes || in[1].size() > 1) return std::nullopt;
        const auto rank = static_cast<int64_t>(in[0].size());
        std::vector<bool> reduce(in[0].size(), false);
        for (int64_t a : *axes) {
            if (a < -rank || a >= rank) return std::nullopt;
            reduce[static_cast<size_t>(a < 0 ? a + rank : a)] = true;
        }
        const bool keep = n.flag_attr("keep_dims");
        Shape out;
        for (size_t i = 0; i < reduce.size(); ++i) {
            if (!reduce[i]) {
                out.push_back(in[0][i]);
            } else if (keep) {
                out.push_back(1);
            }
        }
        return out;
    }

    // A Reshape whose input shape and target are known: the target, its -1 told; one that
    // holds another number of elements is refused, as TensorFlow refuses it.
    Known reshaped(const Node& n, const std::vector<Shape>& in, const std::vector<size_t>& inputs) const {
        const std::vector<int64_t>* target = in.size() == 2 ? int_values(n, inputs[1]) : nullptr;
        if (!target || in[1].size() != 1) return std::nullopt;
        Known out = reshape_result(in[0], *target);
        if (!out && std::all_of(in[0].begin(), in[0].end(), [](int64_t d) { return d >= 0; })) {
            int64_t count = 1;
            for (int64_t d : in[0])
                if (__builtin_mul_overflow(count, d, &count)) return std::nullopt;
            fail("[ERROR] node '" + n.name + "' (Reshape): a tensor of shape " + list_text(in[0]) + " (" +
                 std::to_string(count) + " elements) cannot be reshaped to shape " + list_text(*target));
        }
        return out;
    }

    // A Transpose by a known permutation; one that is no order of the input's axes is refused.
    Known transposed(const Node& n, const std::vector<Shape>& in, const std::vector<size_t>& inputs) const {
        const std::vector<int64_t>* perm = in.size() == 2 ? int_values(n, inputs[1]) : nullptr;
        if (!perm || in[1].size() != 1) return std::nullopt;
        Known out = permuted_shape(in[0], *perm);
        if (!out)
            fail("[ERROR] node '" + n.name + "' (Transpose): its permutation " + list_text(*perm) + " is no order of the " +
                 std::to_string(in[0].size()) + " axes of its input of shape " + list_text(in[0]));
        return out;
    }

    // A StridedSlice of any known shape by known bounds: the window TensorFlow's kernel
    // slices (ir/strided_slice.hpp), its refusals in the compiler's words naming the node.
    Known strided(const Node& n, const std::vector<Shape>& in, const std::vector<size_t>& inputs) const {
        if (in.size() != 4) return std::nullopt;
        const std::vector<int64_t>* b = int_values(n, inputs[1]);
        const std::vector<int64_t>* e = int_values(n, inputs[2]);
        const std::vector<int64_t>* s = int_values(n, inputs[3]);
        if (!b || !e || !s) return std::nullopt;
        auto mask = [&](const char* name) { return n.attrs.count(name) ? n.attrs.at(name).i : 0; };
        const ir::StridedSliceMasks masks{mask("begin_mask"), mask("end_mask"), mask("ellipsis_mask"),
                                          mask("new_axis_mask"), mask("shrink_axis_mask")};
        if (b->size() != e->size() || b->size() != s->size())
            fail("[ERROR] node '" + n.name + "' (StridedSlice): its begin " + list_text(*b) + ", end " + list_text(*e) +
                 " and strides " + list_text(*s) + " are not of one length");
        try {
            return ir::strided_slice_window(in[0], *b, *e, *s, masks).dims;
        } catch (const Error& err) {
            const std::string reason = ir::strided_slice_reason(err.what(), in[0], *s);
            if (reason != err.what()) fail("[ERROR] node '" + n.name + "' (StridedSlice): " + reason);
            fail("[ERROR] node '" + n.name + "' (StridedSlice) of an input of shape " + list_text(in[0]) + ": " + reason);
        }
    }

    // A Slice by known begin and size (a size of -1: the rest of the axis).
    Known sliced_window(const Node& n, const std::vector<Shape>& in, const std::vector<size_t>& inputs) const {
        if (in.size() != 3) return std::nullopt;
        const std::vector<int64_t>* b = int_values(n, inputs[1]);
        const std::vector<int64_t>* z = int_values(n, inputs[2]);
        if (!b || !z || b->size() != in[0].size() || z->size() != in[0].size()) return std::nullopt;
        Shape out;
        for (size_t d = 0; d < in[0].size(); ++d) {
            const int64_t size = (*z)[d] == -1 ? in[0][d] - (*b)[d] : (*z)[d];
            if ((*b)[d] < 0 || size < 0 || (*b)[d] + size > in[0][d])
                fail("[ERROR] node '" + n.name + "' (Slice): its begin " + list_text(*b) + " and size " + list_text(*z) +
                     " reach outside its input of shape " + list_text(in[0]));
            out.push_back(size);
        }
        return out;
    }

    Known expanded(const Node& n, const std::vector<Shape>& in, const std::vector<size_t>& inputs) const {
        const std::vector<int64_t>* dim = in.size() == 2 ? int_values(n, inputs[1]) : nullptr;
        if (!dim || dim->size() != 1) return std::nullopt;
        return expand_dims_result(in[0], (*dim)[0]);
    }

    Known tiled(const Node& n, const std::vector<Shape>& in, const std::vector<size_t>& inputs) const {
        const std::vector<int64_t>* m = in.size() == 2 ? int_values(n, inputs[1]) : nullptr;
        if (!m || m->size() != in[0].size()) return std::nullopt;
        Shape out;
        for (size_t d = 0; d < m->size(); ++d) {
            if ((*m)[d] < 0) return std::nullopt;
            out.push_back(checked_mul(in[0][d], (*m)[d]));
        }
        return out;
    }

    // Pack of parts of one shape: a new axis of their number.
    Known stacked(const Node& n, const std::vector<Shape>& in) const {
        for (const Shape& s : in)
            if (s != in[0]) return std::nullopt;
        const auto rank = static_cast<int64_t>(in[0].size());
        const int64_t axis = n.attrs.count("axis") ? n.attrs.at("axis").i : 0;
        if (axis < -rank - 1 || axis > rank) return std::nullopt;
        Shape out = in[0];
        out.insert(out.begin() + (axis < 0 ? axis + rank + 1 : axis), static_cast<int64_t>(in.size()));
        return out;
    }

    // BatchMatMul(V2): matrices of the last two axes, the batch axes broadcast (V2) or equal.
    Known batch_product(const Node& n, const std::vector<Shape>& in) const {
        if (in.size() != 2 || in[0].size() < 2 || in[1].size() < 2) return std::nullopt;
        const bool ta = n.flag_attr("adj_x"), tb = n.flag_attr("adj_y");
        const size_t ra = in[0].size(), rb = in[1].size();
        const int64_t rows = in[0][ra - (ta ? 1 : 2)], inner_a = in[0][ra - (ta ? 2 : 1)];
        const int64_t inner_b = in[1][rb - (tb ? 1 : 2)], cols = in[1][rb - (tb ? 2 : 1)];
        if (inner_a != inner_b) return std::nullopt;
        const Shape batch_a(in[0].begin(), in[0].end() - 2), batch_b(in[1].begin(), in[1].end() - 2);
        Known out = n.op == "BatchMatMul" ? (batch_a == batch_b ? Known(batch_a) : std::nullopt) : broadcast(batch_a, batch_b);
        if (!out) return std::nullopt;
        out->push_back(rows);
        out->push_back(cols);
        return out;
    }

    Known product(const Node& n, const std::vector<Shape>& in) const {
        if (in.size() == 2)
            for (size_t k = 0; k < 2; ++k)
                if (in[k].size() != 2)
                    fail("[ERROR] node '" + n.name + "' (MatMul): its " + (k ? "second" : "first") + " operand '" +
                         std::string(input_node(n.inputs, data_input_places(n)[k])) + "' is of shape " + list_text(in[k]) +
                         " (rank " + std::to_string(in[k].size()) + "), and a MatMul multiplies matrices (rank 2)");
        if (in.size() != 2) return std::nullopt;
        const bool ta = n.flag_attr("transpose_a"), tb = n.flag_attr("transpose_b");
        const int64_t rows = ta ? in[0][1] : in[0][0], inner_a = ta ? in[0][0] : in[0][1];
        const int64_t inner_b = tb ? in[1][1] : in[1][0], cols = tb ? in[1][0] : in[1][1];
        if (inner_a != inner_b) return std::nullopt;
        return Shape{rows, cols};
    }

    // The values joined along the axis input (at `axis_at` among the data inputs): one rank
    // of at least 1, every other dimension equal, the axis a constant scalar in range.
    Known concatenated(const Node& n, const std::vector<Shape>& in, const std::vector<size_t>& inputs,
                       size_t axis_at) const {
        if (in.size() < 2 || !in[axis_at].empty()) return std::nullopt;
        const std::vector<int64_t>* axis = int_values(n, inputs[axis_at]);
        if (!axis || axis->size() != 1) return std::nullopt;
        std::vector<Shape> values;
        for (size_t k = 0; k < in.size(); ++k)
            if (k != axis_at) values.push_back(in[k]);
        const auto rank = static_cast<int64_t>(values[0].size());
        const int64_t a = (*axis)[0];
        if (rank < 1 || a < -rank || a >= rank) return std::nullopt;
        const size_t along = static_cast<size_t>(a < 0 ? a + rank : a);
        Shape out = values[0];
        for (size_t k = 1; k < values.size(); ++k) {
            if (values[k].size() != out.size()) return std::nullopt;
            for (size_t d = 0; d < out.size(); ++d)
                if (d != along && values[k][d] != out[d]) return std::nullopt;
            if (__builtin_add_overflow(out[along], values[k][along], &out[along])) return std::nullopt;
        }
        return out;
    }

    // A Range of known integer start, limit and delta: as many values as the steps from
    // start toward limit; none for a delta of 0 or one that leads away from the limit.
    Known ranged(const Node& n, const std::vector<Shape>& in, const std::vector<size_t>& inputs) const {
        if (in.size() != 3) return std::nullopt;
        int64_t bounds[3];
        for (size_t k = 0; k < 3; ++k) {
            const std::vector<int64_t>* v = int_values(n, inputs[k]);
            if (!v || v->size() != 1 || !in[k].empty()) return std::nullopt;
            bounds[k] = (*v)[0];
        }
        const int64_t start = bounds[0], limit = bounds[1], delta = bounds[2];
        if (delta == 0 || (delta > 0 && start > limit) || (delta < 0 && start < limit)) return std::nullopt;
        const __int128 span = static_cast<__int128>(limit) - start, step = delta;
        const __int128 count = span / step + (span % step != 0);
        if (count > INT64_MAX) return std::nullopt;
        return Shape{static_cast<int64_t>(count)};
    }

    Known squeezed(const Node& n, const std::vector<Shape>& in) const {
        if (in.size() != 1) return std::nullopt;
        const std::vector<int64_t>* dims = list_attr(n, "squeeze_dims");
        return squeeze_result(in[0], dims ? *dims : std::vector<int64_t>{});
    }

    NodeIndex nodes_;
    const InputShapes& given_;
    std::unordered_map<const Node*, Known> shapes_;
    std::unordered_map<const Node*, std::vector<int64_t>> values_;  // shape_values' computed values
    std::unordered_map<const Node*, std::optional<int64_t>> ranks_;  // output 0's rank (every output's where kept)
};

}  // namespace
}  // namespace shape_inference

std::map<std::string, int64_t> kept_output_ranks(const Graph& graph, const std::vector<std::string>& nodes) {
    const InputShapes none;  // the inference holds the given shapes by reference
    shape_inference::Inference inference(graph, none);
    const NodeIndex index = by_name(graph);
    std::map<std::string, int64_t> out;
    for (const std::string& name : nodes) {
        auto it = index.find(name);
        if (it == index.end()) continue;
        if (auto rank = inference.kept_rank(*it->second)) out[name] = *rank;
    }
    return out;
}

TensorFacts known_tensor_facts(const Graph& graph, const std::vector<std::string>& tensors) {
    const InputShapes none;  // as the graph declares them: TensorFlow's import knows no given shape
    shape_inference::Inference inference(graph, none);
    TensorFacts out;
    for (const std::string& t : tensors) {
        TensorFact fact;
        fact.shape = inference.tensor(t);
        fact.rank = inference.tensor_rank(t);
        if (fact.shape || fact.rank) out[t] = std::move(fact);
    }
    return out;
}

StaticShapes known_static_shapes(const Graph& graph, const std::vector<std::string>& tensors,
                                 const InputShapes& given) {
    if (tensors.empty()) return {};
    shape_inference::Inference inference(graph, given);
    StaticShapes out;
    for (const std::string& t : tensors)
        if (auto s = inference.tensor(t)) out[t] = std::move(s);
    return out;
}

}  // namespace npu::graphdef_rewrite
