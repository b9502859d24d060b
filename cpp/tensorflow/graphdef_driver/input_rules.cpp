// The inputs of a graph's operations as TensorFlow's shape rules take them, where the
// graph declares them at load: a Const's value, a Placeholder's shape (through Identity
// nodes). The operators read the values they need flat (a Mean's axes [[1], [2]] as
// [1, 2]) and would compile what TensorFlow's import refuses: each input of the rank its
// operation requires, a Select's operands of one shape, shapes of sizes at least -1.
#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "graph_validation.hpp"

namespace npu::graphdef_driver::validation {

namespace {

enum class Bound { Exactly, AtMost, AtLeast };

// Input `input` of an operation (-1: its last data input) has a rank within `bound` of `rank`.
struct RankRule {
    int input;
    Bound bound;
    int rank;
};

// The rank each input must have, by operation, as TensorFlow's shape functions require it.
const std::map<std::string, std::vector<RankRule>>& rank_rules() {
    using B = Bound;
    const std::vector<RankRule> axes = {{1, B::AtMost, 1}};
    const std::vector<RankRule> conv = {{0, B::Exactly, 4}, {1, B::Exactly, 4}};
    const std::vector<RankRule> pool = {{0, B::Exactly, 4}};
    const std::vector<RankRule> resize = {{0, B::Exactly, 4}, {1, B::Exactly, 1}};
    const std::vector<RankRule> batch_norm = {{0, B::Exactly, 4}, {1, B::Exactly, 1}, {2, B::Exactly, 1},
                                              {3, B::Exactly, 1}, {4, B::Exactly, 1}};
    const std::vector<RankRule> space_batch = {{1, B::Exactly, 1}, {2, B::Exactly, 2}};
    static const std::map<std::string, std::vector<RankRule>> rules = {
        {"Mean", axes}, {"Sum", axes}, {"Max", axes}, {"Min", axes}, {"Prod", axes}, {"Any", axes}, {"All", axes},
        {"Reshape", {{1, B::Exactly, 1}}},
        {"StridedSlice", {{0, B::AtLeast, 1}, {1, B::Exactly, 1}, {2, B::Exactly, 1}, {3, B::Exactly, 1}}},
        {"Slice", {{1, B::Exactly, 1}, {2, B::Exactly, 1}}},
        {"Transpose", {{1, B::Exactly, 1}}},
        {"ConcatV2", {{-1, B::Exactly, 0}}},
        // (a Split's axis: the split steps refuse one that is no scalar, on every target)
        {"SplitV", {{1, B::Exactly, 1}}},
        {"Pad", {{1, B::Exactly, 2}}}, {"MirrorPad", {{1, B::Exactly, 2}}},
        {"PadV2", {{1, B::Exactly, 2}, {2, B::Exactly, 0}}},
        {"Tile", {{1, B::Exactly, 1}}},
        {"Fill", {{0, B::Exactly, 1}, {1, B::Exactly, 0}}},
        {"BroadcastTo", {{1, B::Exactly, 1}}},
        {"GatherV2", {{2, B::AtMost, 1}}},
        {"Range", {{0, B::Exactly, 0}, {1, B::Exactly, 0}, {2, B::Exactly, 0}}},
        {"Conv2D", conv}, {"DepthwiseConv2dNative", conv},
        {"Conv2DBackpropInput", {{0, B::Exactly, 1}, {1, B::Exactly, 4}, {2, B::Exactly, 4}}},
        {"MaxPool", pool}, {"AvgPool", pool}, {"DepthToSpace", pool}, {"SpaceToDepth", pool},
        {"MatMul", {{0, B::Exactly, 2}, {1, B::Exactly, 2}}},
        {"BiasAdd", {{0, B::AtLeast, 2}}},
        {"Softmax", {{0, B::AtLeast, 1}}},
        {"FusedBatchNorm", batch_norm}, {"FusedBatchNormV3", batch_norm},
        {"ResizeBilinear", resize}, {"ResizeNearestNeighbor", resize},
        {"SpaceToBatchND", space_batch}, {"BatchToSpaceND", space_batch},
        {"LoopCond", {{0, B::Exactly, 0}}},
        {"Switch", {{1, B::Exactly, 0}}},
        {"TensorArrayV3", {{0, B::Exactly, 0}}},
        {"TensorArrayReadV3", {{1, B::Exactly, 0}, {2, B::Exactly, 0}}},
        {"TensorArrayWriteV3", {{1, B::Exactly, 0}, {3, B::Exactly, 0}}},
        {"TensorArrayGatherV3", {{1, B::Exactly, 1}, {2, B::Exactly, 0}}},
        {"TensorArrayScatterV3", {{1, B::Exactly, 1}, {3, B::Exactly, 0}}},
        {"TensorArraySizeV3", {{1, B::Exactly, 0}}},
    };
    return rules;
}

// The inputs whose values are shapes: each size at least -1; a Reshape's at most one -1.
struct ShapeInput {
    int input;
    bool one_unknown;  // at most one -1
};
const std::map<std::string, ShapeInput>& shape_inputs() {
    static const std::map<std::string, ShapeInput> inputs = {
        {"Reshape", {1, true}}, {"Fill", {0, false}}, {"BroadcastTo", {1, false}}};
    return inputs;
}

// What the graph declares of a tensor: its shape where known, and its values where read.
struct Declared {
    std::string node;          // the Const or Placeholder that declares it
    std::vector<int64_t> dims;  // -1: unknown
    const TensorDecl* value = nullptr;
};

class InputRules {
public:
    explicit InputRules(const std::vector<GraphNode>& nodes) : nodes_(nodes) {
        for (size_t i = 0; i < nodes.size(); ++i) index_.emplace(nodes[i].name, i);
    }

