// Split on the host: OpsSplit and its port view OpsSubSplit over the hook bodies of
// split.cpp, their node's attribute and the host names of their fields.
#include "attr_parsers.hpp"
#include "bind_lowered_records.hpp"
#include "split.hpp"

namespace npu::ops {
namespace {

class OpsSplit : public Operator, public SplitFields {
public:
    OpsSplit(const OpArgs& args) : Operator(args) {
        NPU_NPU_OP(2, "Split");
        is_resident_ = false;
        // Reading the attribute here means num_split is set before gen_shape or prepare_content
        // runs.
        parse_attrs();
    }
    void parse_attrs() {
        reading_reported([&] { num_split = attr_int(*this, "num_split"); });
    }
    bool gen_shape() override { return split_gen_shape(*this, *this); }
    void prepare_content() override { split_prepare_content(*this, *this); }
    void write_op_cmd() override { split_write_op_cmd(*this, *this); }
    int64_t get_weights_num() override { return 0; }
    int64_t get_flops() override { return 0; }
};

// Stands for one output port of a split. It writes no command and has no weights or operations, so
// its work lies in gen_shape and prepare_content.
class OpsSubSplit : public Operator, public SubSplitPort {
public:
    OpsSubSplit(const OpArgs& args) : Operator(args) {
        input_num_ = 1;
        device_ = "ignore";
        type_ = "SubSplit";
        // The port is taken from the operator's name, which the Operator constructor has already
        // set. It is worked out once: renaming the operator later leaves aux as it was.
        aux = view_port(name_);
    }
    bool gen_shape() override { return sub_split_gen_shape(*this, *this); }
    void prepare_content() override { sub_split_prepare_content(*this, *this); }
    void write_op_cmd() override {}
    int64_t get_weights_num() override { return 0; }
    int64_t get_flops() override { return 0; }
};

// The Chinese lines say that input_ops[0] tells which dimension is split and input_ops[1] is the
// data to split. The dimension comes first, as in TensorFlow's own Split, so the two must not be
// swapped.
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
    // Unlike `_num_split`, this has no attribute behind it: parse_attrs leaves dim alone.
    def_optional(split, "_dim", &OpsSplit::dim);

    auto sub = op_class<OpsSubSplit, Operator>(m, "OpsSubSplit");
    def_constructor(sub);
    def_hooks(sub, {"gen_shape", "prepare_content", "write_op_cmd", "get_weights_num", "get_flops"});
    // aux is writable, so Python can replace the port that the constructor derived from the name.
    sub.def_readwrite("aux", &OpsSubSplit::aux);
}

}  // namespace npu::ops
