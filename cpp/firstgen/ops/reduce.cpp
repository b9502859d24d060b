// The reductions' hooks: the reduced shape, numpy's value of a known input, and the chain of
// native block reductions at run time.
#include <algorithm>

#include "ir/value_writes.hpp"
#include "native_writes.hpp"
#include "common/quoted_text.hpp"
#include "op_protocol.hpp"
#include "op_services.hpp"
#include "ops_reduce.hpp"
#include "reduce_plans.hpp"
#include "reduce_writes.hpp"
#include "value_folds.hpp"

namespace npu::firstgen {
namespace {

// The axes the data input is reduced over, each once, negative ones from the end. An axes
// input without elements names none, whatever its value holds.
Dims axes_of(OpsReduce& op, Operator& data, Operator& axes) {
    const Dims& shape = known_shape(op, data);
    const std::optional<ir::Shape>& listed = shown_shape(axes);
    const bool none = listed && std::find(listed->begin(), listed->end(), 0) != listed->end();
    return reduce::node_axes(static_cast<int64_t>(shape.size()),
                             none ? std::vector<int64_t>{} : integer_value(op, axes, "Reduce axes"), op.name_);
}

ReduceFold fold_of(const OpsReduce& op) {
    if (op.type_ == "Sum") return ReduceFold::Sum;
    if (op.type_ == "Mean") return ReduceFold::Mean;
    if (op.type_ == "Prod") return ReduceFold::Prod;
    if (op.type_ == "Max" || op.type_ == "Any") return ReduceFold::Max;
    if (op.type_ == "Min" || op.type_ == "All") return ReduceFold::Min;
    fail("[BUG] Reduce OP type error: " + op.type_);
}

}  // namespace

bool OpsReduce::gen_shape() {
    if (input_not_executed(*this)) return true;
    if (!inputs_shaped(*this)) return false;
    const InputList in = counted_inputs(*this, "Reduce", 2);
    require(*this, content_prepared_of(*in[1]),
            "Reduce input_ops[1] error!: its axes " + single_quoted(in[1]->name_) + RUN_TIME_PLURAL);
    const Dims axes = axes_of(*this, *in[0], *in[1]);
    shape_ = reduce::reduced_shape(known_shape(*this, *in[0]), axes, keep_dims_.value_or(false));
    size_ = output_bytes(*this, *shape_);
    return true;
}

// numpy's reduction of the known data, the reduced dimensions dropped (the value is flat).
void OpsReduce::prepare_content() {
    if (input_not_executed(*this) || !inputs_prepared(*this)) return;
    const InputList in = counted_inputs(*this, "Reduce", 2);
    const ReduceFold fold = fold_of(*this);
    const Dims axes = axes_of(*this, *in[0], *in[1]);
    ir::write_value_field(value_state, reduce_fold(fold, bulk_of(shown_value(*in[0]), in[0]->name_), known_shape(*this, *in[0]), axes));
    is_content_prepared_ = true;
}

void OpsReduce::calc_common_addr(bool need_append) {
    const CompileSettings& settings = parts_of(*this).settings();
    const std::vector<std::string>& listed = settings.mean_shrink_ops.get();
    div_first_ = std::find(listed.begin(), listed.end(), name_) != listed.end();
    const ReduceCommand command = reduce_command(type_, *div_first_);
    const InputList in = counted_inputs(*this, "Reduce", 2);
    const Dims axes = axes_of(*this, *in[0], *in[1]);
    const reduce::Plan plan =
        reduce::plan(known_shape(*this, *in[0]), axes, *div_first_, settings.float_size.get(), name_);
    keep_record(*this, write_reduction(parts_of(*this).writer(), address_book(*this), command_writer(*this, need_append),
                                       name_, output_region(*in[0]), plan, command));
}

// The NPU's reductions sum, average and take the maximum or the minimum; none multiplies,
// so a product is computed while compiling alone.
void OpsProd::calc_common_addr(bool) {
    const InputList in = counted_inputs(*this, "Reduce", 2);
    const Operator& data = content_prepared_of(*in[0]) ? *in[1] : *in[0];
    fail("[ERROR] " + name_ + " Prod of run-time data: its input " + single_quoted(data.name_) + RUN_TIME +
         ", and the NPU has no product reduction (it reduces by Sum, Mean, Max, Min, All and Any alone)");
}

}  // namespace npu::firstgen
