// Tensor-shape operators on the host: OpsShape, the aliases OpsReshape, OpsSqueeze and
// OpsExpandDims, and OpsTranspose over the hook bodies of shape_ops.cpp, Squeeze's node
// attribute and the host names of the transpose plan.
#include "attr_parsers.hpp"
#include "bind_family_support.hpp"
#include "bind_lowered_records.hpp"
#include "lowering/stream_keys.hpp"
#include "shape_ops.hpp"

namespace npu::ops {
namespace {

// Common part of the operators that only change a tensor's shape description. They write no
// command and count no weights or operations, so a subclass has just gen_shape and prepare_content
// to supply.
template <const char* Type>
class ShapeOp : public Operator {
public:
    ShapeOp(const OpArgs& args, int64_t inputs) : Operator(args) {
        // The count comes from the subclass because it differs: Shape and Squeeze have one input,
        // Reshape and ExpandDims two.
        input_num_ = inputs;
        device_ = "ignore";
        type_ = Type;
    }
    void write_op_cmd() override {}
    int64_t get_weights_num() override { return 0; }
    int64_t get_flops() override { return 0; }
};

constexpr char SHAPE[] = "Shape", RESHAPE[] = "Reshape", SQUEEZE[] = "Squeeze", EXPAND_DIMS[] = "ExpandDims";

struct OpsShape : ShapeOp<SHAPE> {
    OpsShape(const OpArgs& args) : ShapeOp(args, 1) {}
    bool gen_shape() override { return shape_gen_shape(*this); }
    void prepare_content() override { shape_prepare_content(*this); }
};

// Reshape, Squeeze and ExpandDims prepare their content in the same way through
// alias_prepare_content and differ only in how they work out the output shape.
template <const char* Type>
struct AliasOp : ShapeOp<Type> {
    using ShapeOp<Type>::ShapeOp;
    void prepare_content() override { alias_prepare_content(*this); }
};

struct OpsReshape : AliasOp<RESHAPE> {
    // The second input is the target shape, which TensorFlow passes as a tensor and not as a node
    // attribute.
    OpsReshape(const OpArgs& args) : AliasOp(args, 2) {}
    bool gen_shape() override { return reshape_gen_shape(*this); }
};

struct OpsSqueeze : AliasOp<SQUEEZE> {
    // Parsing in the constructor body is late enough for its result to last: squeeze_dims, a
    // member, has already been initialised to empty by then.
    OpsSqueeze(const OpArgs& args) : AliasOp(args, 1) { parse_attrs(); }
    // Two kinds of empty must be kept apart. No value means that nothing has been read yet, while
    // a value holding an empty Shape means that no dimensions were named.
    std::optional<Shape> squeeze_dims;
    // A node without the attribute squeezes every dimension of size 1, TensorFlow's default.
    void parse_attrs() {
        reading_reported([&] {
            // attrs_ is tested first, so an operator built with None for its attributes never
            // reaches the node lookup and gets the empty Shape too.
            squeeze_dims = (attrs_.is_none() || !has_node_attr(*this, "squeeze_dims")) ? Shape{}
                                                                                       : attr_ints(*this, "squeeze_dims");
        });
    }
    bool gen_shape() override { return squeeze_gen_shape(*this, squeeze_dims); }
};

struct OpsExpandDims : AliasOp<EXPAND_DIMS> {
    // The axis is the second input, so there is no attribute to parse here.
    OpsExpandDims(const OpArgs& args) : AliasOp(args, 2) {}
    bool gen_shape() override { return expand_dims_gen_shape(*this); }
};

// Unlike the shape operators above, a transpose can write a command. It therefore derives from
// Operator directly and carries a plan from one hook to the next.
class OpsTranspose : public Operator {
public:
    OpsTranspose(const OpArgs& args) : Operator(args) {
        input_num_ = 2;
        device_ = "cpu";
        type_ = "Transpose";
        is_resident_ = false;
    }
    // gen_shape, acquire_tmp_size and write_op_cmd all receive the same plan object, so a change
    // made to it in one hook or from Python is what the later ones see. prepare_content does not
    // get it.
    bool gen_shape() override { return transpose_gen_shape(*this, plan); }
    void prepare_content() override { transpose_prepare_content(*this); }
    void acquire_tmp_size() override { transpose_acquire_tmp_size(*this, plan); }
    // A constant input is read as its values lie, by its key.
    void update_weights() override { lower::claim_read_inputs(*this, graphdef_weights()); }
    void write_op_cmd() override {
        if (lower::writes_nothing(*this)) return;  // no record either
        records::write_recorded(*this, [&](lower::RequestRecord& r) { transpose_write_op_cmd(*this, plan, r); });
    }
    int64_t get_weights_num() override { return 0; }
    int64_t get_flops() override { return 0; }

    lower::TransposePlan plan;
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

// Binds one class straight under Operator, so ShapeOp and AliasOp do not exist for Python. That is
// why each class is given the full list of hooks instead of inheriting it.
template <class T>
OpClass<T, Operator> bind_shape_op(py::module_& m, const char* name, const char* doc) {
    auto cls = op_class<T, Operator>(m, name, doc);
    // Squeeze alone has a parse_attrs. For the other classes this statement is discarded at
    // compile time, so they need no such method.
    if constexpr (std::is_same_v<T, OpsSqueeze>) cls.def("_parse_attrs", &OpsSqueeze::parse_attrs);
    def_constructor(cls);
    def_hooks(cls, {"gen_shape", "prepare_content", "write_op_cmd", "get_weights_num", "get_flops"});
    // The class object is returned so that the caller can add members of its own, as is done for
    // `_squeeze_dims`.
    return cls;
}

}  // namespace

void bind_shape_ops(py::module_& m) {
    bind_shape_op<OpsShape>(m, "OpsShape", nullptr);
    bind_shape_op<OpsReshape>(m, "OpsReshape", RESHAPE_DOC);
    auto squeeze = bind_shape_op<OpsSqueeze>(m, "OpsSqueeze", SQUEEZE_DOC);
    def_optional(squeeze, "_squeeze_dims", &OpsSqueeze::squeeze_dims);
    bind_shape_op<OpsExpandDims>(m, "OpsExpandDims", EXPAND_DIMS_DOC);

    using T = OpsTranspose;
    auto transpose = op_class<T, Operator>(m, "OpsTranspose", TRANSPOSE_DOC);
    def_constructor(transpose);
    def_hooks(transpose, {"gen_shape", "prepare_content", "update_weights", "write_op_cmd", "acquire_tmp_size",
                          "get_weights_num", "get_flops"});
    // The plan's values are fields of a nested struct, which def_readwrite cannot reach with a
    // pointer to a member of T. Each one gets a getter and a setter that go through op.plan.
    transpose.def_property("_batch", [](T& op) { return op.plan.batch; }, [](T& op, int64_t v) { op.plan.batch = v; });
    transpose.def_property("_row", [](T& op) { return op.plan.row; }, [](T& op, int64_t v) { op.plan.row = v; });
    transpose.def_property("_col", [](T& op) { return op.plan.col; }, [](T& op, int64_t v) { op.plan.col = v; });
    // The Python name differs from the C++ one: this property reads and writes plan.hw_exchange.
    transpose.def_property("_transpose_hwc_2_whc", [](T& op) { return op.plan.hw_exchange; },
                           [](T& op, bool v) { op.plan.hw_exchange = v; });
    transpose.def_property("_channel", [](T& op) { return op.plan.channel; }, [](T& op, int64_t v) { op.plan.channel = v; });
}

}  // namespace npu::ops
