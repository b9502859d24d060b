// Split (with SubSplit, the view of one piece) and Concat. The hook bodies are plain C++
// (split_concat_hooks.hpp); this file reads and writes the attributes.
#include "lowering/bind_weights.hpp"
#include "lowering/stream_keys.hpp"
#include "bind_op_class.hpp"
#include "bind_ops.hpp"
#include "split_concat_hooks.hpp"

namespace npu::torch_ops {
namespace {

// The names are template arguments below, and C++ takes no string literal there, so each needs a
// named constant array.
constexpr char kSubSplit[] = "SubSplit";
constexpr char kSplit[] = "Split";
constexpr char kConcat[] = "Concat";

// attrs "sub_index": the piece of the Split (input 0) this view reads.
class SubSplit : public CommonOp<Operation, 0, kSubSplit, LAYOUT_INDEPENDENT> {
public:
    using CommonOp::CommonOp;
    // The piece number is read from the attributes and handed to the shape step, and nothing is
    // written back, so the later hooks see the same `sub_index`.
    bool gen_shape() override {
        split_concat::sub_split_gen_shape(*this, sub_index());
        follow_input_layout(*this, 0);
        return true;
    }
    void prepare_content() override { split_concat::sub_split_prepare_content(*this, sub_index()); }
    void set_ref_info() override { split_concat::sub_split_set_ref_info(*this, sub_index()); }
    // Read afresh by each hook and not cached, so a changed attribute takes effect at the next
    // hook.
    int64_t sub_index() const { return to_int(item(attrs_, "sub_index"), "sub_index"); }
};

// attrs "dim" (rewritten by the shape step) and "split_sizes".
class Split : public CommonOp<Operation, 0, kSplit, LAYOUT_INDEPENDENT> {
public:
    using CommonOp::CommonOp;
    bool gen_shape() override {
        Operation& data = input(0);
        split_concat::SplitFields f = fields();
        // The input's layout goes in only when this operator's own format is "NS"; for any other
        // format the step gets nullopt.
        split_concat::split_gen_shape(*this, f, data_format == "NS" ? data.layout_axes() : std::nullopt);
        // `f` is a local copy, and the later hooks rebuild theirs from `attrs_`. Without this
        // store they would split along the dimension as first given. `split_sizes` is not stored
        // back, so a change to `f`'s sizes would be lost here.
        attrs_["dim"] = py::int_(f.dim);
        follow_input_layout(*this, 0);
        return true;
    }
    void prepare_content() override { split_concat::split_prepare_content(*this, fields()); }
    void update_weights() override { lower::claim_read_inputs(*this, lower::host_value_weights()); }
    void write_op_cmd() override { split_concat::split_write_op_cmd(*this, fields()); }
    // With dim 1 and split_sizes [2, 3] this gives {1, {2, 3}}. After the shape step, dim is the
    // rewritten one.
    split_concat::SplitFields fields() const {
        return {to_int(item(attrs_, "dim"), "dim"), to_int_vector(item(attrs_, "split_sizes"), "split_sizes")};
    }
};

// attrs "dim" (rewritten by the shape step).
class Concat : public CommonOp<Operation, 0, kConcat, LAYOUT_INDEPENDENT> {
public:
    using CommonOp::CommonOp;
    bool gen_shape() override {
        std::vector<split_concat::ConcatInput> inputs;
        // Kept in input order, so that entry 0 describes input 0, whose layout is taken next.
        for (Operation* in : this->inputs()) inputs.push_back({in->name_, in->data_format, in->layout_axes()});
        split_concat::ConcatFields f = fields();
        // The test for empty guards `inputs[0]`, since indexing an empty vector is undefined.
        // Unlike in Split, the layout is passed whatever the format, with `data_format` beside it.
        const LayoutAxes first = inputs.empty() ? std::nullopt : inputs[0].layout;
        split_concat::concat_gen_shape(*this, f, data_format, inputs, first);
        // Stored for `fields()`, from which the fold and the command step take their dimension.
        attrs_["dim"] = py::int_(f.dim);
        follow_input_layout(*this, 0);
        return true;
    }
    void prepare_content() override { split_concat::concat_prepare_content(*this, fields()); }
    // A constant joined is read as its values lie, by its key.
    void update_weights() override { lower::claim_read_inputs(*this, lower::host_value_weights()); }
    void write_op_cmd() override { split_concat::concat_write_op_cmd(*this, fields()); }
    split_concat::ConcatFields fields() const { return {to_int(item(attrs_, "dim"), "dim")}; }
};

}  // namespace

void bind_split_concat(py::module_& m) {
    auto cls_SubSplit = op_class<SubSplit, Operation>(m, "SubSplit");
    def_common_constructor(cls_SubSplit);
    // SubSplit exposes `set_ref_info` and no `write_op_cmd`; Split and Concat expose the reverse.
    def_members(cls_SubSplit, {{"gen_shape"}, {"prepare_content"}, {"set_ref_info"}});
    auto cls_Split = op_class<Split, Operation>(m, "Split");
    def_common_constructor(cls_Split);
    def_members(cls_Split, {{"gen_shape"}, {"prepare_content"}, {"write_op_cmd"}});
    auto cls_Concat = op_class<Concat, Operation>(m, "Concat");
    def_common_constructor(cls_Concat);
    def_members(cls_Concat, {{"gen_shape"}, {"prepare_content"}, {"write_op_cmd"}});
}

}  // namespace npu::torch_ops
