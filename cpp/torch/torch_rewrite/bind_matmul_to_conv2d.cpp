// matmul_to_conv2d: a matrix multiply X · W by a constant [K, N] weight, X of shape
// [M, K] or [B, S, K], becomes a 1x1 convolution: the weight transposed and reshaped to
// [N, K, 1, 1], the rows laid out along the width of one image ([1, K, 1, M]) or, for
// one row, as the batch ([1, K, 1, 1]), and the result brought back to the product's
// shape. Every candidate is read before the first edit; a weight of another rank than 2,
// or data with no convolution form (has_conv_form), is no candidate: that product stays a
// matrix multiply, as it is with the rewrite off. What the graph fixes (GraphFacts: the
// weight's shape, the data's rank and, for 2-D data [M, K], its rows M, K being the
// weight's) or a pass before made known (the rows of a decomposed GRU) settles a candidate
// without a run; the saved model runs once for the others,
// and not at all when there are none. The products of one weight read one kernel. A
// product of more inputs per output than one convolution reads is refused as the product.
#include "bind_passes.hpp"
#include "common/hardware_limits.hpp"
#include "matmul_layout.hpp"

namespace npu::torch_rewrite {
namespace {

struct MatmulConv {
    py::object matmul;
    MatmulAsConv layout;
};

// The operand shapes of a product as the graph fixes them: the weight's, and the data's
// where it is 2-D of known rows; a rank alone where that is all the graph fixes.
struct Operands {
    std::optional<Dims> data, weight;
    std::optional<size_t> data_rank;
    bool settled() const { return weight && (data || (data_rank && !has_conv_form(*data_rank)) || weight->size() != 2); }
};

Operands fixed_operands(const Holder& h, GraphFacts& facts, py::handle matmul) {
    Operands o;
    o.weight = facts.weight_shape(input_of(matmul, 1));
    // data a pass before made with its shape (a decomposed GRU's rows)
    auto made = h.made_shapes.find(debug_name(input_of(matmul, 0)));
    if (made != h.made_shapes.end() && o.weight && o.weight->size() == 2 && !made->second.empty() &&
        made->second.back() == (*o.weight)[0]) {
        o.data = made->second;
        o.data_rank = made->second.size();
        return o;
    }
    const ValueFacts x = facts.of(input_of(matmul, 0));
    o.data_rank = x.rank;
    if (o.weight && o.weight->size() == 2 && x.rank == std::optional<size_t>(2) && x.dim0)
        o.data = Dims{*x.dim0, (*o.weight)[0]};  // a product runs only where the data's last axis is K
    return o;
}

std::optional<MatmulConv> plan_conv(const Holder& h, const PassInputs& in, const Operands& fixed, py::handle matmul) {
    if (!is_constant_value(in, h.graph, input_of(matmul, 1))) return std::nullopt;
    const Dims weight = fixed.weight ? *fixed.weight : dims_of(in.shape(h, input_of(matmul, 1)));
    if (weight.size() != 2) return std::nullopt;
    if (fixed.data_rank && !has_conv_form(*fixed.data_rank)) return std::nullopt;
    const Dims data = fixed.data ? *fixed.data : dims_of(in.shape(h, input_of(matmul, 0)));
    if (!has_conv_form(data)) return std::nullopt;
    return MatmulConv{py::reinterpret_borrow<py::object>(matmul), matmul_as_conv(data, weight)};
}

// The convolution kernels made so far, by the weight they are made of (PassInputs::held_as):
// every product of one weight reads the kernel its first product made, so the weight is laid
// out once.
using Kernels = std::map<std::string, py::object>;

// The constants and constant int lists the convolutions read (sizes, strides, flags), made
// where the first product needing each is rewritten and read by every later one: a
// decomposed GRU's thousands of products each made a dozen of its own, which the graph,
// the hand-over's pooling and the record inference then walked.
struct Shared {
    std::map<int64_t, py::object> ints;
    std::map<std::vector<int64_t>, py::object> lists;
    std::map<bool, py::object> flags;
    py::object none;
};

void apply_conv(Holder& h, const PassInputs& in, Kernels& kernels, Shared& shared, const MatmulConv& c) {
    py::object g = h.graph;
    const MatmulAsConv& m = c.layout;
    NodeChain chain = NodeChain::after(c.matmul);
    chain.standing_for(h.places, c.matmul);
    auto integer = [&](int64_t v) {
        auto it = shared.ints.find(v);
        return it != shared.ints.end() ? it->second : shared.ints.emplace(v, chain.add(int_constant(g, v))).first->second;
    };
    auto ints = [&](const std::vector<int64_t>& vs) {
        auto it = shared.lists.find(vs);
        if (it != shared.lists.end()) return it->second;
        std::vector<py::object> items;
        for (int64_t v : vs) items.push_back(integer(v));
        return shared.lists.emplace(vs, chain.add(int_list(g, items))).first->second;
    };
    auto flag = [&](bool v) {
        auto it = shared.flags.find(v);
        return it != shared.flags.end() ? it->second : shared.flags.emplace(v, chain.add(bool_constant(g, v))).first->second;
    };
    auto node = [&](const char* kind, const std::vector<py::object>& ins) { return chain.add(new_node(g, kind, ins)); };
    py::object data = input_of(c.matmul, 0), weight = input_of(c.matmul, 1);
    const int64_t K = m.in_channels, N = m.out_channels, M = m.rows;
    py::object one = integer(1), zero = integer(0);
    py::object no = flag(false), yes = flag(true);
    if (!shared.none) shared.none = chain.add(none_constant(g));
    const std::string held = in.held_as(weight);
    auto known = kernels.find(held);
    py::object kernel = known != kernels.end()
                            ? known->second
                            : kernels.emplace(held, node("aten::reshape", {node("aten::transpose", {weight, one, zero}),
                                                                           ints({N, K, 1, 1})}))
                                  .first->second;
    py::object flat = data;
    // the rows flattened only where they go along the width: as the batch, the data's
    // reshape to the image takes them as they stand
    if (m.data_rank == 3 && m.rows_in_width) flat = node("aten::reshape", {data, ints({M, K})});
    py::object image = m.rows_in_width
                           ? node("aten::reshape", {node("aten::transpose", {flat, one, zero}), ints({1, K, 1, M})})
                           : node("aten::reshape", {data, ints({M, K, 1, 1})});
    py::object conv = node("aten::_convolution", {image, kernel, shared.none, ints({1, 1}), ints({0, 0}), ints({1, 1}), no,
                                                  ints({0, 0}), one, no, no, yes, yes});
    // the shapes the weight survey reads, known here: it runs nothing for them
    h.made_with_shape(debug_name(image), m.conv_input());
    h.made_with_shape(debug_name(conv), m.conv_output());
    h.made_with_shape(debug_name(kernel), m.kernel());
    // the product's shape in one reshape of the batch, which holds the rows in their order
    const bool batch_to_rank3 = !m.rows_in_width && m.data_rank == 3;
    py::object product = m.rows_in_width ? node("aten::transpose", {node("aten::reshape", {conv, ints({N, M})}), one, zero})
                         : batch_to_rank3 ? node("aten::reshape", {conv, ints({m.data[0], m.data[1], N})})
                                          : node("aten::reshape", {conv, ints({M, N})});
    if (m.data_rank == 3 && !batch_to_rank3) product = node("aten::reshape", {product, ints({m.data[0], m.data[1], N})});
    rewire(output_of(c.matmul), product);
    h.log("Convert MatMul Node:" + debug_name(output_of(c.matmul)) + " to Conv Node:" + debug_name(conv));
}

}  // namespace

namespace {

void matmuls_as_convs(Holder& h) {
    PassInputs in(h);
    GraphFacts facts(in);
    std::vector<py::object> matmuls;
    std::vector<Operands> fixed;
    std::vector<std::string> names;  // the operands the graph does not fix, from one run
    for (py::handle node : h.graph.attr("nodes")()) {
        if (kind_of(node) != "aten::matmul") continue;
        matmuls.push_back(py::reinterpret_borrow<py::object>(node));
        fixed.push_back(fixed_operands(h, facts, node));
        if (fixed.back().settled()) continue;
        for (size_t i : {0, 1}) names.push_back(debug_name(input_of(node, i)));
    }
    if (!names.empty()) in.evaluate(h, names);
    std::vector<MatmulConv> rewrites;
    const int64_t largest = largest_weight_rows();
    for (size_t i = 0; i < matmuls.size(); ++i) {
        std::optional<MatmulConv> c = plan_conv(h, in, fixed[i], matmuls[i]);
        if (!c) continue;
        check_weight_rows(h, matmuls[i], c->layout.in_channels, largest);
        rewrites.push_back(std::move(*c));
    }
    Kernels kernels;
    Shared shared;
    for (const MatmulConv& c : rewrites) apply_conv(h, in, kernels, shared, c);
    for (const MatmulConv& c : rewrites) c.matmul.attr("destroy")();
}

}  // namespace

int64_t largest_weight_rows() {
    return limits::largest_weight_rows(py::cast<int64_t>(config_attr("MAC_ROW_UNIT")));
}

void check_weight_rows(Holder& h, py::handle node, int64_t inputs, int64_t largest) {
    if (inputs > largest) h.refuse_at(node, limits::weight_rows_refusal(debug_name(output_of(node)), inputs, largest));
}

void matmul_to_conv2d(Holder& h) {
    matmuls_as_convs(h);
    h.edited();
}

}  // namespace npu::torch_rewrite
