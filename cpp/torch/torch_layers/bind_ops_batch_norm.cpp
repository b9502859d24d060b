// Batch normalisation: the node as converted (TempBatchNorm), which the batch-norm fold
// replaces by FusedBatchNorm (data, per-channel scale and offset). Layout, shape,
// compile-time value and command are plain C++ (batch_norm_hooks.hpp), the command the
// lowering's batch norm.
#include <algorithm>
#include <numeric>

#include "batch_norm_hooks.hpp"
#include "bind_op_class.hpp"
#include "bind_ops.hpp"
#include "host/request_record_host.hpp"
#include "lowering/bind_weights.hpp"

namespace npu::torch_ops {
namespace {

constexpr char kTempBatchNorm[] = "TempBatchNorm";
constexpr char kFusedBatchNorm[] = "FusedBatchNorm";

class TempBatchNorm : public CommonOp<Operation, 0, kTempBatchNorm, NO_LAYOUT> {
public:
    using CommonOp::CommonOp;
};

constexpr char kLayoutIndependent[] = "LayoutIndependent";

// Whether the batch norm's data, by its torch shape ("op_torch_shape"), has two axes.
bool holds_matrix(py::handle attrs) {
    if (!py::isinstance<py::dict>(attrs) || !attrs.contains("op_torch_shape")) return false;
    py::object shape = attrs["op_torch_shape"];
    return !shape.is_none() && py::len(shape) == 2;
}

class FusedBatchNorm
    : public CommonOp<Operation, GEN_SHAPE|PREPARE_CONTENT|UPDATE_WEIGHTS|WRITE_OP_CMD, kFusedBatchNorm, LAYOUT_RELATE> {
public:
    // Data of two axes [N, C] hold their channels last in the model's own order, which is
    // the layout the BN command reads: no layout permute stands before it (one would need
    // three or four axes), and the result keeps its input's layout.
    FusedBatchNorm(py::object name, py::object input_names, py::object attrs, py::object reference_tracker)
        : CommonOp(std::move(name), std::move(input_names), std::move(attrs), std::move(reference_tracker)) {
        if (holds_matrix(attrs_)) layout_type = kLayoutIndependent;
    }

    bool gen_shape() override {
        batch_norm::gen_shape(*this);
        return true;
    }
    void prepare_content() override { batch_norm::prepare_content(*this); }
    void update_weights() override { batch_norm::update_weights(*this, lower::host_value_weights()); }
    void write_op_cmd() override { batch_norm::write_op_cmd(*this, request_record); }

    // The first permutation, in lexicographic order, under which `output_tensor` equals
    // `input_tensor` element by element; a candidate torch cannot apply or compare is skipped.
    py::list get_reverse_transpose_dim(py::object input_tensor, py::object output_tensor) {
        const size_t n = py::len(output_tensor.attr("size")());
        std::vector<int64_t> p(n);
        std::iota(p.begin(), p.end(), 0);
        py::object all = import("torch").attr("all");
        do {
            try {
                py::object permuted = output_tensor.attr("permute")(to_list(p));
                if (py::bool_(all(permuted.attr("eq")(input_tensor)))) return to_list(p);
            } catch (const py::error_already_set&) {
            }
        } while (std::next_permutation(p.begin(), p.end()));
        fail("[ERROR] BatchNorm operator " + name_ + ": attribute inference has failed");
    }
};

}  // namespace

void bind_batch_norm(py::module_& m) {
    auto cls_TempBatchNorm = op_class<TempBatchNorm, Operation>(m, "TempBatchNorm", "       NPU TempBatchNorm 用于BN融合至卷积以及转换为FusedBatchNorm时使用     ");
    def_common_constructor(cls_TempBatchNorm);
    auto cls_FusedBatchNorm = op_class<FusedBatchNorm, Operation>(m, "FusedBatchNorm");
    def_common_constructor(cls_FusedBatchNorm);
    cls_FusedBatchNorm.def("get_reverse_transpose_dim", &FusedBatchNorm::get_reverse_transpose_dim,
                           py::arg("input_tensor"), py::arg("output_tensor"));
    def_members(cls_FusedBatchNorm, {{"gen_shape"}, {"prepare_content"}, {"update_weights"}, {"write_op_cmd"}});
    def_request_record<host_array_view>(cls_FusedBatchNorm);
}

}  // namespace npu::torch_ops
