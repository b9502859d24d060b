// Joining tensors: Concat, ConcatV2 and Pack, as values or one Copy request per input.
#include "join.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "common/quoted_text.hpp"
#include "lowering/command_frame.hpp"
#include "lowering/compile_context.hpp"
#include "lowering/ops/join.hpp"
#include "lowering/stream_keys.hpp"
#include "tensor_support.hpp"
#include "ir/value_writes.hpp"

namespace npu::ops {

namespace {

// Dereferences f.axis, so the axis must be set before the call; join_gen_shape stores the resolved
// axis first, and the text therefore shows that one and not the negative form the caller may have
// given.
std::string shape_message(const ir::Operator& op, const JoinFields& f, const char* what, const Shape& first) {
    return "[ERROR] Concat " + op.name_ + what + std::to_string(*f.axis) + ", data shape " + ints_text(first) + "!";
}

// The joined value: per outer row, each input's run of `chunk` elements in turn.
void join_values(ir::Operator& op, const std::vector<ir::Operator*>& data, const std::vector<int64_t>& chunks,
                 int64_t outer) {
    // Inputs [2,3] and [2,5] joined along axis 1 have outer 2 and chunks 3 and 5, so each of the 2
    // output rows takes 3 values and then 5. The flags go up only after the value is written.
    ir::write_values(op, lower::ops::join_values(op, data, chunks, outer).doubles());
    op.is_content_prepared_ = op.is_resident_ = true;
}

// The axis the shape step resolved against input 0's rank; until it has (a failed shape
// step leaves the attribute as given), the hooks that index by it refuse.
size_t pack_axis(const ir::Operator& op, const JoinFields& f, const Shape& first) {
    // k may equal the rank, because Pack adds a dimension and can place it after the last one. A
    // non-negative attribute passes join_axis even before the shape step, so the missing shape_ is
    // what gives that case away.
    const size_t k = join_axis(op, f);
    if (k > first.size() || !op.shape_) fail("[BUG] " + op.name_ + " Pack has no join axis yet: gen_shape has not run");
    return k;
}

}  // namespace

size_t join_axis(const ir::Operator& op, const JoinFields& f) {
    // A negative axis is Pack's attribute still unresolved; cast to size_t it would become a huge
    // index, so it is refused like an unset one.
    if (!f.axis || *f.axis < 0) fail("[BUG] " + op.name_ + " " + op.type_ + " has no join axis yet: gen_shape has not run");
    return static_cast<size_t>(*f.axis);
}

bool join_gen_shape(ir::Operator& op, JoinFields& f, int64_t axis, const std::vector<ir::Operator*>& data) {
    if (!every_input_shaped(op)) return false;
    if (data.empty()) fail("[ERROR] " + op.name_ + " " + op.type_ + " has no data input");
    const Shape first = shape_of(*data[0]);
    // For rank 4, axis -1 becomes 3, while -5 becomes -1 and is refused below, as is 4. A scalar
    // first input has rank 0, so no axis fits it. The result is stored ahead of the checks because
    // shape_message reads it from f.
    int64_t a = axis;
    if (a < 0) a += static_cast<int64_t>(first.size());
    f.axis = a;
    if (a < 0 || a >= static_cast<int64_t>(first.size()))
        fail("[ERROR] Concat " + op.name_ + " axis " + std::to_string(axis) + " is out of range for data shape " +
             ints_text(first) + "!");
    std::vector<Shape> shapes;
    for (ir::Operator* in : data) shapes.push_back(shape_of(*in));
    lower::ops::JoinMismatch why;
    // The shape returned counts only when why stays None; otherwise the reason picks the wording
    // and the step fails before shape_ is touched.
    const Shape out = lower::ops::joined_shape(shapes, static_cast<size_t>(a), why);
    if (why != lower::ops::JoinMismatch::None) {
        // what stops it: the inputs' shapes, which must agree but along the axis
        std::string shown;
        for (ir::Operator* in : data) shown += (shown.empty() ? "" : ", ") + in->name_ + " " + ints_text(shape_of(*in));
        fail(shape_message(op, f, why == lower::ops::JoinMismatch::Leading ? " shape error, axis: " : " shape2 error, axis: ",
                           first) +
             " Its inputs (" + shown + ") must have one rank and agree in every dimension but axis " +
             std::to_string(a) + ".");
    }
    op.shape_ = out;
    op.size_ = bytes_of(out);
    return true;
}

void join_write_copies(ir::Operator& op, const JoinFields& f, const std::vector<ir::Operator*>& inputs,
                       const Shape& out, lower::WeightStore& weights) {
    if (lower::writes_nothing(op)) return;
    const size_t k = join_axis(op, f);
    lower::write_commands(op, [&](lower::CommandRun& run, const lower::Settings& s) {
        lower::ops::join_copies(run, weights, op, inputs, out, k, s);
    }, lower::Frame::Append);
}

void join_update_weights(ir::Operator& op, const std::vector<ir::Operator*>& inputs, lower::WeightStore& weights) {
    // The same test as in join_write_copies keeps claims and copies in step: a join that writes no
    // copies claims no weights.
    if (lower::writes_nothing(op)) return;
    lower::claim_operands(op, inputs, weights);
}

std::vector<ir::Operator*> concat_data(const ir::Operator& op, bool axis_first) {
    const std::vector<ir::Operator*> inputs = op.input_operators();
    const size_t count = inputs.size();
    // With three inputs this gives 1 and 2 when the axis comes first, 0 and 1 when it comes last.
    // The inner test on count keeps count - 1 from wrapping around when there are no inputs.
    const size_t from = axis_first ? 1 : 0, to = axis_first ? count : (count ? count - 1 : 0);
    std::vector<ir::Operator*> data;
    for (size_t i = from; i < to; ++i) data.push_back(inputs[i]);
    return data;
}

bool concat_gen_shape(ir::Operator& op, JoinFields& f, bool axis_first) {
    const char* axis_name = axis_first ? "op0" : "op[-1]";
    const char* axis_item = axis_first ? "input_ops[0]" : "input_ops[-1]";
    const std::string head = "[ERROR] " + op.name_ + " " + op.type_;
    const size_t count = op.input_operators().size();
    // The count is checked before the axis input is looked up, since count - 1 is used as an
    // index.
    require_input_count(op, op.type_, op.input_num_, true);
    ir::Operator& axis_op = input_of(op, axis_first ? 0 : count - 1);
    // The output shape depends on the axis value, so an axis known only at run time is an error
    // here and not a false that asks for another try.
    if (!axis_op.is_content_prepared())
        fail(head + " input " + axis_name + " must be prepared: its axis " + single_quoted(axis_op.name_) + RUN_TIME);
    const std::vector<double> v = axis_op.values();
    if (v.size() != 1)
        fail(head + " " + axis_item + " error!: its axis " + single_quoted(axis_op.name_) + " holds " +
             std::to_string(v.size()) + " values, where the axis of a join is one number");
    return join_gen_shape(op, f, static_cast<int64_t>(v[0]), concat_data(op, axis_first));
}

void concat_prepare_content(ir::Operator& op, const JoinFields& f, bool axis_first) {
    // One unprepared input is enough to leave the operator without a value; the join is then left
    // to the copy commands.
    if (!inputs_prepared(op)) return;
    const std::vector<ir::Operator*> data = concat_data(op, axis_first);
    const size_t k = join_axis(op, f);
    std::vector<int64_t> chunks;
    // A chunk is the input's elements from the axis to the end. Inputs [2,3,4] and [2,5,4] on axis
    // 1 give chunks 12 and 20, with outer 2 taken from the output's leading dimensions.
    for (ir::Operator* in : data) chunks.push_back(element_product(shape_of(*in), k, shape_of(*in).size()));
    join_values(op, data, chunks, element_product(own_shape(op), 0, k));
}

void concat_write_op_cmd(ir::Operator& op, const JoinFields& f, bool axis_first, lower::WeightStore& weights) {
    if (lower::writes_nothing(op)) return;
    // Called for its refusal alone: an unsettled axis stops here with its own message before the
    // output shape is read.
    join_axis(op, f);
    join_write_copies(op, f, concat_data(op, axis_first), own_shape(op), weights);
}

bool pack_gen_shape(ir::Operator& op, JoinFields& f) {
    if (!every_input_shaped(op)) return false;
    const std::string& name = op.name_;
    const std::vector<ir::Operator*> inputs = op.input_operators();
    require_input_count(op, "Pack", op.input_num_, true);
    if (!f.axis) fail("[ERROR] " + name + " Pack has no readable axis attribute");
    const Shape first = shape_of(input_of(op, 0));
    for (size_t i = 1; i < inputs.size(); ++i)
        if (shape_of(*inputs[i]) != first)
            fail("[ERROR] " + name + " Pack input " + std::to_string(i) + " shape " + ints_text(shape_of(*inputs[i])) +
                 " differs from input 0 shape " + ints_text(first) + "!");
    const int64_t rank = static_cast<int64_t>(first.size());
    int64_t a = *f.axis;
    // The output has one dimension more than the inputs, hence rank + 1: for rank 2, axis -1
    // becomes 2, behind the last dimension. Since the stored result is never negative, running the
    // step again leaves it unchanged.
    if (a < 0) a += rank + 1;
    // Scalars can be stacked only along axis 0, which may also be given as -1.
    if (first.empty() && a != 0) fail("[BUG] Pack scalar dim error");
    if (a < 0 || a > rank)
        fail("[ERROR] " + name + " Pack axis " + std::to_string(*f.axis) + " is out of range for inputs of rank " +
             std::to_string(rank) + "!");
    f.axis = a;
    Shape out = first;
    // Three inputs of [4,5] give [3,4,5] for axis 0 and [4,5,3] for axis 2, where the insertion
    // point is the end of the list.
    out.insert(out.begin() + a, static_cast<int64_t>(inputs.size()));
    op.shape_ = out;
    op.size_ = bytes_of(out);
    return true;
}

void pack_prepare_content(ir::Operator& op, const JoinFields& f) {
    if (!inputs_prepared(op)) return;
    const Shape& s = shape_of(input_of(op, 0));
    const size_t k = pack_axis(op, f, s);
    const std::vector<ir::Operator*> data = op.input_operators();
    // The inputs share one shape, so one chunk size serves them all: two inputs of [2,3] on axis 1
    // use chunks of 3 and outer 2, which fills [2,2,3].
    join_values(op, data, std::vector<int64_t>(data.size(), element_product(s, k, s.size())), element_product(s, 0, k));
}

void pack_write_op_cmd(ir::Operator& op, const JoinFields& f, lower::WeightStore& weights) {
    if (lower::writes_nothing(op)) return;
    Shape out = shape_of(input_of(op, 0));
    const int64_t n = static_cast<int64_t>(op.input_operators().size());
    // Must come before out changes, because the axis is checked against the input's rank.
    const size_t k = pack_axis(op, f, out);
    // The copies join along an existing dimension, so the new one is folded into the dimension at
    // k: two inputs of [2,3] on axis 1 are written as [2,6], the same element order as [2,2,3]. An
    // axis behind the last dimension has nothing to fold into and is appended, giving [2,3,2].
    if (k == out.size()) out.push_back(n);
    else out[k] = checked_mul(out[k], n);
    // Passes the folded shape, not op.shape_; join_write_copies takes the same k from the fields.
    join_write_copies(op, f, op.input_operators(), out, weights);
}

}  // namespace npu::ops
