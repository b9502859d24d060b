// What the operator families read of an operator and its inputs, typed: the execution and
// readiness tests of the shape and content passes, alias registration, and the value an
// operator shows (an alias that reads through answers from the operator it aliases).
// Plain C++.
#pragma once

#include <optional>
#include <vector>

#include "operator.hpp"
#include "firstgen/native_cmdlib/compile_settings.hpp"

namespace npu::firstgen {

// The operator whose public values `op` shows: `op`, or along its aliases while they read
// through (`_use_ref`). A chain that closes on itself is refused.
Operator& shown(Operator& op);

const std::optional<ir::Shape>& shown_shape(Operator& op);
const ir::ValueSlot& shown_value(Operator& op);
bool shown_prepared(Operator& op);
// `content_prepared` as the host reads it: an aliasing operator's (OpsRefBase) is the one
// it shows, any other operator's its own.
bool content_prepared_of(Operator& op);
int64_t shown_size(Operator& op);

// The value in the hardware number format `type` (the compile's CTYPES_FLOAT): fp16 codes
// (c_uint16) or binary32 numbers (c_float), made from a buffer in one pass; a host value
// of another kind goes through numeric support's `float32_to_floattype`.
ir::ValueSlot hardware_form(const ir::ValueSlot& value, HardwareFloat type);
// The same in the number format of the settings of `op`'s compile (of an operator in no
// compile: the process's).
ir::ValueSlot hardware_form(const Operator& op, const ir::ValueSlot& value);
// The base rule of `hard_value`: the operator's stored form, filled from its value while
// it is unset (None, empty, or a host value that tests false).
const ir::ValueSlot& filled_hard_value(Operator& op);

// An operator's inputs, in order, whose reads by position are checked: a hook that reads an
// input the operator does not have (called before the graph links it, or after a caller set
// its input count) is refused ("[ERROR] <name> <type> input_ops error!") and never reads past
// the list. It reads as the list it holds wherever a list of operators is taken.
class InputList {
public:
    InputList(const Operator& owner, std::vector<Operator*> ops) : owner_(&owner), ops_(std::move(ops)) {}
    Operator* operator[](size_t i) const {
        if (i >= ops_.size()) refuse();
        return ops_[i];
    }
    Operator* at(size_t i) const { return (*this)[i]; }
    Operator* front() const { return (*this)[0]; }
    Operator* back() const { return (*this)[ops_.empty() ? 0 : ops_.size() - 1]; }
    size_t size() const { return ops_.size(); }
    bool empty() const { return ops_.empty(); }
    std::vector<Operator*>::const_iterator begin() const { return ops_.begin(); }
    std::vector<Operator*>::const_iterator end() const { return ops_.end(); }
    const std::vector<Operator*>& list() const { return ops_; }
    operator const std::vector<Operator*>&() const { return ops_; }

private:
    [[noreturn]] void refuse() const;
    const Operator* owner_;
    std::vector<Operator*> ops_;
};

InputList inputs_of(Operator& op);
// The same, refused ("<name> <type> input_ops error!") while `op` has fewer than `count`: a
// hook called before the graph links the operator reads no input that is not there.
InputList inputs_at_least(Operator& op, size_t count);
// What a refusal of an operator of `type` whose input count is not the `takes` its
// operation reads (`at_least`: no fewer) says after the operator's name: the inputs it has
// and the count; a control input of the node links as an input too, which a node with too
// many is told.
std::string input_count_error(const Operator& op, const std::string& type, size_t takes, bool at_least = false);
// The inputs of `op`, refused with "[ERROR] <name> " and input_count_error unless it has
// `takes` (`at_least`: no fewer).
InputList counted_inputs(Operator& op, const std::string& type, size_t takes, bool at_least = false);
// The shape `op` has, refused while its shape step has not given one.
const ir::Shape& own_shape(Operator& op);
// The execution states of `ops`, in order.
std::vector<std::string> exe_infos(const std::vector<Operator*>& ops);

// `_input_op_no_exe()`: some input is marked not to execute.
bool input_not_executed(Operator& op);
// `_input_op_shape_prepared()`: every input shows a shape.
bool inputs_shaped(Operator& op);
// `input_content_prepared(_input_ops)`: every input shows a prepared content.
bool inputs_prepared(Operator& op);

// `init(input_ops, output_ops, relative_op, position)`: the operator takes the execution
// state its inputs give, its place in the order (at the end without `relative`), its links
// between `inputs` and `outputs`, then its shape and content. Placed after (`After`), it
// first takes over the aliases of its one input.
void init_in_graph(Operator& op, const std::vector<Operator*>& inputs, const std::vector<Operator*>& outputs,
                   Operator* relative, Position position);
// `replace_ref_target_op(old)`: the aliases of `old` alias `op` instead.
void replace_ref_target_op(Operator& op, Operator& old);

// An operator aliases another's memory only where the view column of its kind makes it a
// view: the factory table's for a kind a graph names, the step table's for a step the
// compiler makes of one (a Split's ports, an arithmetic's second step). A copy's alias, or
// an alias of a named kind neither table holds, is the compiler's fault ("[BUG] "); an
// operator of no kind (a host's own OpsBase) aliases as its class does. The data check
// and the placement follow the aliases the views make, so a kind the tables gain needs no
// line of theirs.
void require_view_kind(const Operator& op, const Operator& target);
// `reference_register(target)`: `op` aliases `target` and joins its list of aliases
// (require_view_kind first).
void reference_register(Operator& op, Operator& target);
// The shape passes' registration: none when `op` aliases `target` already, so a pass
// that runs again lists no alias twice.
void alias_once(Operator& op, Operator& target);

// Fails with "[ERROR] <name> <what>" unless `holds`.
void require(const Operator& op, bool holds, const std::string& what);
// A layout refusal's words with the attribute the user wrote: "<words>: its attribute
// data_format is "<given>", where the NPU computes "NCHW" alone".
std::string layout_refusal(const std::string& words, const std::string& given);
// Refuses a step that needs the node attributes `names` the constructor could not read,
// naming the operator, the attributes and why (`attrs_error_`).
[[noreturn]] void refuse_unread_attrs(const Operator& op, const std::string& names);
// The same, when the constructor could not read them (`attrs_error_` is set).
void require_read_attrs(const Operator& op, const std::string& names);

// The numbers of a value (a buffer, a number or a nested list), flat, as doubles.
std::vector<double> numbers_of(const ir::ValueSlot& value, const std::string& node);
// The same as a buffer in the value's own element type (a host number as one element):
// "[ERROR] " naming `node` for None, a TypeError for a value that holds no numbers.
ir::Bulk bulk_of(const ir::ValueSlot& value, const std::string& node);
// The buffer of a value that holds numbers; none for None and for a host value without.
std::optional<ir::Bulk> bulk_if_any(const ir::ValueSlot& value);

// The values as integers, fractions dropped as int() does; NaN, an infinity or a value
// beyond 64 bits is refused naming the operator and what the values are.
std::vector<int64_t> integers(const std::vector<double>& values, const Operator& op, const char* what);
// The value `input` shows, as integers (`integers`), for `op`.
std::vector<int64_t> integer_value(Operator& op, Operator& input, const char* what);
// The shape `input` shows, refused by `op`'s name while it shows none.
const std::vector<int64_t>& known_shape(Operator& op, Operator& input);
// The element size every tensor of `op`'s compile is sized by (its FLOAT_SIZE); of an
// operator in no compile, the process's.
int64_t float_size(const Operator& op);
// The bytes of an output of `shape` of `op` (its compile's FLOAT_SIZE each).
int64_t output_bytes(const Operator& op, const std::vector<int64_t>& shape);

}  // namespace npu::firstgen
