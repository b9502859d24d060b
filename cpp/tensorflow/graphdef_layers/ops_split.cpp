// Split and its per-port view SubSplit, which the graph builder places behind
// every output port of a Split.
#include "attr_parsers.hpp"
#include "family_support.hpp"

namespace npu::ops {
namespace {

class OpsSplit : public Operator {
public:
    OpsSplit(const OpArgs& args) : Operator(args) {
        NPU_NPU_OP(2, "Split");
        is_resident_ = false;
        parse_attrs();
    }
    std::optional<int64_t> num_split;
    void parse_attrs() {
        reading_reported([&] { num_split = attr_int(*this, "num_split"); });
    }
    NPU_PENDING_HOOK(bool, OpsSplit, gen_shape)
    NPU_PENDING_HOOK(void, OpsSplit, prepare_content)
    NPU_PENDING_HOOK(void, OpsSplit, write_op_cmd)
    int64_t get_weights_num() override { return 0; }
    int64_t get_flops() override { return 0; }
};

class OpsSubSplit : public Operator {
public:
    OpsSubSplit(const OpArgs& args) : Operator(args) {
        input_num_ = 1;
        device_ = "ignore";
        type_ = "SubSplit";
        aux = port_of_name(name_);
    }
    int64_t aux = 0;  // the output port of the Split this view stands for
    NPU_PENDING_HOOK(bool, OpsSubSplit, gen_shape)
    NPU_PENDING_HOOK(void, OpsSubSplit, prepare_content)
    void write_op_cmd() override {}
    int64_t get_weights_num() override { return 0; }
    int64_t get_flops() override { return 0; }
};

const char* const SPLIT_DOC =
    " Splits a tensor into `num_split` tensors along one dimension.\n"
    "    A tensor of shape [5, 30] split into 3 along dimension 1 gives three\n"
    "    tensors of shape [5, 10].\n"
    "    input_ops[0]: 指定哪个dim被分隔\n"
    "    input_ops[1]: 待分隔的数据\n    ";

}  // namespace

void bind_split(py::module_& m) {
    auto split = op_class<OpsSplit, Operator>(m, "OpsSplit", SPLIT_DOC);
    split.def("_parse_attrs", &OpsSplit::parse_attrs);
    def_constructor(split);
    def_hooks(split, {"gen_shape", "prepare_content", "write_op_cmd", "get_weights_num", "get_flops"});
    def_optional(split, "_num_split", &OpsSplit::num_split);

    auto sub = op_class<OpsSubSplit, Operator>(m, "OpsSubSplit");
    def_constructor(sub);
    def_hooks(sub, {"gen_shape", "prepare_content", "write_op_cmd", "get_weights_num", "get_flops"});
    sub.def_readwrite("aux", &OpsSubSplit::aux);
}

}  // namespace npu::ops