    void run() const {
        for (const GraphNode& n : nodes_) {
            const std::vector<InputRef> data = data_inputs(n);
            if (auto rules = rank_rules().find(n.op); rules != rank_rules().end())
                for (const RankRule& r : rules->second) check_rank(n, data, r);
            if (auto shape = shape_inputs().find(n.op); shape != shape_inputs().end())
                check_shape_values(n, data, shape->second);
            if (n.op == "Select" && data.size() == 3) check_select(n, data);
        }
    }

private:
    // The data inputs of `n` as TensorFlow reads them (the structure check has refused any
    // form it refuses).
    static std::vector<InputRef> data_inputs(const GraphNode& n) {
        std::vector<InputRef> data;
        for (size_t k = 0; k < n.inputs.size(); ++k)
            if (!n.inputs.control(k)) data.push_back(input_of(n, k));
        return data;
    }

    // The tensor the input `ref` reads, as the graph declares it; none when it is computed.
    std::optional<Declared> declared(InputRef ref) const {
        for (size_t hops = 0; hops <= nodes_.size(); ++hops) {
            auto at = index_.find(ref.node);
            if (at == index_.end() || ref.port != 0) return std::nullopt;
            const GraphNode& src = nodes_[at->second];
            if (src.op == "Identity") {
                std::vector<InputRef> data = data_inputs(src);
                if (data.size() != 1) return std::nullopt;
                ref = std::move(data[0]);
                continue;
            }
            for (const TensorDecl& t : src.tensors)
                if (src.op == "Const" && t.attr == "value" && !t.shape.unknown_rank)
                    return Declared{src.name, t.shape.dims, &t};
            for (const ShapeDecl& s : src.shapes)
                if (src.op == "Placeholder" && s.attr == "shape" && !s.unknown_rank) return Declared{src.name, s.dims};
            return std::nullopt;
        }
        return std::nullopt;
    }

    static std::string dims_text(const std::vector<int64_t>& dims) {
        std::string out = "[";
        for (size_t i = 0; i < dims.size(); ++i) out += (i ? ", " : "") + std::to_string(dims[i]);
        return out + "]";
    }

    static std::string input_text(const GraphNode& n, size_t input, const Declared& d) {
        return "[ERROR] " + node_text(n) + ": input " + std::to_string(input) + " '" + escaped(d.node, '\'') + "'";
    }

    void check_rank(const GraphNode& n, const std::vector<InputRef>& data, const RankRule& r) const {
        const size_t input = r.input < 0 ? data.size() - 1 : static_cast<size_t>(r.input);
        if (data.empty() || input >= data.size()) return;  // the signature check counted the inputs
        const std::optional<Declared> d = declared(data[input]);
        if (!d) return;
        const int rank = static_cast<int>(d->dims.size());
        const bool holds = r.bound == Bound::Exactly ? rank == r.rank
                           : r.bound == Bound::AtMost ? rank <= r.rank
                                                      : rank >= r.rank;
        if (holds) return;
        const char* bound = r.bound == Bound::Exactly ? "" : r.bound == Bound::AtMost ? "at most " : "at least ";
        const std::string what = n.op == "StridedSlice" && input == 0 ? ", where a slice takes data of rank at least 1"
                                                                      : ", where " + n.op + " takes rank " + bound +
                                                                            std::to_string(r.rank);
        fail(input_text(n, input, *d) + " is of rank " + std::to_string(rank) + " (shape " + dims_text(d->dims) + ")" +
             what);
    }

    void check_shape_values(const GraphNode& n, const std::vector<InputRef>& data, const ShapeInput& s) const {
        if (static_cast<size_t>(s.input) >= data.size()) return;
        const std::optional<Declared> d = declared(data[static_cast<size_t>(s.input)]);
        if (!d || !d->value || !d->value->ints_read) return;
        const std::vector<int64_t>& sizes = d->value->ints;
        for (int64_t v : sizes)
            if (v < -1)
                fail(input_text(n, static_cast<size_t>(s.input), *d) + " holds the size " + std::to_string(v) +
                     " in the shape " + dims_text(sizes) + ", where a size is at least 0, or -1 for one to infer");
        if (s.one_unknown && std::count(sizes.begin(), sizes.end(), -1) > 1)
            fail(input_text(n, static_cast<size_t>(s.input), *d) + " holds the shape " + dims_text(sizes) +
                 ", where a Reshape infers one size at most (one -1)");
    }

    // TensorFlow's Select gives one shape to both operands: equal where both are known.
    void check_select(const GraphNode& n, const std::vector<InputRef>& data) const {
        const std::optional<Declared> t = declared(data[1]), e = declared(data[2]);
        if (!t || !e) return;
        bool same = t->dims.size() == e->dims.size();
        for (size_t i = 0; same && i < t->dims.size(); ++i)
            same = t->dims[i] == e->dims[i] || t->dims[i] == -1 || e->dims[i] == -1;
        if (!same)
            fail("[ERROR] " + node_text(n) + ": inputs 1 '" + escaped(t->node, '\'') + "' of shape " + dims_text(t->dims) +
                 " and 2 '" + escaped(e->node, '\'') + "' of shape " + dims_text(e->dims) +
                 " differ, where Select takes two operands of one shape");
    }

    const std::vector<GraphNode>& nodes_;
    std::map<std::string, size_t> index_;
};

}  // namespace

void check_input_rules(const std::vector<GraphNode>& nodes) { InputRules(nodes).run(); }

}  // namespace npu::graphdef_driver::validation
