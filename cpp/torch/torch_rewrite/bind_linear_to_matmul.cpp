// linear_to_matmul: each linear layer becomes a transpose of its weight, a matrix
// multiply and, with a bias, an addition of it, for matmul_to_conv2d to compute as a
// convolution. A layer whose product has no convolution form (data of another rank than 2
// or 3) stays a linear layer, which compiles on any rank. Every layer's data shape is read
// before the first edit: a layer reading another's output reads, once that one is
// rewritten, a value the run never saw.
#include "bind_passes.hpp"
#include "matmul_layout.hpp"

namespace npu::torch_rewrite {

namespace {

void linears_as_matmuls(Holder& h) {
    py::object graph = h.graph;
    std::vector<py::object> linears;
    std::vector<std::string> data_names;  // every layer's data, from one run
    for (py::handle node : graph.attr("nodes")()) {
        if (kind_of(node) != "aten::linear") continue;
        if (py::len(inputs_of(node)) < 3)
            fail_index("aten::linear " + debug_name(output_of(node)) + " has fewer than 3 inputs");
        linears.push_back(py::reinterpret_borrow<py::object>(node));
        data_names.push_back(debug_name(input_of(node, 0)));
    }
    PassInputs in(h);
    // the data's shapes alone are read
    if (!linears.empty()) in.evaluate(h, data_names, std::set<std::string>(data_names.begin(), data_names.end()));
    std::vector<py::object> rewritten;
    for (size_t i = 0; i < linears.size(); ++i) {
        const py::object& linear = linears[i];
        h.working_on(linear);
        py::list ins = inputs_of(linear);
        if (!has_conv_form(dims_of(shape_in(in.evaluated, data_names[i])))) continue;
        rewritten.push_back(linear);
        py::object dim0 = int_constant(graph, 0), dim1 = int_constant(graph, 1);
        py::object transpose = new_node(graph, "aten::transpose", {ins[1], output_of(dim1), output_of(dim0)});
        py::object matmul = new_node(graph, "aten::matmul", {ins[0], output_of(transpose)});
        matmul.attr("insertAfter")(linear);
        py::object result = output_of(matmul);
        std::vector<py::object> made{dim0, dim1, transpose, matmul};
        if (!is_none_typed(ins[2])) {
            py::object alpha = int_constant(graph, 1);
            py::object add = new_node(graph, "aten::add", {result, ins[2], output_of(alpha)});
            add.attr("insertAfter")(matmul);
            alpha.attr("insertBefore")(add);
            result = output_of(add);
            made.insert(made.end(), {alpha, add});
        }
        for (const py::object& n : {dim0, dim1, transpose}) n.attr("insertBefore")(matmul);
        for (const py::object& n : made) h.places.keep(n, linear);  // the layer's place in the user's module
        rewire(output_of(linear), result);
        h.log("Convert Linear Node:" + debug_name(output_of(linear)) + " to MatMul Node:" + debug_name(output_of(matmul)));
    }
    for (const py::object& linear : rewritten) linear.attr("destroy")();
}

}  // namespace

void linear_to_matmul(Holder& h) {
    linears_as_matmuls(h);
    h.save();
}

}  // namespace npu::torch_rewrite
