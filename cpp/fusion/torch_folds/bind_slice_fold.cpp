// FoldSlice: a chain of TempSlice operators, each the one reader of the one before and at
// most one per dimension of the input, becomes one FusedSlice named like the chain's last
// slice, with a start and an end for every dimension (fold_ranges.hpp).
#include <limits>

#include "bind_torch_folds.hpp"

namespace npu::torch_folds {
namespace {

// A bound of None means the slice is open on that side and reads as `none`; the key itself is
// still looked up.
int64_t bound(py::handle attrs, const char* key, int64_t none) {
    py::object v = item(attrs, key);
    return v.is_none() ? none : to_int(v, key);
}

void fold_slices(py::list graph_ops, py::object match_op, py::object outputs) {
    if (find_identical(graph_ops, match_op) < 0) return;  // folded with an earlier chain
    py::object source = host_at(match_op, 0);
    py::object tensor_name = input_names_of(match_op)[0];
    // The shape is looked up by the tensor name the slice reads, which need not be the name of the
    // source operator.
    const std::vector<int64_t> shape = record_shape(outputs, str_of(tensor_name));
    std::vector<py::object> chain{match_op};
    for (;;) {
        const std::vector<Operator*> readers = operator_of(chain.back()).output_operators();
        // A slice with a second reader ends the chain, because its own result is still needed. On
        // a tensor of rank 4 a fifth slice stays out and later reads the fused one.
        if (readers.size() != 1 || readers[0]->type_ != "TempSlice" || chain.size() == shape.size()) break;
        chain.push_back(host_of(*readers[0]));
    }
    std::vector<folds::SliceCut> cuts;
    for (const py::object& s : chain) {
        py::object a = attrs_of(s);
        cuts.push_back({to_int(item(a, "dim"), "dim"), bound(a, "start", 0),
                        bound(a, "end", std::numeric_limits<int64_t>::max())});
    }
    // On [1, 3, 224, 224] the cuts (2, 0, 112) and (3, 112, none) give start [0, 0, 0, 112] and
    // end [1, 3, 112, int64 max]: the first cut of a dimension is kept unclamped.
    const folds::SliceBox box = folds::slice_box(shape, cuts);
    const py::object& last = chain.back();
    py::dict attrs;
    attrs["start"] = to_list(box.start);
    attrs["end"] = to_list(box.end);
    // The fused operator yields what the last slice yielded, so the shape comes from that one.
    attrs["op_torch_shape"] = item(attrs_of(last), "op_torch_shape");
    py::list names;
    names.append(tensor_name);
    py::object fused = create_op("FusedSlice", name_of(last), names, attrs);

    replace_reader(source, match_op, fused);
    operator_of(fused).set_input_operators({&operator_of(source)});
    py::list own_names;
    own_names.append(tensor_name);
    // The tensor name is carried over as it was; set_inputs would write the source operator's name
    // in its place.
    host_operator(fused).set_input_names_field(own_names);
    take_over_consumers(operator_of(last), fused);
    replace_in_list(graph_ops, last, fused);
    // The last slice has already given its entry to the fused one, so the loop stops short of it.
    // The slices removed here fail the list test at the top if they are matched later.
    for (size_t i = 0; i + 1 < chain.size(); ++i) folds::remove_op(graph_ops, chain[i]);
}

}  // namespace

void bind_slice_fold(py::module_& m, py::handle base) {
    // The pattern is one slice on any input; fold_slices itself follows the chain from there.
    folds::make_record_fold_class(
        m, base, "FoldSlice", folds::node("TempSlice", {folds::any_op()}),
        "\n    Folds index-range slicing, which keeps the tensor's rank: indexing a [1,3,224,224] tensor with\n"
        "    [:, :, 0:112, 112:] gives [1,3,112,112] through four slice operators, one per dimension, from the\n"
        "    lowest dimension up. Not folded: index_select, which slices one dimension only, and integer\n"
        "    indexing, which lowers the rank ([:, 0, 0:112, 112:] gives [1,112,112] through slice, select,\n"
        "    slice and slice with dim 0, 1, 1 and 2); select operators are left out to avoid a wrong fusion.\n    ",
        fold_slices);
}

}  // namespace npu::torch_folds
