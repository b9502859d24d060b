// The inputs of a graph's operations as TensorFlow's shape rules take them, where the
// graph declares them at load: a Const's value, a Placeholder's shape (through Identity
// nodes), the rank of a Shape's, a Rank's or a Size's output, a StridedSlice's rank. The operators read the values they need flat (a Mean's axes [[1], [2]] as
// [1, 2]) and would compile what TensorFlow's import refuses: each input of the rank its
// operation requires, a Select's operands of one shape and its condition that fits them,
// the sizes of shapes at least -1 (a Fill's at least 0).
#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "graph_validation.hpp"
#include "ir/input_ranks.hpp"

namespace npu::graphdef_driver::validation {

namespace {

// The inputs whose values TensorFlow's shape functions read as sizes: each at least -1
// (unknown), or at least 0 where the operation knows no unknown size (a Fill's); a
// Reshape's at most one -1.
struct SizeInput {
    int input;
    const char* what;  // what the values are, as a message names them
    int64_t minimum;
    bool one_unknown;  // at most one -1
};
const std::map<std::string, SizeInput>& size_inputs() {
    static const std::map<std::string, SizeInput> inputs = {
        {"Reshape", {1, "shape", -1, true}},      {"Fill", {0, "shape", 0, false}},
        {"BroadcastTo", {1, "shape", -1, false}}, {"Tile", {1, "multiples", -1, false}},
        {"Slice", {2, "sizes", -1, false}},       {"Conv2DBackpropInput", {0, "input sizes", -1, false}}};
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
            if (auto rules = ir::input_rank_rules().find(n.op); rules != ir::input_rank_rules().end())
                for (const ir::InputRank& r : rules->second)
                    for (size_t input : ir::judged_inputs(r, data.size())) check_rank(n, data, r, input);
            if (n.op == "SpaceToBatchND" || n.op == "BatchToSpaceND") {
                check_block_rank(n, data);
                check_block_pairs(n, data);
            }
            if (auto sizes = size_inputs().find(n.op); sizes != size_inputs().end())
                check_sizes_held(n, data, sizes->second);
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
    // Through a Shape once (`through_shape`): the input of a Shape's input is not asked.
    std::optional<Declared> declared(InputRef ref, bool through_shape = true) const {
        for (size_t hops = 0; hops <= nodes_.size(); ++hops) {
            auto at = index_.find(ref.node);
            if (at == index_.end() || ref.port != 0) return std::nullopt;
            const GraphNode& src = nodes_[at->second];
            if (src.op == "Identity" && !declares_output_shape(src)) {
                std::vector<InputRef> data = data_inputs(src);
                if (data.size() != 1) return std::nullopt;
                ref = std::move(data[0]);
                continue;
            }
            // A Shape is a vector of its input's rank, a Rank or Size a scalar, whatever
            // they read.
            if (src.op == "Shape") {
                if (!through_shape) return std::nullopt;
                std::vector<InputRef> data = data_inputs(src);
                const std::optional<Declared> of = data.size() == 1 ? declared(data[0], false) : std::nullopt;
                return Declared{src.name, {of ? static_cast<int64_t>(of->dims.size()) : -1}};
            }
            if (src.op == "Rank" || src.op == "Size") return Declared{src.name, {}};
            if (src.op == "StridedSlice" && !declares_output_shape(src)) return sliced(src, through_shape);
            for (const TensorDecl& t : src.tensors)
                if (src.op == "Const" && t.attr == "value" && !t.shape.unknown_rank)
                    return Declared{src.name, t.shape.dims, &t};
            for (const ShapeDecl& s : src.shapes)
                if (src.op == "Placeholder" && s.attr == "shape" && !s.unknown_rank) return Declared{src.name, s.dims};
            // TensorFlow's import takes an output's declared shape as the output's own (merged
            // with what its shape function gives: the load refuses one that disagrees)
            for (const ShapeDecl& s : src.shapes)
                if (s.attr == "_output_shapes[0]" && !s.unknown_rank) return Declared{src.name, s.dims};
            return std::nullopt;
        }
        return std::nullopt;
    }

    // A StridedSlice's output, of its rank alone (sizes unknown): its data's rank, one more for
    // each new axis its begin entries ask and one less for each shrunk one (an ellipsis entry
    // neither; a new axis over a shrink), as TensorFlow's shape function counts them; none
    // where the data's rank is not declared, begin, end or strides is no constant, or the
    // entries index more axes than the data has (TensorFlow words that refusal).
    std::optional<Declared> sliced(const GraphNode& n, bool through_shape) const {
        const std::vector<InputRef> data = data_inputs(n);
        if (data.size() != 4) return std::nullopt;
        // TensorFlow counts the axes only where begin, end and strides are constants
        for (size_t k = 2; k < 4; ++k)
            if (const std::optional<Declared> bound = declared(data[k], through_shape); !bound || !bound->value)
                return std::nullopt;
        const std::optional<Declared> value = declared(data[0], through_shape), begin = declared(data[1], through_shape);
        if (!value || !begin || !begin->value || begin->dims.size() != 1 || begin->dims[0] < 0 || begin->dims[0] > 64)
            return std::nullopt;
        auto mask = [&](const char* name) {
            for (const AttrDecl& a : n.attrs)
                if (a.name == name && a.kind == "i") return static_cast<uint64_t>(a.i);
            return uint64_t{0};
        };
        const uint64_t ellipsis = mask("ellipsis_mask"), new_axis = mask("new_axis_mask"), shrink = mask("shrink_axis_mask");
        int64_t rank = static_cast<int64_t>(value->dims.size()), indexed = 0;
        for (int64_t i = 0; i < begin->dims[0]; ++i) {
            const uint64_t bit = uint64_t{1} << i;
            if (ellipsis & bit) continue;
            if (new_axis & bit) {
                ++rank;
                continue;
            }
            ++indexed;
            if (shrink & bit) --rank;
        }
        if (indexed > static_cast<int64_t>(value->dims.size())) return std::nullopt;
        return Declared{n.name, std::vector<int64_t>(static_cast<size_t>(rank), -1)};
    }

    static bool declares_output_shape(const GraphNode& n) {
        for (const ShapeDecl& s : n.shapes)
            if (s.attr == "_output_shapes[0]" && !s.unknown_rank) return true;
        return false;
    }

    static std::string dims_text(const std::vector<int64_t>& dims) {
        std::string out = "[";
        for (size_t i = 0; i < dims.size(); ++i) out += (i ? ", " : "") + std::to_string(dims[i]);
        return out + "]";
    }

    static std::string input_text(const GraphNode& n, size_t input, const Declared& d) {
        return "[ERROR] " + node_text(n) + ": input " + std::to_string(input) + " '" + escaped(d.node, '\'') + "'";
    }

    void check_rank(const GraphNode& n, const std::vector<InputRef>& data, const ir::InputRank& r, size_t input) const {
        const std::optional<Declared> d = declared(data[input]);
        if (!d) return;
        const int rank = static_cast<int>(d->dims.size());
        if (ir::rank_holds(rank, r)) return;
        fail(input_text(n, input, *d) + " is of rank " + std::to_string(rank) + " (shape " + dims_text(d->dims) + ")" +
             ir::rank_rule_text(n.op, input, r) + layout_text(n, rank, r.rank));
    }

    // What a node's data_format says of a rank refusal: a layout of the data's rank (a
    // FusedBatchNormV3 of "NDHWC" data) is the attribute the user wrote, named with its value.
    static std::string layout_text(const GraphNode& n, int rank, int taken) {
        for (const AttrDecl& a : n.attrs)
            if (a.name == "data_format" && a.kind == "s" && static_cast<int>(a.s.size()) == rank)
                return ": its attribute data_format is \"" + escaped(a.s, '"') + "\", where the NPU computes layouts "
                       "of rank " + std::to_string(taken) + " alone";
        return "";
    }

    // A space-to-batch's data: a batch dimension and one more at least beside each block dimension.
    void check_block_rank(const GraphNode& n, const std::vector<InputRef>& data) const {
        if (data.size() < 2) return;
        const std::optional<Declared> block = declared(data[1]), d = declared(data[0]);
        if (!block || !d || block->dims.size() != 1 || block->dims[0] < 0) return;
        const int64_t least = block->dims[0] + 1;
        if (static_cast<int64_t>(d->dims.size()) < least)
            fail(input_text(n, 0, *d) + " is of rank " + std::to_string(d->dims.size()) + " (shape " +
                 dims_text(d->dims) + "), where " + n.op + " with " + std::to_string(block->dims[0]) +
                 " block dimensions takes rank at least " + std::to_string(least));
    }

    // A space-to-batch's paddings (a batch-to-space's crops): a pair for each block dimension,
    // of shape [M, 2] for the M the block shape holds, as TensorFlow's shape function takes
    // them; the same values in another shape ([4, 1]) are refused, not read flat.
    void check_block_pairs(const GraphNode& n, const std::vector<InputRef>& data) const {
        if (data.size() < 3) return;
        const std::optional<Declared> pairs = declared(data[2]), block = declared(data[1]);
        if (!pairs || pairs->dims.size() != 2) return;  // another rank is the rank rule's
        const int64_t m = block && block->dims.size() == 1 ? block->dims[0] : -1;
        const bool rows = m < 0 || pairs->dims[0] < 0 || pairs->dims[0] == m;
        const bool two = pairs->dims[1] < 0 || pairs->dims[1] == 2;
        if (rows && two) return;
        const std::string count = m < 0 ? "M" : std::to_string(m);
        fail(input_text(n, 2, *pairs) + " is of shape " + dims_text(pairs->dims) + ", where " + n.op + " takes its " +
             (n.op == "SpaceToBatchND" ? "paddings" : "crops") + " of shape [" + count + ", 2], a pair for each of " +
             "its " + count + " block dimensions");
    }

    void check_sizes_held(const GraphNode& n, const std::vector<InputRef>& data, const SizeInput& s) const {
        if (static_cast<size_t>(s.input) >= data.size()) return;
        const std::optional<Declared> d = declared(data[static_cast<size_t>(s.input)]);
        if (!d || !d->value || !d->value->ints_read) return;
        const std::vector<int64_t>& sizes = d->value->ints;
        const std::string rule = s.minimum < 0 ? "a size is at least 0, or -1 for one to infer"
                                               : n.op + " takes sizes of at least 0";
        for (int64_t v : sizes)
            if (v < s.minimum)
                fail(input_text(n, static_cast<size_t>(s.input), *d) + " holds the size " + std::to_string(v) +
                     " in the " + s.what + " " + dims_text(sizes) + ", where " + rule);
        if (s.one_unknown && std::count(sizes.begin(), sizes.end(), -1) > 1)
            fail(input_text(n, static_cast<size_t>(s.input), *d) + " holds the " + s.what + " " + dims_text(sizes) +
                 ", where a " + n.op + " infers one size at most (one -1)");
    }

    // Two shapes TensorFlow can take as one: of one rank, each dimension equal where both know it.
    static bool merge(const std::vector<int64_t>& a, const std::vector<int64_t>& b) {
        if (a.size() != b.size()) return false;
        for (size_t i = 0; i < a.size(); ++i)
            if (a[i] != b[i] && a[i] != -1 && b[i] != -1) return false;
        return true;
    }

    // TensorFlow's Select: its two operands of one shape; its condition a scalar, of their
    // shape, or a vector as long as their first dimension (operands of rank 1 at least).
    void check_select(const GraphNode& n, const std::vector<InputRef>& data) const {
        const std::optional<Declared> t = declared(data[1]), e = declared(data[2]);
        if (t && e && !merge(t->dims, e->dims))
            fail("[ERROR] " + node_text(n) + ": inputs 1 '" + escaped(t->node, '\'') + "' of shape " + dims_text(t->dims) +
                 " and 2 '" + escaped(e->node, '\'') + "' of shape " + dims_text(e->dims) +
                 " differ, where Select takes two operands of one shape");
        const std::optional<Declared> c = declared(data[0]);
        if (!c || c->dims.empty() || (!t && !e)) return;
        // the operands' shape as both declare it: a dimension one leaves unknown the other's
        std::vector<int64_t> dims = t ? t->dims : e->dims;
        for (size_t i = 0; t && e && i < dims.size(); ++i)
            if (dims[i] == -1) dims[i] = e->dims[i];
        const Declared& operand = t ? *t : *e;
        const bool fits = c->dims.size() == 1 && !dims.empty() ? merge(c->dims, {dims[0]}) : merge(c->dims, dims);
        if (!fits)
            fail(input_text(n, 0, *c) + " of shape " + dims_text(c->dims) + " does not fit input " +
                 std::to_string(t ? 1 : 2) + " '" + escaped(operand.node, '\'') + "' of shape " + dims_text(dims) +
                 ", where Select takes a condition of its operands' shape, a scalar, or a vector as long as their "
                 "first dimension");
    }

    const std::vector<GraphNode>& nodes_;
    std::map<std::string, size_t> index_;
};

}  // namespace

void check_input_rules(const std::vector<GraphNode>& nodes) { InputRules(nodes).run(); }

}  // namespace npu::graphdef_driver::validation
