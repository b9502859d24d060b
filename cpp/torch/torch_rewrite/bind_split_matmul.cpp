// split_matmul: a matrix multiply by a constant [in, out] weight of 17280 elements or
// more becomes multiplies by 32-column slices of it, joined along the last dimension
// (the product's columns, whatever the data's rank). Every candidate is read and checked
// before the first edit.
#include "bind_passes.hpp"

namespace npu::torch_rewrite {
namespace {

// One planned split, carried from the read-only planning to the editing. split_matmuls gathers the
// candidates, evaluates their weights together, plans each with plan_split, and only then lets
// apply_split edit the graph. The replaced nodes stay in place as insertion anchors until the last
// split is applied, and are destroyed after that.
struct MatmulSplit {
    py::object matmul;
    py::object weight;
    std::vector<ChannelRange> parts;
};

// Gives nothing when the multiply stays whole: its second operand depends on the model's inputs,
// has no tensor value, or gets a unit equal to its full column count.
std::optional<MatmulSplit> plan_split(const Holder& h, const PassInputs& in, py::handle matmul, py::handle split_cmd) {
    py::object operand = input_of(matmul, 1);
    if (!is_constant_value(in, h.graph, operand)) return std::nullopt;
    MatmulSplit s;
    s.matmul = py::reinterpret_borrow<py::object>(matmul);
    s.weight = in.tensor(h, operand);
    py::object shape = in.shape(h, operand);
    // A constant operand of any other rank fails here instead of being skipped, since the code
    // below reads dims[1] as the output columns.
    NPU_CHECK(py::len(shape) == 2, "[ERROR] MatMul operator input1 must be 2 dimensions!");
    if (s.weight.is_none()) return std::nullopt;
    const Dims dims = dims_of(shape);
    const int64_t unit = get_matmul_unit_out_channel(shape, split_cmd);
    NPU_CHECK(unit <= dims[1], "[BUG] matmul unit_out_channel:" + std::to_string(unit) + ", out_channel: " +
                                   std::to_string(dims[1]));
    if (unit == dims[1]) return std::nullopt;
    s.parts = split_ranges(dims[1], unit);
    return s;
}

void apply_split(Holder& h, const MatmulSplit& s) {
    py::object graph = h.graph;
    // Read at edit time, not while planning: when this data is the product of a multiply split
    // earlier in the loop, rewire has already pointed it at that split's concatenation.
    py::object data = input_of(s.matmul, 0);
    std::vector<py::object> outs;
    for (const ChannelRange& r : s.parts) {
        // All rows, and the half-open column range: begin 32 and end 64 take columns 32 to 63.
        py::object columns = s.weight[py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::slice(r.begin, r.end, 1))];
        py::object weight = tensor_constant(graph, columns);
        py::object part = new_node(graph, "aten::matmul", {data, output_of(weight)});
        part.attr("insertBefore")(s.matmul);
        // The constant goes ahead of the part that reads it, as a node's inputs must be defined
        // before it.
        weight.attr("insertBefore")(part);
        h.places.keep(part, s.matmul);
        outs.push_back(output_of(part));
    }
    // Data [4, 10, 1000] by a slice [1000, 32] gives [4, 10, 32], so the parts differ only in the
    // last dimension.
    py::object dim = int_constant(graph, -1);
    dim.attr("insertAfter")(s.matmul);
    py::object list = tensor_list(graph, outs);
    list.attr("insertAfter")(dim);
    py::object cat = new_node(graph, "aten::cat", {output_of(list), output_of(dim)});
    cat.attr("insertAfter")(list);
    h.places.keep(cat, s.matmul);
    rewire(output_of(s.matmul), output_of(cat));
    h.log("Split matmul Node:" + debug_name(output_of(s.matmul)) + " to " + std::to_string(s.parts.size()) +
          " sub-matmul Node");
}

}  // namespace

// The unit follows from the weight's two dimensions alone; split_cmd has no effect on it.
int64_t get_matmul_unit_out_channel(py::handle shape, py::handle /*split_cmd*/) {
    return matmul_unit_out_channel(to_int(shape[py::int_(0)], "in_channels"), to_int(shape[py::int_(1)], "out_channels"));
}

namespace {

void split_matmuls(Holder& h, py::handle split_cmd) {
    PassInputs in(h);
    std::vector<py::object> matmuls;
    std::vector<std::string> names;  // the weights, evaluated in one run
    for (py::handle node : h.graph.attr("nodes")()) {
        if (kind_of(node) != "aten::matmul") continue;
        matmuls.push_back(py::reinterpret_borrow<py::object>(node));
        if (is_constant_value(in, h.graph, input_of(node, 1))) names.push_back(debug_name(input_of(node, 1)));
    }
    in.evaluate(h, names);
    std::vector<MatmulSplit> splits;
    for (const py::object& node : matmuls) {
        std::optional<MatmulSplit> s = plan_split(h, in, node, split_cmd);
        if (s) splits.push_back(std::move(*s));
    }
    for (const MatmulSplit& s : splits) apply_split(h, s);
    // Each node's readers were moved to its concatenation by rewire, and torch destroys only a
    // node whose outputs have no uses.
    for (const MatmulSplit& s : splits) s.matmul.attr("destroy")();
}

}  // namespace

void split_matmul(Holder& h, py::handle split_cmd) {
    split_matmuls(h, split_cmd);
    // Set even when no multiply was split, so the next save_edits saves regardless.
    h.edited();
}

}  // namespace npu::torch_rewrite
