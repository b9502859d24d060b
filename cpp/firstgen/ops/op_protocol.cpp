/*
 * Reads operators and their inputs for the operator families and refuses, by the operator's name,
 * what is missing or unusable. An input's shape, value and readiness are looked up through shown,
 * which follows aliases that read through to the operator holding the data; the execution mark is
 * read from the input itself. Values that hold a number buffer are handled here, while other host
 * values go to the installed operator services. Registering an alias first asks the tables of
 * kinds whether a view is allowed, then records the link on both operators.
 */
#include "op_protocol.hpp"

#include <cstdio>

#include "common/shape_math.hpp"
#include "exec_state.hpp"
#include "native_writes.hpp"
#include "op_factory_table.hpp"
#include "op_services.hpp"
#include "ops_aliases.hpp"
#include "value_forms.hpp"

namespace npu::firstgen {

// The walk stops at the first operator that does not read through or has no target. With a
// aliasing b and b aliasing c, both reading through, a shows c; if b does not read through, a
// shows b although b has a target. The operators passed are kept in path and tested before each
// step, so a closed chain ends in a refusal instead of an endless loop.
Operator& shown(Operator& op) {
    std::vector<Operator*> path;
    Operator* at = &op;
    while (at->use_ref_ && at->ref_op()) {
        refuse_alias_cycle(path, *at);
        path.push_back(at);
        at = at->ref_op();
    }
    return *at;
}

const std::optional<ir::Shape>& shown_shape(Operator& op) { return shown(op).shape_; }
const ir::ValueSlot& shown_value(Operator& op) { return shown(op).value_state.value(); }
bool shown_prepared(Operator& op) { return shown(op).is_content_prepared_; }
bool content_prepared_of(Operator& op) {
    return isa<OpsRefBase>(op) ? shown_prepared(op) : op.is_content_prepared_;
}
int64_t shown_size(Operator& op) { return shown(op).size_; }

ir::ValueSlot hardware_form(const ir::ValueSlot& value, HardwareFloat type) {
    // This is refused before the value is looked at, so below it a format that is not Fp16Codes is
    // taken as Single.
    if (type == HardwareFloat::Other) fail("[ERROR] Config.CTYPES_FLOAT must be ctypes.c_uint16 or ctypes.c_float");
    const bool half = type == HardwareFloat::Fp16Codes;
    if (const ir::Bulk* bulk = value.get()) return hardware_form(*bulk, half ? HardFloat::Half : HardFloat::Single);
    return op_services().host_hardware_form(value, type);
}

ir::ValueSlot hardware_form(const Operator& op, const ir::ValueSlot& value) {
    return hardware_form(value, parts_of(op).settings().hardware_float);
}

// The form is stored in op's own value state, not in that of the operator it shows. A form already
// there is returned as it stands and is not compared with the value again.
const ir::ValueSlot& filled_hard_value(Operator& op) {
    ir::ValueState& s = op.value_state;
    const HardState state = hard_state(s.hard);
    // The services are asked only about a host value; an unset form is filled without them having
    // to judge it.
    if (state == HardState::Unset || (state == HardState::HostValue && op_services().host_value_empty(s.hard)))
        s.hard = hardware_form(op, s.value());
    return s.hard;
}

// The InputList holds its own vector, so links changed later do not show in it. It keeps only a
// pointer to op, which must outlive it.
InputList inputs_of(Operator& op) { return InputList(op, op.inputs()); }

namespace {

// `what` after the operator's type, when it has one (an operator made by hand has none).
std::string typed(const Operator& op, const std::string& what) {
    return op.type_.empty() ? what : op.type_ + " " + what;
}

}  // namespace

// Reads by at, front and back all pass through operator[] and so end here when out of range. The
// back of an empty list asks for position 0 and is refused the same way.
void InputList::refuse() const { fail("[ERROR] " + owner_->name_ + " " + typed(*owner_, "input_ops error!")); }

InputList inputs_at_least(Operator& op, size_t count) {
    InputList in = inputs_of(op);
    require(op, in.size() >= count, typed(op, "input_ops error!"));
    return in;
}

// For a MatMul that takes 2 and has the inputs a, b and c, the text is "MatMul input_ops error: 3
// inputs (a, b, c), where MatMul reads 2 inputs; a control input of the node counts as an input".
// The last clause is left out when there are too few inputs.
std::string input_count_error(const Operator& op, const std::string& type, size_t takes, bool at_least) {
    const std::vector<Operator*> in = op.inputs();
    auto counted = [](size_t n) { return std::to_string(n) + (n == 1 ? " input" : " inputs"); };
    std::string names;
    for (const Operator* input : in) names += (names.empty() ? "" : ", ") + input->name_;
    return type + " input_ops error: " + counted(in.size()) + (in.empty() ? "" : " (" + names + ")") + ", where " + type +
           " reads " + (at_least ? "at least " : "") + counted(takes) +
           (in.size() > takes ? "; a control input of the node counts as an input" : "");
}

InputList counted_inputs(Operator& op, const std::string& type, size_t takes, bool at_least) {
    InputList in = inputs_of(op);
    if (at_least ? in.size() < takes : in.size() != takes)
        fail("[ERROR] " + op.name_ + " " + input_count_error(op, type, takes, at_least));
    return in;
}

// Reads the shape stored in op itself, without following aliases, unlike known_shape, which takes
// the shape an input shows.
const ir::Shape& own_shape(Operator& op) {
    if (!op.shape_) fail("[BUG] " + op.name_ + " " + typed(op, "has no shape yet: gen_shape has not run"));
    return *op.shape_;
}

std::vector<std::string> exe_infos(const std::vector<Operator*>& ops) {
    std::vector<std::string> out;
    out.reserve(ops.size());
    for (Operator* op : ops) out.push_back(op->exe_info_);
    return out;
}


// False for an operator without inputs, whereas inputs_shaped and inputs_prepared are true for
// one, since no input fails their test.
bool input_not_executed(Operator& op) {
    for (Operator* in : inputs_of(op))
        if (in->exe_info_ == NO_EXE) return true;
    return false;
}

bool inputs_shaped(Operator& op) {
    for (Operator* in : inputs_of(op))
        if (!shown_shape(*in)) return false;
    return true;
}

bool inputs_prepared(Operator& op) {
    for (Operator* in : inputs_of(op))
        if (!shown_prepared(*in)) return false;
    return true;
}

void require_view_kind(const Operator& op, const Operator& target) {
    const std::optional<ir::ViewForm> view = view_form_of(op.type_);
    if (!view && op.type_.empty()) return;  // an operator of no kind (a host's own base) aliases as its class does
    if (!view)
        fail("[BUG] " + op.name_ + " " + op.type_ + " would be a view of " + target.name_ +
             ", where the table of kinds holds no row of its kind");
    // Skip, Whole and Part all pass; registration makes no difference between them.
    if (*view == ir::ViewForm::Copy)
        fail("[BUG] " + op.name_ + " " + op.type_ + " would be a view of " + target.name_ +
             ", where the table of kinds makes it a copy");
}

// The kind is checked first, so a refusal leaves both operators unchanged. The target's list is
// not searched for op, so calling this twice lists it twice; passes that may run again use
// alias_once.
void reference_register(Operator& op, Operator& target) {
    require_view_kind(op, target);
    target.ops_ref_self_.emplace_back(&op);
    op.set_alias_target(&target);
}

void alias_once(Operator& op, Operator& target) {
    if (op.ref_op() != &target) reference_register(op, target);
}

void require(const Operator& op, bool holds, const std::string& what) {
    if (!holds) fail("[ERROR] " + op.name_ + " " + what);
}

std::string layout_refusal(const std::string& words, const std::string& given) {
    return words + ": its attribute data_format is \"" + given + "\", where the NPU computes \"NCHW\" alone";
}

// When the constructor left no reason, the message says "not read" in its place.
void refuse_unread_attrs(const Operator& op, const std::string& names) {
    fail("[ERROR] " + op.name_ + " " + typed(op, "attributes " + names + " could not be read: ") +
         (op.attrs_error_.empty() ? std::string("not read") : op.attrs_error_));
}

void require_read_attrs(const Operator& op, const std::string& names) {
    if (!op.attrs_error_.empty()) refuse_unread_attrs(op, names);
}

std::vector<double> numbers_of(const ir::ValueSlot& value, const std::string& node) {
    if (const ir::Bulk* bulk = value.get()) return bulk->doubles();
    return op_services().host_numbers_in(value, node).doubles();
}

ir::Bulk bulk_of(const ir::ValueSlot& value, const std::string& node) {
    if (const ir::Bulk* bulk = value.get()) return *bulk;
    // None is refused here so that the message names the node; it does not reach the host
    // services.
    if (value.is_none()) fail("[ERROR] " + node + " has no compile-time value");
    return op_services().host_numbers_in(value, node);
}

std::optional<ir::Bulk> bulk_if_any(const ir::ValueSlot& value) {
    if (const ir::Bulk* bulk = value.get()) return *bulk;
    if (value.is_none()) return std::nullopt;
    try {  // a host value: its numbers, if it holds any
        return op_services().host_numbers_in(value, "a value");
    } catch (const Error& e) {
        // Only a type error means that the value holds no numbers. Any other failure is passed on,
        // so it is not mistaken for an absent value.
        if (e.kind() != ErrorKind::Type) throw;
        return std::nullopt;
    }
}

int64_t float_size(const Operator& op) { return parts_of(op).settings().float_size.get(); }

// The values as integers, fractions dropped as int() does; NaN, an infinity or a value
// beyond 64 bits is refused naming the operator and what the values are.
std::vector<int64_t> integers(const std::vector<double>& values, const Operator& op, const char* what) {
    std::vector<int64_t> out;
    for (double v : values) {
        // Both bounds are 2 to the 63rd as a double, and both are themselves refused, so the cast
        // below is defined for every value that passes. The condition is negated as a whole
        // because NaN fails each comparison and must land in the refusal. The cast drops fractions
        // toward zero: 2.9 gives 2 and -2.9 gives -2.
        if (!(v > -9.2233720368547758e18 && v < 9.2233720368547758e18)) {
            std::string shown;
            // The message shows the start of the whole list, at most eight values, not just the
            // one that failed. Seventeen significant digits tell any two doubles apart and fit the
            // 32 characters of buf.
            for (size_t i = 0; i < values.size() && i < 8; ++i) {
                char buf[32];
                std::snprintf(buf, sizeof buf, "%.17g", values[i]);
                shown += (i ? ", " : "") + std::string(buf);
            }
            fail("[ERROR] " + op.name_ + " " + what + " [" + shown + (values.size() > 8 ? ", ..." : "") +
                 "] is not a list of integers");
        }
        out.push_back(static_cast<int64_t>(v));
    }
    return out;
}

std::vector<int64_t> integer_value(Operator& op, Operator& input, const char* what) {
    return integers(numbers_of(shown_value(input), op.name_), op, what);
}

// The reference points into the operator that input shows, so it follows later changes of that
// shape and must not be kept past that operator.
const std::vector<int64_t>& known_shape(Operator& op, Operator& input) {
    const auto& shape = shown_shape(input);
    require(op, shape.has_value(), "input " + input.name_ + " has no shape yet");
    return *shape;
}

int64_t output_bytes(const Operator& op, const std::vector<int64_t>& shape) {
    return checked_mul(count_at_least_one(shape), float_size(op));
}

}  // namespace npu::firstgen
