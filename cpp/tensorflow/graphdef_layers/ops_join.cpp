// Joining tensors: Concat, ConcatV2 and Pack.
#include "attr_parsers.hpp"
#include "family_support.hpp"

namespace npu::ops {
namespace {

class OpsConcatBase : public Operator {
public:
    OpsConcatBase(const OpArgs& args) : Operator(args) {
        device_ = "npu";
        cmd_op = "Copy";
        is_resident_ = false;
    }
    bool gen_shape_of(py::object, py::object) { pending("OpsConcatBase.gen_shape"); }
    // The Copy requests that place every data input into the output.
    void write_copies(py::object, py::object) { pending("OpsConcatBase.write_op_cmd"); }
    int64_t get_weights_num() override { return 0; }
    int64_t get_flops() override { return 0; }
};

// Concat takes the axis first, ConcatV2 last; the other inputs are the data.
template <bool AxisFirst>
class Concat : public OpsConcatBase {
public:
    Concat(const OpArgs& args, const char* type) : OpsConcatBase(args) {
        input_num_ = 2;
        type_ = type;
    }
    void write_op_cmd() override {
        py::list inputs = input_list();
        py::list data;
        const size_t count = inputs.size();
        for (size_t i = AxisFirst ? 1 : 0; i < (AxisFirst ? count : (count ? count - 1 : 0)); ++i) data.append(inputs[i]);
        write_copies(data, shape_to_host(shape_));
    }
};

struct OpsConcat : Concat<true> {
    OpsConcat(const OpArgs& args) : Concat(args, "Concat") {}
    NPU_PENDING_HOOK(bool, OpsConcat, gen_shape)
    NPU_PENDING_HOOK(void, OpsConcat, prepare_content)
};
struct OpsConcatV2 : Concat<false> {
    OpsConcatV2(const OpArgs& args) : Concat(args, "ConcatV2") {}
    NPU_PENDING_HOOK(bool, OpsConcatV2, gen_shape)
    NPU_PENDING_HOOK(void, OpsConcatV2, prepare_content)
};

class OpsPack : public OpsConcatBase {
public:
    OpsPack(const OpArgs& args) : OpsConcatBase(args) {
        input_num_ = 1;
        type_ = "Pack";
        parse_attrs();
    }
    int64_t axis = 0;
    void parse_attrs() { axis = attr_int(*this, "axis"); }
    NPU_PENDING_HOOK(bool, OpsPack, gen_shape)
    NPU_PENDING_HOOK(void, OpsPack, prepare_content)
    NPU_PENDING_HOOK(void, OpsPack, write_op_cmd)
};

const char* const CONCAT_DOC =
    "Concatenates tensors along one dimension.\n\n"
    "    With t1 = [[1, 2, 3], [4, 5, 6]] and t2 = [[7, 8, 9], [10, 11, 12]]:\n"
    "    concat(0, [t1, t2]) gives [[1, 2, 3], [4, 5, 6], [7, 8, 9], [10, 11, 12]]\n"
    "    concat(1, [t1, t2]) gives [[1, 2, 3, 7, 8, 9], [4, 5, 6, 10, 11, 12]]\n    ";
const char* const CONCAT_V2_DOC =
    "Concatenates tensors along one dimension.\n\n"
    "    With t1 = [[1, 2, 3], [4, 5, 6]] and t2 = [[7, 8, 9], [10, 11, 12]]:\n"
    "    concat([t1, t2], 0) gives [[1, 2, 3], [4, 5, 6], [7, 8, 9], [10, 11, 12]]\n"
    "    concat([t1, t2], 1) gives [[1, 2, 3, 7, 8, 9], [4, 5, 6, 10, 11, 12]]\n    ";

template <class T>
void bind_concat_op(py::module_& m, const char* name, const char* doc) {
    auto cls = op_class<T, OpsConcatBase>(m, name, doc);
    def_constructor(cls);
    def_hooks(cls, {"gen_shape", "prepare_content", "write_op_cmd", "get_weights_num", "get_flops"});
}

}  // namespace

void bind_join(py::module_& m) {
    auto base = op_class<OpsConcatBase, Operator>(m, "OpsConcatBase", "Concatenates tensors along one dimension.");
    def_constructor(base);
    base.def("gen_shape", &OpsConcatBase::gen_shape_of, py::arg("axis"), py::arg("data_ops"));
    base.def("write_op_cmd", &OpsConcatBase::write_copies, py::arg("input_ops"), py::arg("out_shape"));
    def_hooks(base, {"get_weights_num", "get_flops"});

    bind_concat_op<OpsConcat>(m, "OpsConcat", CONCAT_DOC);
    bind_concat_op<OpsConcatV2>(m, "OpsConcatV2", CONCAT_V2_DOC);

    auto pack = op_class<OpsPack, OpsConcatBase>(m, "OpsPack", "Packs a list of rank-`R` tensors into one rank-`(R+1)` tensor.");
    pack.def("_parse_attrs", &OpsPack::parse_attrs);
    def_constructor(pack);
    def_hooks(pack, {"gen_shape", "prepare_content", "write_op_cmd", "get_weights_num", "get_flops"});
    pack.def_readwrite("_axis", &OpsPack::axis);
}

}  // namespace npu::ops
