// Joining tensors on the host: OpsConcatBase, OpsConcat, OpsConcatV2 and OpsPack over the
// hook bodies of join.cpp, Pack's node attribute and the host names of their fields.
#include "attr_parsers.hpp"
#include "join.hpp"
#include "bind_lowered_records.hpp"

namespace npu::ops {
namespace {

// What the joins have in common: data is moved by "Copy" commands, so no weights and no FLOPs are
// counted. `JoinFields` holds the axis, which is why the join functions are often given the same
// object twice, once as the operator and once as its fields.
class OpsConcatBase : public Operator, public JoinFields {
public:
    OpsConcatBase(const OpArgs& args) : Operator(args) {
        device_ = "npu";
        is_resident_ = false;
        cmd_op = "Copy";
    }
    int64_t get_weights_num() override { return 0; }
    int64_t get_flops() override { return 0; }
};

// Turns a host list into operator pointers, keeping order and duplicates; an empty list gives an
// empty vector. The pointers own nothing, so the host objects must stay alive while the result is
// in use.
std::vector<ir::Operator*> operators_of(py::handle list) {
    std::vector<ir::Operator*> out;
    for (py::handle op : list) out.push_back(&operator_of(op));
    return out;
}

// Concat takes the axis first, ConcatV2 last.
template <bool AxisFirst>
class Concat : public OpsConcatBase {
public:
    Concat(const OpArgs& args, const char* type) : OpsConcatBase(args) {
        input_num_ = 2;
        type_ = type;
    }
    // `AxisFirst` goes unchanged to the shape, content, weight and command steps. They must agree
    // on which input is the axis, or one step would join the axis tensor as if it were data.
    bool gen_shape() override { return concat_gen_shape(*this, *this, AxisFirst); }
    void prepare_content() override { concat_prepare_content(*this, *this, AxisFirst); }
    void update_weights() override { join_update_weights(*this, concat_data(*this, AxisFirst), graphdef_weights()); }
    void write_op_cmd() override { concat_write_op_cmd(*this, *this, AxisFirst, graphdef_weights()); }
};

struct OpsConcat : Concat<true> {
    OpsConcat(const OpArgs& args) : Concat(args, "Concat") {}
};
struct OpsConcatV2 : Concat<false> {
    OpsConcatV2(const OpArgs& args) : Concat(args, "ConcatV2") {}
};

// Joins its inputs along a new dimension. The axis comes from a node attribute and not from an
// input tensor, so there is no axis input to leave out of the data.
class OpsPack : public OpsConcatBase {
public:
    OpsPack(const OpArgs& args) : OpsConcatBase(args) {
        input_num_ = 1;
        type_ = "Pack";
        parse_attrs();
    }
    void parse_attrs() {
        // A missing or unreadable "axis" is printed and does not stop construction; `axis` then
        // keeps the value it had before.
        reading_reported([&] { axis = attr_int(*this, "axis"); });
    }
    bool gen_shape() override { return pack_gen_shape(*this, *this); }
    void prepare_content() override { pack_prepare_content(*this, *this); }
    // Every input is data here, so the whole input list is passed, where the Concat classes pass
    // the selection made by `concat_data`.
    void update_weights() override { join_update_weights(*this, input_operators(), graphdef_weights()); }
    void write_op_cmd() override { pack_write_op_cmd(*this, *this, graphdef_weights()); }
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

// Registers one Concat class. `OpsConcatBase` has to be registered already, since it is named as
// the base.
template <class T>
void bind_concat_op(py::module_& m, const char* name, const char* doc) {
    auto cls = op_class<T, OpsConcatBase>(m, name, doc);
    def_constructor(cls);
    def_hooks(cls, {"gen_shape", "prepare_content", "update_weights", "write_op_cmd", "get_weights_num", "get_flops"});
}

}  // namespace

void bind_join(py::module_& m) {
    using B = OpsConcatBase;
    auto base = op_class<B, Operator>(m, "OpsConcatBase", "Concatenates tensors along one dimension.");
    def_constructor(base);
    // The base's steps over the axis and inputs a host gives: the axis is read only where
    // there are shaped data inputs to join.
    base.def("gen_shape", [](B& self, py::object axis, py::object data_ops) {
        // Returns false before the axis or the list is converted, so neither argument is looked at
        // while an input still has no shape.
        if (!every_input_shaped(self)) return false;
        const std::vector<ir::Operator*> data = operators_of(data_ops);
        // With an empty list the axis is taken as 0 and `to_int` is not called, so a host may pass
        // None there. With data present, the axis has to convert to an integer.
        return join_gen_shape(self, self, data.empty() ? 0 : to_int(axis, "axis"), data);
    }, py::arg("axis"), py::arg("data_ops"));
    base.def("write_op_cmd", [](B& self, py::object input_ops, py::object out_shape) {
        // An operator that writes nothing returns here, before `input_ops` and `out_shape` are
        // converted.
        if (lower::writes_nothing(self)) return;
        // Runs before `out_shape` is converted and before the copies are written; any failure over
        // the axis therefore comes first.
        join_axis(self, self);
        const Shape out = to_int_vector(out_shape, "out_shape");
        join_write_copies(self, self, operators_of(input_ops), out, graphdef_weights());
    }, py::arg("input_ops"), py::arg("out_shape"));
    def_hooks(base, {"get_weights_num", "get_flops"});
    // The host name of the joined axis. It is bound on the base, so the Concat classes and
    // `OpsPack` share it.
    def_optional(base, "_axis", &B::axis);

    bind_concat_op<OpsConcat>(m, "OpsConcat", CONCAT_DOC);
    bind_concat_op<OpsConcatV2>(m, "OpsConcatV2", CONCAT_V2_DOC);

    auto pack = op_class<OpsPack, B>(m, "OpsPack", "Packs a list of rank-`R` tensors into one rank-`(R+1)` tensor.");
    // A host can call this after changing the node's attributes to read the axis again.
    pack.def("_parse_attrs", &OpsPack::parse_attrs);
    def_constructor(pack);
    def_hooks(pack, {"gen_shape", "prepare_content", "update_weights", "write_op_cmd", "get_weights_num", "get_flops"});
}

}  // namespace npu::ops
