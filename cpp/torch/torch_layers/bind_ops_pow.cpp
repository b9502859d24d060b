// Pow on the host, a tensor raised element by element to an exponent known while compiling,
// over the hook body of eltwise_hooks.cpp: it keeps its input's shape, folds with torch.pow
// when the input is known, and otherwise runs one TensorScalar Pow command whose scalar is
// the exponent's fp16 code.
#include "bind_eltwise_ops.hpp"
#include "bind_ops.hpp"
#include "host/request_record_host.hpp"
#include "lowering/request_record.hpp"

namespace npu::torch_ops {
namespace {

using namespace eltwise_host;

constexpr char kPow[] = "Pow";

class Pow : public CommonOp<Operation, GEN_SHAPE|PREPARE_CONTENT|WRITE_OP_CMD, kPow, LAYOUT_INDEPENDENT> {
public:
    using CommonOp::CommonOp;
    bool gen_shape() override {
        item(attrs_, "exponent");
        keep_input_shape(*this);
        return true;
    }
    void prepare_content() override {
        py::object exponent = item(attrs_, "exponent");
        fold_when_known(*this, [exponent](const std::vector<py::object>& t) { return torch_function("pow")(t[0], exponent); });
    }
    void write_op_cmd() override {
        if (lower::writes_nothing(*this)) return;
        const double exponent = to_double(item(attrs_, "exponent"), "Pow exponent");
        lower::write_recorded(*this, [&](lower::RequestRecord& r) { pow_write_op_cmd(*this, exponent, r); });
    }

};

}  // namespace

void bind_pow(py::module_& m) {
    auto cls_Pow = op_class<Pow, Operation>(m, "Pow");
    def_common_constructor(cls_Pow);
    def_members(cls_Pow, {{"gen_shape"}, {"prepare_content"}, {"write_op_cmd"}});
    def_request_record<host_array_view>(cls_Pow);
}

}  // namespace npu::torch_ops
