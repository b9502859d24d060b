// FoldFusedBatchNorm: a TempBatchNorm (data, weight, bias, running mean, running variance,
// eps) becomes a FusedBatchNorm reading the data and two constants, the folded scale
// weight / sqrt(var + eps) and offset bias - weight * mean / sqrt(var + eps). A parameter
// constant that another operator reads too stays as it is for that reader: the folded
// values then go into a new constant, and a mean or variance leaves the list only once
// nothing reads it.
#include "bind_torch_folds.hpp"

namespace npu::torch_folds {
namespace {

std::vector<double> constant_values(py::handle op) {
    return to_double_vector(import("numpy").attr("asarray")(item(attrs_of(op), "value")).attr("reshape")(-1),
                            "batch-norm parameter");
}

// The folded values in the element type and shape of the constant they stand for.
py::object folded_array(py::handle constant, const std::vector<double>& values) {
    py::module_ np = import("numpy");
    py::object like = np.attr("asarray")(item(attrs_of(constant), "value"));
    py::object dtype = np.attr("issubdtype")(like.attr("dtype"), np.attr("floating")).cast<bool>()
                           ? like.attr("dtype") : np.attr("dtype")("float32");
    return np.attr("asarray")(py::cast(values), py::arg("dtype") = dtype).attr("reshape")(like.attr("shape"));
}

void fold_batch_norm(py::list graph_ops, py::object match_op, py::object) {
    py::object bn = match_op;
    std::vector<py::object> in;
    for (size_t i = 0; i < 5; ++i) in.push_back(host_at(bn, i));
    const folds::FoldedNorm folded =
        folds::folded_norm(constant_values(in[1]), constant_values(in[2]), constant_values(in[3]),
                           constant_values(in[4]), to_double(item(attrs_of(bn), "eps"), "eps"), name_of(bn));
    // A parameter is this batch norm's own when nothing else reads it, in no other role.
    auto own = [&](size_t role) {
        const std::vector<Operator*> readers = operator_of(in[role]).output_operators();
        if (readers.size() != 1 || readers[0] != &operator_of(bn)) return false;
        for (size_t i = 0; i < 5; ++i)
            if (i != role && in[i].is(in[role])) return false;
        return true;
    };
    const bool own_scale = own(1), own_offset = own(2);
    auto constant = [&](size_t role, const std::vector<double>& values, const char* suffix) {
        py::dict attrs;
        attrs["value"] = folded_array(in[role], values);
        const std::string name = own(role) ? name_of(in[role]) : name_of(bn) + suffix;
        return create_op("Const", name, own(role) ? input_names_of(in[role]) : py::list(), attrs);
    };
    py::object scale = constant(1, folded.scale, "_fused_weight");
    py::object offset = constant(2, folded.offset, "_fused_bias");
    py::list names;
    for (py::handle op : {in[0], scale, offset}) names.append(py::str(name_of(op)));
    py::object fused = create_op("FusedBatchNorm", name_of(bn), names, attrs_of(bn));

    replace_reader(in[0], bn, fused);
    operator_of(scale).set_output_operators({&operator_of(fused)});
    operator_of(offset).set_output_operators({&operator_of(fused)});
    set_inputs(fused, {in[0], scale, offset});
    take_over_consumers(operator_of(bn), fused);

    replace_in_list(graph_ops, bn, fused);
    for (auto [role, made, kept] : {std::make_tuple(1, scale, own_scale), std::make_tuple(2, offset, own_offset)}) {
        if (kept) {
            replace_in_list(graph_ops, in[role], made);
        } else {
            graph_ops.insert(folds::position_of(graph_ops, fused), made);
            ir::remove_first_link(operator_of(in[role]), ir::LinkSide::Outputs, &operator_of(bn));
        }
    }
    folds::release_input(graph_ops, in[3], bn);
    folds::release_input(graph_ops, in[4], bn);
}

}  // namespace

void bind_batch_norm_fold(py::module_& m, py::handle base) {
    py::object any = folds::any_op();
    folds::make_record_fold_class(
        m, base, "FoldFusedBatchNorm", folds::node("TempBatchNorm", {any, any, any, any, any}),
        "\n    TempBatchNorm: inputs [N,C,H,W] or [N,C,L] (variable), weight, bias, running_mean and running_var "
        "[C] (constants), attribute eps;\n    output = weight * (input - running_mean) / sqrt(running_var + eps) + bias\n"
        "                 = weight' * input + bias', where\n    weight' = weight / sqrt(running_var + eps) and\n"
        "    bias' = bias - (weight * running_mean) / sqrt(running_var + eps).\n"
        "    FusedBatchNorm: input [N,H,W,C] or [N,L,C] (channel last), constants weight' and bias' [C];\n"
        "    output = weight' * input + bias'.\n    ",
        fold_batch_norm);
}

}  // namespace npu::torch_folds
