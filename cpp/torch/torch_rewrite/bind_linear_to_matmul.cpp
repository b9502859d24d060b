// linear_to_matmul: each linear layer becomes a transpose of its weight, a matrix
// multiply and, with a bias, an addition of it, for matmul_to_conv2d to compute as a
// convolution. A layer whose product has no convolution form (data of another rank than 2
// or 3) stays a linear layer, which compiles on any rank. Every layer's data rank is read
// before the first edit: a layer reading another's output reads, once that one is
// rewritten, a value the run never saw. A rank the graph fixes (GraphFacts) needs no run;
// the saved model runs once for the others, and not at all when there are none. A layer
// of more inputs than one convolution reads is refused as the linear layer it is.
#include "bind_passes.hpp"
#include "matmul_layout.hpp"

namespace npu::torch_rewrite {

namespace {

// The rank of each layer's data: the graph's where it fixes it, else from one run of the
// saved model for all the others together (their shapes alone).
std::vector<size_t> data_ranks(const Holder& h, PassInputs& in, GraphFacts& facts,
                               const std::vector<py::object>& linears) {
    std::vector<std::optional<size_t>> known;
    std::vector<std::string> run_for;
    for (const py::object& linear : linears) {
        known.push_back(facts.of(input_of(linear, 0)).rank);
        if (!known.back()) run_for.push_back(debug_name(input_of(linear, 0)));
    }
    if (!run_for.empty()) in.evaluate(h, run_for, std::set<std::string>(run_for.begin(), run_for.end()));
    std::vector<size_t> ranks;
    for (size_t i = 0; i < linears.size(); ++i)
        ranks.push_back(known[i] ? *known[i] : dims_of(shape_in(in.evaluated, debug_name(input_of(linears[i], 0)))).size());
    return ranks;
}

void linears_as_matmuls(Holder& h) {
    py::object graph = h.graph;
    std::vector<py::object> linears;
    for (py::handle node : graph.attr("nodes")()) {
        if (kind_of(node) != "aten::linear") continue;
        if (py::len(inputs_of(node)) < 3)
            fail_index("aten::linear " + debug_name(output_of(node)) + " has fewer than 3 inputs");
        linears.push_back(py::reinterpret_borrow<py::object>(node));
    }
    PassInputs in(h, !linears.empty());
    GraphFacts facts(in);
    const std::vector<size_t> ranks = data_ranks(h, in, facts, linears);
    const int64_t largest = linears.empty() ? 0 : largest_weight_rows();
    std::vector<py::object> rewritten;
    // the transposed weight of each parameter, made for its first layer and read by every
    // layer of that weight (a module applied several times), so that it is laid out once
    std::map<std::string, py::object> transposed;
    for (size_t i = 0; i < linears.size(); ++i) {
        const py::object& linear = linears[i];
        h.working_on(linear);
        py::list ins = inputs_of(linear);
        if (!has_conv_form(ranks[i])) continue;
        // the weight [N, K] of a layer of K inputs per output
        if (const std::optional<Dims> w = facts.weight_shape(ins[1]); w && w->size() == 2)
            check_weight_rows(h, linear, (*w)[1], largest);
        rewritten.push_back(linear);
        const std::string weight = in.held_as(ins[1]);
        auto known = transposed.find(weight);
        std::vector<py::object> made;
        py::object weight_t;
        if (known != transposed.end()) {
            weight_t = known->second;
        } else {
            py::object dim0 = int_constant(graph, 0), dim1 = int_constant(graph, 1);
            py::object transpose = new_node(graph, "aten::transpose", {ins[1], output_of(dim1), output_of(dim0)});
            made = {dim0, dim1, transpose};
            weight_t = transposed.emplace(weight, output_of(transpose)).first->second;
        }
        py::object matmul = new_node(graph, "aten::matmul", {ins[0], weight_t});
        matmul.attr("insertAfter")(linear);
        py::object result = output_of(matmul);
        for (const py::object& n : made) n.attr("insertBefore")(matmul);
        made.push_back(matmul);
        if (!is_none_typed(ins[2])) {
            py::object alpha = int_constant(graph, 1);
            py::object add = new_node(graph, "aten::add", {result, ins[2], output_of(alpha)});
            add.attr("insertAfter")(matmul);
            alpha.attr("insertBefore")(add);
            result = output_of(add);
            made.insert(made.end(), {alpha, add});
        }
        for (const py::object& n : made) h.places.keep(n, linear);  // the layer's place in the user's module
        rewire(output_of(linear), result);
        h.log("Convert Linear Node:" + debug_name(output_of(linear)) + " to MatMul Node:" + debug_name(output_of(matmul)));
    }
    for (const py::object& linear : rewritten) linear.attr("destroy")();
}

}  // namespace

void linear_to_matmul(Holder& h) {
    linears_as_matmuls(h);
    h.edited();
}

}  // namespace npu::torch_rewrite
