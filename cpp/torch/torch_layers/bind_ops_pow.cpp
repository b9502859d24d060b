// Pow, a tensor raised element by element to an exponent known while compiling: it keeps
// its input's shape, folds with torch.pow when the input is known, and otherwise runs one
// TensorScalar Pow command whose scalar is the exponent's fp16 code.
#include "bind_eltwise_ops.hpp"
#include "bind_ops.hpp"
#include "common/fp16.hpp"
#include "eltwise_commands.hpp"
#include "lowering/bind_records.hpp"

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
        const int64_t scalar = fp16::from_float(static_cast<float>(to_double(item(attrs_, "exponent"), "Pow exponent")));
        lower::CommandRun run(cmd_addr);
        const lower::ScalarForm f =
            eltwise::power(run, scalar, lower::input_address(input(0)), lower::output_address(*this), own_shape(*this));
        py::dict attrs = lower::records::record_dict(cmd_attrs);
        lower::records::record(attrs, f);
        lower::store_run(*this, run);
    }

    py::object cmd_attrs = py::dict();

protected:
    void for_each_family_field(const std::function<void(py::object&)>& f) override { f(cmd_attrs); }
};

}  // namespace

void bind_pow(py::module_& m) {
    auto cls_Pow = op_class<Pow, Operation>(m, "Pow");
    def_common_constructor(cls_Pow);
    def_members(cls_Pow, {{"gen_shape"}, {"prepare_content"}, {"write_op_cmd"}});
    cls_Pow.def_readwrite("_cmd_attrs", &Pow::cmd_attrs);
}

}  // namespace npu::torch_ops
