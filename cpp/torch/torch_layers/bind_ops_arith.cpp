// The two-operand arithmetic operators on the host (ArithBase: Add, Mul, Sub, Div) over the
// hook bodies of arithmetic.cpp and their typed fields; an operator whose operands are both
// known folds over their typed values as PyTorch computes it (typed_folds.cpp).
#include "arithmetic.hpp"
#include "bind_eltwise_ops.hpp"
#include "bind_ops.hpp"
#include "host/bulk_values_host.hpp"
#include "host/request_record_host.hpp"
#include "lowering/bind_weights.hpp"
#include "lowering/request_record.hpp"
#include "typed_folds.hpp"

namespace npu::torch_ops {
namespace {

using namespace eltwise_host;

constexpr char kArithBase[] = "ArithBase";
constexpr char kAdd[] = "Add";
constexpr char kMul[] = "Mul";
constexpr char kSub[] = "Sub";
constexpr char kDiv[] = "Div";

class ArithBase : public BaseOp<Operation, GEN_SHAPE|PREPARE_CONTENT|UPDATE_WEIGHTS|ACQUIRE_TMP_SIZE|WRITE_OP_CMD, kArithBase, LAYOUT_INDEPENDENT>,
                  public ArithFields {
public:
    using BaseOp::BaseOp;
    std::optional<OperandPositions> operand_positions() const override { return positions; }
    int64_t expansion_values_ = -1;  // the ones row's values, once the weights step laid it out

    // The broadcast of the two operands; the layout permutation of the one held "NS".
    bool gen_shape() override {
        Operation& in0 = input(0);
        Operation& in1 = input(1);
        const LayoutSource from = arith_gen_shape(*this, data_format, in0.data_format, in1.data_format);
        record_layout(from.input ? input(*from.input).layout_axes() : std::nullopt);
        return true;
    }
    // Input 0 combined with input 1, whichever is the small one, as PyTorch computes it
    // (typed_folds.hpp).
    void prepare_content() override {
        const std::optional<fold::Arith> kind = fold::arith_of(type_);
        if (!kind) fail("[BUG] Arithmetic OP type error: " + type_);
        fold::arith_prepare_content(*this, *kind);
    }
    void update_weights() override {
        std::optional<ExpansionWeights> w = arith_update_weights(*this, *this, lower::host_value_weights());
        if (!w) return;
        expansion_values_ = static_cast<int64_t>(w->values.size());
        const int64_t row_bytes = checked_mul(static_cast<int64_t>(w->words.size()), ir::F16_BYTES);
        value_state.ro_value().set(ir::Bulk(std::move(w->values)));
        value_state.ro_hard_value().set(ir::Bulk(std::move(w->words)));
        arith_claim_expanded(*this, *this, lower::host_value_weights(), row_bytes);
    }
    void acquire_tmp_size() override {
        arith_acquire_tmp_size(*this, *this, need_expand_cmd ? slot_count(std::as_const(value_state).ro_hard_value()) : 0);
    }
    void write_op_cmd() override {
        // the ones row's values, ahead of any copy of the small operand behind it
        const int64_t weight_len =
            need_expand_cmd && !lower::writes_nothing(*this)
                ? (expansion_values_ >= 0 ? expansion_values_ : slot_count(std::as_const(value_state).ro_value()))
                : 0;
        lower::write_recorded(*this, [&](lower::RequestRecord& r) {
            arith_write_op_cmd(*this, *this, weight_len, lower::host_value_weights(), r);
        });
    }

    // (matmul_batch, matmul_out) of the expansion of `small_op` for the form `form`.
    py::tuple matmul_batch_out(py::object form, py::object small_op) {
        const eltwise::Expansion e = arith_expansion(*this, str_of(form), operation_of(small_op));
        return py::make_tuple(e.batch, e.out);
    }

    // The operand positions as the host reads and gives them: {"large_op_index": l,
    // "small_op_index": s}, or {} for none.
    py::dict host_positions() const {
        py::dict d;
        if (!positions) return d;
        d["large_op_index"] = positions->large;
        d["small_op_index"] = positions->small;
        return d;
    }
    void set_host_positions(py::handle v) {
        if (PyMapping_Check(v.ptr()) && PyObject_Length(v.ptr()) == 0) {
            positions.reset();
            return;
        }
        positions = checked_positions(name_, to_int(item(v, "large_op_index"), "large_op_index"),
                                      to_int(item(v, "small_op_index"), "small_op_index"));
    }

};

// Add, Mul, Sub and Div: the form, the expansion flag and the operand positions, kept as
// given; Sub and Div mark the fix-up of a small first operand in the TensorVector and
// TensorScalar forms.
template <const char* Name>
class ArithOp : public Family<ArithBase, 0, Name> {
public:
    ArithOp(py::object name, py::object input_names, py::object attrs, py::object form, py::object need_expand,
            py::object positions, py::object tracker)
        : Family<ArithBase, 0, Name>(OpArgs{Name, std::move(name), std::move(input_names), std::move(attrs),
                                            std::move(tracker)}) {
        this->cmd_op = str_of(form);
        this->need_expand_cmd = py::bool_(need_expand);
        this->set_host_positions(positions);
        mark_fix_up(*this, *this);
    }
};

class Add : public ArithOp<kAdd> {
public:
    using ArithOp::ArithOp;
};

class Mul : public ArithOp<kMul> {
public:
    using ArithOp::ArithOp;
};

class Sub : public ArithOp<kSub> {
public:
    using ArithOp::ArithOp;
};

class Div : public ArithOp<kDiv> {
public:
    using ArithOp::ArithOp;
};

template <class Cls>
void bind_arith_class(py::module_& m, const char* name) {
    auto cls = op_class<Cls, ArithBase>(m, name);
    def_arith_constructor(cls);
}

}  // namespace

void bind_arithmetic(py::module_& m) {
    auto cls_ArithBase = op_class<ArithBase, Operation>(m, "ArithBase");
    def_base_constructor(cls_ArithBase);
    cls_ArithBase.def("_get_matmul_batch_out", &ArithBase::matmul_batch_out, py::arg("cmd_op"), py::arg("small_op"));
    def_members(cls_ArithBase, {{"gen_shape"}, {"prepare_content"}, {"update_weights", {}, "When the weights are laid out, every input already has its final shape and data format."}, {"acquire_tmp_size"}, {"write_op_cmd"}});
    def_request_record<host_array_view>(cls_ArithBase);
    def_flag(cls_ArithBase, "_need_negation", &ArithBase::negation);
    cls_ArithBase.def_readwrite("_need_reciprocal", &ArithBase::reciprocal);
    cls_ArithBase.def_readwrite("cmd_op", &ArithBase::cmd_op);
    def_flag(cls_ArithBase, "_need_expand_cmd", &ArithBase::need_expand_cmd);
    cls_ArithBase.def_property("large_small_input_index", &ArithBase::host_positions, &ArithBase::set_host_positions);
    def_compression(cls_ArithBase, "_compress_info");
    bind_arith_class<Add>(m, "Add");
    bind_arith_class<Mul>(m, "Mul");
    bind_arith_class<Sub>(m, "Sub");
    bind_arith_class<Div>(m, "Div");
}

}  // namespace npu::torch_ops
