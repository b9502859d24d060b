// Slicing: the node as converted (TempSlice), the folded chain (FusedSlice) and Select. The
// hook bodies are plain C++ (slice_hooks.hpp); this file reads and writes the attributes.
#include "lowering/bind_weights.hpp"
#include "lowering/stream_keys.hpp"
#include "bind_axes.hpp"
#include "bind_op_class.hpp"
#include "bind_ops.hpp"
#include "slice_hooks.hpp"

namespace npu::torch_ops {
namespace {

constexpr char kTempSlice[] = "TempSlice";
constexpr char kFusedSlice[] = "FusedSlice";
constexpr char kSelect[] = "Select";

class TempSlice : public CommonOp<Operation, 0, kTempSlice, NO_LAYOUT> {
public:
    using CommonOp::CommonOp;
};

// The bounds live in attrs "start" and "end" (rewritten by the shape step), the cut
// dimensions in `_axis`.
class FusedSlice : public CommonOp<Operation, 0, kFusedSlice, LAYOUT_INDEPENDENT> {
public:
    using CommonOp::CommonOp;

    bool gen_shape() override {
        slicing::SliceBounds b = bounds();
        // the cut dimensions are this step's: a step run again finds them anew, never
        // adding them to those it found before
        b.axis.clear();
        Operation& data = input(0);
        std::optional<Shape> permute_dims;
        if (data.data_format == "NS") permute_dims = to_int_vector(input_layout_permute_dims(*this), "permute_dims");
        slicing::fused_slice_gen_shape(*this, b, permute_dims);
        attrs_["start"] = to_list(b.start);
        attrs_["end"] = to_list(b.end);
        axis = b.axis;
        follow_input_layout(*this, 0);
        return true;
    }
    void set_ref_info() override { slicing::fused_slice_set_ref_info(*this, bounds()); }
    void acquire_tmp_size() override { slicing::fused_slice_acquire_tmp_size(*this, bounds()); }
    // A slice of a constant copied at run time reads the constant's values by its key.
    void update_weights() override { lower::claim_read_inputs(*this, lower::host_value_weights()); }
    void write_op_cmd() override { slicing::fused_slice_write_op_cmd(*this, bounds()); }

    slicing::SliceBounds bounds() const {
        return {to_int_vector(item(attrs_, "start"), "start"), to_int_vector(item(attrs_, "end"), "end"), axis};
    }
    Shape axis;  // the cut dimensions, in increasing order
};

// attrs "dim" and "index" (rewritten by the shape step), "keep_dim_output_shape" and the
// output's "transpose_dim".
class Select : public CommonOp<Operation, 0, kSelect, LAYOUT_INDEPENDENT> {
public:
    using CommonOp::CommonOp;

    bool gen_shape() override {
        Operation& data = input(0);
        const size_t rank = data.held_dims().size();
        slicing::SelectFields f = fields();
        slicing::select_gen_shape(*this, f, data.data_format == "NS" ? data.layout_axes() : std::nullopt);
        attrs_["dim"] = py::int_(f.dim);
        attrs_["index"] = py::int_(f.index);
        attrs_["keep_dim_output_shape"] = to_list(f.keep_dim_shape);
        record_layout(data_format == "SAME" ? std::nullopt : slicing::select_transpose_dim(rank, f.dim));
        return true;
    }
    void prepare_content() override { slicing::select_prepare_content(*this, fields()); }
    void set_ref_info() override { slicing::select_set_ref_info(*this, fields()); }
    void update_weights() override { lower::claim_read_inputs(*this, lower::host_value_weights()); }
    void write_op_cmd() override { slicing::select_write_op_cmd(*this, fields()); }

    slicing::SelectFields fields() const {
        slicing::SelectFields f;
        f.dim = to_int(item(attrs_, "dim"), "dim");
        f.index = to_int(item(attrs_, "index"), "index");
        return f;
    }
};

}  // namespace

void bind_slices(py::module_& m) {
    auto cls_TempSlice = op_class<TempSlice, Operation>(m, "TempSlice", "       NPU TempSlice 用于转换为FusedSlice时使用     ");
    def_common_constructor(cls_TempSlice);
    auto cls_FusedSlice = op_class<FusedSlice, Operation>(m, "FusedSlice");
    def_common_constructor(cls_FusedSlice);
    cls_FusedSlice.def("get_slice_length", [](FusedSlice&, int64_t dim_length, py::handle begin, py::handle end, int64_t x) {
        return slicing::get_slice_length(dim_length, to_int_vector(begin, "begin"), to_int_vector(end, "end"), x);
    }, py::arg("dim_length"), py::arg("begin"), py::arg("end"), py::arg("x"));
    cls_FusedSlice.def("transform_to_positive_index", [](FusedSlice&, py::handle value, py::handle shape) {
        return to_list(slicing::transform_to_positive_index(to_int_vector(value, "value"), to_int_vector(shape, "shape")));
    }, py::arg("value"), py::arg("shape"));
    cls_FusedSlice.def("get_layout_permute_dims", [](Operation& op) { return input_layout_permute_dims(op); });
    def_members(cls_FusedSlice, {{"gen_shape"}, {"acquire_tmp_size"}, {"write_op_cmd"}, {"set_ref_info"}});
    cls_FusedSlice.def_property_readonly("_axis", [](const FusedSlice& op) { return to_list(op.axis); });
    auto cls_Select = op_class<Select, Operation>(m, "Select");
    def_common_constructor(cls_Select);
    def_members(cls_Select, {{"gen_shape"}, {"prepare_content"}, {"write_op_cmd"}, {"set_ref_info"}});
}

}  // namespace npu::torch_ops
