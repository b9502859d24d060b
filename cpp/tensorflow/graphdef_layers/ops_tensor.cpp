// Tensor-shape operators that emit no command (Shape, Reshape, Squeeze, ExpandDims)
// and Transpose.
#include "attr_parsers.hpp"
#include "family_support.hpp"

namespace npu::ops {
namespace {

template <const char* Type>
class ShapeOp : public Operator {
public:
    ShapeOp(const OpArgs& args, int64_t inputs) : Operator(args) {
        input_num_ = inputs;
        device_ = "ignore";
        type_ = Type;
    }
    bool gen_shape() override { pending(std::string("Ops") + Type + ".gen_shape"); }
    void prepare_content() override { pending(std::string("Ops") + Type + ".prepare_content"); }
    void write_op_cmd() override {}
    int64_t get_weights_num() override { return 0; }
    int64_t get_flops() override { return 0; }
};

constexpr char SHAPE[] = "Shape", RESHAPE[] = "Reshape", SQUEEZE[] = "Squeeze", EXPAND_DIMS[] = "ExpandDims";

struct OpsShape : ShapeOp<SHAPE> {
    OpsShape(const OpArgs& args) : ShapeOp(args, 1) {}
};
struct OpsReshape : ShapeOp<RESHAPE> {
    OpsReshape(const OpArgs& args) : ShapeOp(args, 2) {}
};
struct OpsSqueeze : ShapeOp<SQUEEZE> {
    OpsSqueeze(const OpArgs& args) : ShapeOp(args, 1) { parse_attrs(); }
    Shape squeeze_dims;
    void parse_attrs() { squeeze_dims = attr_ints(*this, "squeeze_dims"); }
};
struct OpsExpandDims : ShapeOp<EXPAND_DIMS> {
    OpsExpandDims(const OpArgs& args) : ShapeOp(args, 2) {}
};

class OpsTranspose : public Operator {
public:
    OpsTranspose(const OpArgs& args) : Operator(args) {
        input_num_ = 2;
        device_ = "cpu";
        type_ = "Transpose";
        is_resident_ = false;
    }
    int64_t batch = 0, row = 0, col = 0, channel = 1;
    bool transpose_hwc_2_whc = false;
    NPU_PENDING_HOOK(bool, OpsTranspose, gen_shape)
    NPU_PENDING_HOOK(void, OpsTranspose, prepare_content)
    NPU_PENDING_HOOK(void, OpsTranspose, write_op_cmd)
    NPU_PENDING_HOOK(void, OpsTranspose, acquire_tmp_size)
    int64_t get_weights_num() override { return 0; }
    int64_t get_flops() override { return 0; }
};

const char* const RESHAPE_DOC =
    "Given `tensor`, this operation returns a tensor that has the same values\n"
    "    as `tensor` with shape `shape`.\n\n"
    "    One component of `shape` may be -1: its size is computed so that the total\n"
    "    size stays the same. A tensor of 9 elements reshaped to [3, -1] has shape [3, 3].\n    ";
const char* const SQUEEZE_DOC =
    "Removes dimensions of size 1 from the shape of a tensor.\n\n"
    "    A tensor of shape [1, 2, 1, 3, 1, 1] squeezes to [2, 3]; with squeeze_dims\n"
    "    [2, 4] it squeezes to [1, 2, 3, 1].\n    ";
const char* const EXPAND_DIMS_DOC =
    "Inserts a axisension of 1 into a tensor's shape.\n\n"
    "    A tensor of shape [2] expands at axis 0 to [1, 2], at axis 1 or -1 to [2, 1].\n    ";
const char* const TRANSPOSE_DOC =
    "Shuffle dimensions of x according to a permutation.\n\n"
    "    The output y has y.shape[i] == x.shape[perm[i]]. [[1, 2, 3], [4, 5, 6]] with\n"
    "    perm [1, 0] gives [[1, 4], [2, 5], [3, 6]].\n    ";

template <class T>
OpClass<T, Operator> bind_shape_op(py::module_& m, const char* name, const char* doc, bool parses) {
    auto cls = op_class<T, Operator>(m, name, doc);
    if constexpr (std::is_same_v<T, OpsSqueeze>) cls.def("_parse_attrs", &OpsSqueeze::parse_attrs);
    def_constructor(cls);
    def_hooks(cls, {"gen_shape", "prepare_content", "write_op_cmd", "get_weights_num", "get_flops"});
    return cls;
}

}  // namespace

void bind_shape_ops(py::module_& m) {
    bind_shape_op<OpsShape>(m, "OpsShape", nullptr, false);
    bind_shape_op<OpsReshape>(m, "OpsReshape", RESHAPE_DOC, false);
    auto squeeze = bind_shape_op<OpsSqueeze>(m, "OpsSqueeze", SQUEEZE_DOC, true);
    squeeze.def_readwrite("_squeeze_dims", &OpsSqueeze::squeeze_dims);
    bind_shape_op<OpsExpandDims>(m, "OpsExpandDims", EXPAND_DIMS_DOC, false);

    auto transpose = op_class<OpsTranspose, Operator>(m, "OpsTranspose", TRANSPOSE_DOC);
    def_constructor(transpose);
    def_hooks(transpose, {"gen_shape", "prepare_content", "write_op_cmd", "acquire_tmp_size", "get_weights_num",
                          "get_flops"});
    transpose.def_readwrite("_batch", &OpsTranspose::batch);
    transpose.def_readwrite("_row", &OpsTranspose::row);
    transpose.def_readwrite("_col", &OpsTranspose::col);
    transpose.def_readwrite("_transpose_hwc_2_whc", &OpsTranspose::transpose_hwc_2_whc);
    transpose.def_readwrite("_channel", &OpsTranspose::channel);
}

}  // namespace npu::ops
