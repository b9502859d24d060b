// What the PyTorch fusion patterns share: the operators' host fields they read (name,
// attribute map, input names), the factory that builds the operators they put in, and
// the relinking of a replaced operator's consumers. Links are the IR's.
#pragma once

#include <string>
#include <vector>

#include "fusion/graphdef_folds/bind_fold_support.hpp"
#include "fusion/torch_folds/fold_ranges.hpp"

namespace npu::torch_folds {

using folds::Operator;
using folds::operator_of;

inline py::module_ layers() { return import("npu_compiler.v150.torch_layers"); }

inline py::object attrs_of(py::handle op) { return host_operator(op).attrs_field(); }
inline py::list input_names_of(py::handle op) { return py::list(host_operator(op).input_names_field()); }
inline const std::string& name_of(py::handle op) { return operator_of(op).name_; }
inline py::object host_at(py::handle op, size_t i) { return folds::input_at(op, i); }

// A new operator of `type` through the PyTorch factory (it takes the factory's tracker).
inline py::object create_op(const char* type, const std::string& name, py::list input_names, py::object attrs) {
    return layers().attr("NpuOpsFactory").attr("create_op_directly")(type, name, input_names, attrs);
}

// `fused` reads `inputs` (links and names) and feeds what `replaced` fed: each consumer, in
// the order `replaced` lists them, reads `fused` at the first position that read `replaced`.
inline void take_over_consumers(Operator& replaced, py::handle fused) {
    Operator& made = operator_of(fused);
    made.set_output_operators(replaced.output_operators());
    for (Operator* consumer : replaced.output_operators()) {
        const std::vector<Operator*> ins = consumer->input_operators();
        size_t index = 0;
        while (index < ins.size() && ins[index] != &replaced) ++index;
        if (index == ins.size())
            fail_value("[BUG] " + consumer->name_ + " does not read " + replaced.name_ + ", which lists it as a reader");
        ir::replace_first_link(*consumer, ir::LinkSide::Inputs, &replaced, &made);
        py::list names(host_operator(*consumer).input_names_field());
        if (index < names.size()) names[index] = py::str(made.name_);
    }
}
inline void set_inputs(py::handle op, const std::vector<py::object>& inputs) {
    std::vector<Operator*> links;
    py::list names;
    for (const py::object& in : inputs) {
        links.push_back(&operator_of(in));
        names.append(py::str(name_of(in)));
    }
    operator_of(op).set_input_operators(links);
    host_operator(op).set_input_names_field(names);
}
// In the producer's readers, the first `from` becomes `to`.
inline void replace_reader(py::handle producer, py::handle from, py::handle to) {
    if (!ir::replace_first_link(operator_of(producer), ir::LinkSide::Outputs, &operator_of(from), &operator_of(to)))
        fail_value("[BUG] " + name_of(from) + " is not among the readers of " + name_of(producer));
}
// The entry of `op` in the list becomes `by`.
inline void replace_in_list(py::list graph_ops, py::handle op, py::handle by) {
    graph_ops[folds::position_of(graph_ops, op)] = by;
}
// The shape a value record holds for `name`.
inline std::vector<int64_t> record_shape(py::handle outputs, const std::string& name) {
    return to_int_vector(item(item(outputs, name.c_str()), "shape"), "shape");
}

void bind_batch_norm_fold(py::module_& m, py::handle base);
void bind_slice_fold(py::module_& m, py::handle base);
void bind_matmul_bias_fold(py::module_& m, py::handle base);

}  // namespace npu::torch_folds
