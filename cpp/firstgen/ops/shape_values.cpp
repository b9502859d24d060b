// The compile-time shape and value operators and ListDiff: their hooks. Cast
// converts in C++ (value_folds.hpp); a Cast to a type the IR holds no buffer of runs in
// the framework's cast, which the host installs (bind_ops_shape_values.cpp). Plain C++.
#include "common/quoted_text.hpp"
#include "common/shape_math.hpp"
#include "ir/tensor_decode.hpp"
#include "ir/value_writes.hpp"
#include "native_writes.hpp"
#include "op_protocol.hpp"
#include "ops_shape_values.hpp"
#include "ops_views.hpp"
#include "ir/constant_eval.hpp"
#include "value_folds.hpp"

namespace npu::firstgen {
namespace {

// Bytes of a tensor of `shape`, counted in the compile's float size whatever the element type: [2,
// 3] gives 6 * float_size.
int64_t sized(const Operator& op, const Dims& shape) { return count_at_least_one(shape) * float_size(op); }

// Every hook takes its inputs through counted_inputs before it indexes, since a host may
// call any hook first.

// The shape an input shows, refused by name while it shows none.
const Dims& input_shape(Operator& op, Operator& input) {
    const auto& shape = shown_shape(input);
    require(op, shape.has_value(), "input " + input.name_ + " has no shape yet");
    return *shape;
}

// TensorFlow's spelling of the element type a Cast of run-time data meets ("tf.int32").
std::string element_type_name(const std::optional<int64_t>& type) {
    // An absent type gives "unset" instead of failing, so Cast's refusal of run-time data can be
    // worded before DstT is checked.
    return type ? ir::tensor::tf_type_name(*type) : "unset";
}

// The first input of `op` whose value is not known while compiling.
const Operator* run_time_input(Operator& op) {
    // Input order decides which one is named in an error; nullptr means that no input waits for
    // run time.
    for (Operator* i : inputs_of(op))
        if (!content_prepared_of(*i)) return i;
    return nullptr;
}

}  // namespace

// False means an input has no shape yet, and nothing has been written. The true for an unexecuted
// input also leaves the fields as they were.
bool OpsShape::gen_shape() {
    if (input_not_executed(*this)) return true;
    if (!inputs_shaped(*this)) return false;
    counted_inputs(*this, "Shape", 1);
    // A placeholder: an empty value and rank 0 stand here until prepare_content puts in the real
    // dimensions, their count and the size.
    ir::write_value_field(value_state, ir::Bulk(Dims{}));
    shape_ = Dims{};
    return true;
}

// Waits for the input's shape, not for its value, so the shape of run-time data is still a
// constant. An input of shape [2, 3, 4] gives the value 2, 3, 4, the shape [3] and a size of three
// floats.
void OpsShape::prepare_content() {
    if (input_not_executed(*this) || !inputs_shaped(*this)) return;
    const Dims dims = input_shape(*this, *counted_inputs(*this, "Shape", 1)[0]);
    ir::write_value_field(value_state, ir::Bulk(dims));
    shape_ = Dims{static_cast<int64_t>(dims.size())};
    size_ = sized(*this, *shape_);
    is_content_prepared_ = true;
}

bool OpsRank::gen_shape() {
    if (input_not_executed(*this)) return true;
    if (!inputs_shaped(*this)) return false;
    counted_inputs(*this, "Rank", 1);
    shape_ = Dims{};
    size_ = sized(*this, *shape_);
    return true;
}

// Like Shape, needs the input's shape alone: [2, 3, 4] gives the single number 3. The shape and
// size come from gen_shape and stay untouched here.
void OpsRank::prepare_content() {
    if (input_not_executed(*this) || !inputs_shaped(*this)) return;
    const Dims& dims = input_shape(*this, *counted_inputs(*this, "Rank", 1)[0]);
    ir::write_value_field(value_state, ir::Bulk(Dims{static_cast<int64_t>(dims.size())}));
    is_content_prepared_ = true;
}

bool OpsFill::gen_shape() {
    if (input_not_executed(*this)) return true;
    if (!inputs_shaped(*this)) return false;
    const InputList in = counted_inputs(*this, "Fill", 2);
    // The output's shape is the value of input 0, so both inputs must be known already in the
    // shape step.
    require(*this, shown_prepared(*in[0]) && shown_prepared(*in[1]), "Fill input_ops type error!");
    require(*this, shown_shape(*in[0])->size() == 1, "Fill input_op0 shape error!");
    const Dims& fill_shape = *shown_shape(*in[1]);
    // The fill value may be a scalar or a one-element vector; input 0 has to be a vector of
    // dimensions.
    require(*this, fill_shape.empty() || fill_shape == Dims{1}, "Fill input_op 1 shape error!");
    Dims dims;
    for (double d : numbers_of(shown_value(*in[0]), name_)) dims.push_back(static_cast<int64_t>(d));
    for (int64_t d : dims) require(*this, d >= 0, "Fill dimensions must not be negative");
    // Nothing is taken from this call; it stands for its check, ahead of the assignments, so that
    // a refused Fill keeps its former shape_ and size_.
    ir::tensor::checked_tensor_bytes(dims, 2, name_);
    shape_ = dims;
    size_ = sized(*this, dims);
    return true;
}

void OpsFill::prepare_content() {
    if (input_not_executed(*this) || !inputs_prepared(*this)) return;
    const ir::Bulk fill = bulk_of(shown_value(*counted_inputs(*this, "Fill", 2)[1]), name_);
    require(*this, shape_.has_value(), "Fill shape is not computed yet (gen_shape first)");
    require(*this, !fill.empty(), "Fill value has no element");
    // Dimensions 2, 3 and the value 7 give six sevens. The count comes from shape_, hence the
    // demand above that gen_shape ran first.
    ir::write_value_field(value_state, repeat_first(fill, static_cast<size_t>(count_at_least_one(*shape_))));
    is_content_prepared_ = true;
}

bool OpsRange::gen_shape() {
    if (input_not_executed(*this)) return true;
    if (!inputs_shaped(*this)) return false;
    const InputList in = counted_inputs(*this, "Range", 3);
    for (Operator* i : in) require(*this, shown_prepared(*i), "Range input_ops type error!");
    // Start, limit and delta must be of rank 0; unlike Fill's value, a tensor of shape [1] is
    // refused.
    for (Operator* i : in) require(*this, shown_shape(*i)->empty(), "Range input_ops shape error!");
    auto first = [this](Operator* i) { return numbers_of(shown_value(*i), name_).at(0); };
    const Dims values = range_values(first(in[0]), first(in[1]), first(in[2]), name_);
    // The length is known only once the numbers are computed, so the shape step stores the value
    // too: 0, 10, 3 gives 0, 3, 6, 9 and the shape [4].
    ir::write_value_field(value_state, ir::Bulk(values));
    shape_ = Dims{static_cast<int64_t>(values.size())};
    size_ = sized(*this, *shape_);
    return true;
}

// Only raises the flag, since gen_shape has written the value; it therefore has to run after
// gen_shape.
void OpsRange::prepare_content() {
    if (!input_not_executed(*this)) is_content_prepared_ = true;
}

bool OpsCast::gen_shape() {
    if (input_not_executed(*this)) return true;
    if (!inputs_shaped(*this)) return false;
    const InputList in = counted_inputs(*this, "Cast", 1);
    shape_ = shown_shape(*in[0]);
    // The size is taken over from the input, not computed by sized() as for the other operators
    // here.
    size_ = public_size(*in[0]);
    return true;
}

void OpsCast::prepare_content() {
    if (input_not_executed(*this)) return;
    // An input without a known value is an error here, where Fill and ListDiff simply return and
    // stay unprepared.
    if (const Operator* data = run_time_input(*this))
        fail("[ERROR] " + name_ + " Cast of run-time data: its input " + single_quoted(data->name_) + RUN_TIME +
             ", and the d100 casts values known while compiling alone (its attributes SrcT " +
             element_type_name(src_format_) + " and DstT " + element_type_name(dst_format_) + ")");
    if (!dst_format_) fail("[ERROR] " + name_ + " Cast has no target type (DstT)");
    Operator& input = *counted_inputs(*this, "Cast", 1)[0];
    const int64_t target = *dst_format_;
    // An empty optional marks a target type that the fold does not handle; it is refused by name
    // below.
    if (std::optional<ir::Bulk> cast = cast_fold(bulk_of(shown_value(input), input.name_), target)) {
        ir::write_value_field(value_state, std::move(*cast));
    } else {  // a type the IR holds no buffer of (strings, complex and quantized numbers)
        fail("[ERROR] " + name_ + " Cast of a constant to " + ir::constant_eval::data_type_name(target) +
             " (its attribute DstT): the compile computes casts to numeric and boolean types alone");
    }
    is_content_prepared_ = true;
}

// Succeeds with no shape: how many elements remain depends on the values, so prepare_content sets
// shape_ and size_.
bool OpsListDiff::gen_shape() {
    if (input_not_executed(*this)) return true;
    if (!inputs_shaped(*this)) return false;
    counted_inputs(*this, "ListDiff", 2);
    shape_.reset();
    size_ = 0;
    return true;
}

void OpsListDiff::prepare_content() {
    if (input_not_executed(*this) || !inputs_prepared(*this)) return;
    const InputList in = counted_inputs(*this, "ListDiff", 2);
    auto numbers = [&](Operator* op) { return in_shape(bulk_of(shown_value(*op), op->name_), input_shape(*this, *op)); };
    ir::write_value_field(value_state, list_diff_fold(numbers(in[0]), numbers(in[1])));
    is_content_prepared_ = true;
    // Read back from value_state, so the write above must come first. The numbers 1, 2, 3, 4
    // against 2, 4 keep 1 and 3, which gives the shape [2].
    shape_ = Dims{static_cast<int64_t>(value_state.value()->size())};
    size_ = sized(*this, *shape_);
}

// Fails on every call and is marked [BUG], an internal error, unlike the [ERROR] of Cast's
// refusals.
void OpsListDiff::calc_common_addr(bool) {
    fail("[BUG] " + name_ + " ListDiff is computed while compiling and writes no command");
}


}  // namespace npu::firstgen
