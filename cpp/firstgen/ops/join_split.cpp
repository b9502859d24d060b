// The joining and splitting operators' hooks: the shape steps of Concat, Pack, Split and
// Unpack and of the port operators, their compile-time values, the port operators that
// Split and Unpack make for the parts read, and the commands (the join's matrix copies or
// its last-axis form, the MCU command, or none for a view). Plain C++
// (bind_ops_join_split.cpp decodes the node's attributes and registers the host members).
#include "common/quoted_text.hpp"
#include "common/shape_math.hpp"
#include "ir/value_writes.hpp"
#include "native_writes.hpp"
#include "op_catalogue.hpp"
#include "op_protocol.hpp"
#include "op_services.hpp"
#include "ops_join_split.hpp"
#include "slice_plans.hpp"
#include "value_folds.hpp"

namespace npu::firstgen {
namespace {

// The shape steps check that the value holds exactly one number before they call this. The
// compile-time value steps do not, so there at(0) is what stops an empty value.
int64_t first_integer(Operator& op, Operator& input, const char* what) {
    return integers(numbers_of(shown_value(input), op.name_), op, what).at(0);
}

// A port operator's part of its producer: the producer's shape without its first entry
// (the number of parts), `port` within that number.
Dims part_shape(Operator& port_op, Operator& producer, int64_t port, const char* type) {
    const Dims& whole = known_shape(port_op, producer);
    // The emptiness test comes first so that a scalar producer is refused before whole[0] is read.
    // For a producer of shape [3, 4, 5], ports 0 to 2 each get [4, 5] and port 3 is refused.
    require(port_op, !whole.empty() && port >= 0 && port < whole[0],
            std::string(type) + " port " + std::to_string(port) + " is outside the parts of " + producer.name_);
    return Dims(whole.begin() + 1, whole.end());
}

// Output `port` of the producer's known value, whose first axis counts the parts.
void take_part(Operator& port_op, Operator& producer, int64_t port) {
    ir::write_value_field(port_op.value_state,
                          part_fold(bulk_of(shown_value(producer), producer.name_), known_shape(port_op, producer), port));
    // Set after the write, so a fold that throws does not leave the port marked as prepared
    // without a value.
    port_op.is_content_prepared_ = true;
}

// A port operator's output: its part of the producer's data, no command of its own.
void address_part(Operator& port_op, Operator& producer, int64_t port) {
    const Region at = output_region(producer);
    // Parts lie one after another, so the port's own size_ is also the stride between them and
    // must be set by the shape step first. With the producer at offset 1000 and a size_ of 40,
    // port 2 starts at 1080. The checked arithmetic guards the offset against overflow.
    keep_record(port_op, AddressRecord{checked_add(at.offset, checked_mul(port, port_op.size_)), -1, -1,
                                       port_op.size_, 0, 0});
    // The offset counts within the producer's memory area, so the area's type has to be taken over
    // with it.
    port_op.addr_para_.set_cpu_type(at.cpu_type);
}

// An operator that is a view of its data input: its record is the input's place.
void address_as_input(Operator& op, Operator& input, int64_t size) {
    // The size is the caller's choice: Split passes the size recorded for its input, Unpack its
    // own size_.
    const Region at = output_region(input);
    keep_record(op, AddressRecord{at.offset, -1, -1, size, 0, 0});
    op.addr_para_.set_cpu_type(at.cpu_type);
}

// Replaces the whole list, so running the address step again does not pile up attributes.
void set_mcu_attrs(Operator& op, std::initializer_list<int64_t> attrs) {
    op.priv_attr_.assign(attrs.begin(), attrs.end());
}

// An operator without inputs throws at at(0). Further inputs are not looked at here, because the
// shape steps of the callers refuse any count but one. The reference is to the operator itself, so
// it outlives the local list.
Operator& only_input(Operator& op) {
    const InputList in = inputs_of(op);
    return *in.at(0);
}

}  // namespace

// The inputs to be joined, in link order, without the axis input, whose position depends on the
// kind of join. The result is a copy, so erasing from it leaves the operator's links alone.
std::vector<Operator*> OpsConcatBase::data_inputs() {
    std::vector<Operator*> in = inputs_of(*this);
    if (!in.empty()) in.erase(in.begin() + static_cast<long>(axis_position(in.size())));
    return in;
}

// The axis is checked before the early returns, so one known only at run time is refused even when
// an input is not executed or has no shape yet. A false result means the inputs are not all
// shaped, and nothing has been stored by then.
bool OpsConcatBase::gen_shape() {
    const InputList in = inputs_of(*this);
    const std::string type = label();
    // Two is the least that makes sense: the axis and one data input.
    if (in.size() < 2) fail("[ERROR] " + name_ + " " + input_count_error(*this, type, 2, true));
    Operator& axis = *in[axis_position(in.size())];
    require(*this, shown_prepared(axis), type + " input op" + (axis_position(in.size()) ? "[-1]" : "0") +
                                             " must be prepared: its axis " + single_quoted(axis.name_) + RUN_TIME);
    require(*this, numbers_of(shown_value(axis), name_).size() == 1,
            type + " input_ops[" + axis_label() + "] error!");
    if (input_not_executed(*this)) return true;
    if (!inputs_shaped(*this)) return false;
    std::vector<Dims> shapes;
    for (Operator* d : data_inputs()) shapes.push_back(*shown_shape(*d));
    const JoinShape join = concat_shape(shapes, first_integer(*this, axis, "Concat axis"), name_);
    // The address step works from this stored axis, while prepare_content reads the axis input
    // again.
    axis_ = join.axis;
    shape_ = join.shape;
    size_ = output_bytes(*this, join.shape);
    axis_last_optimize_ = join.last_axis;
    // A join along the last axis is not done by matrix copies. The operator is turned into a CPU
    // Transpose here, and calc_common_addr later passes this type id on to the last-axis form.
    if (axis_last_optimize_) {
        device_ = "cpu";
        type_ = "Transpose";
        type_id_ = known_type_id("Transpose");
    }
    return true;
}

// Leaves the value unset, without an error, while any input is unknown; the join is then done by
// commands at run time.
void OpsConcatBase::prepare_content() {
    if (input_not_executed(*this) || !inputs_prepared(*this)) return;
    const InputList in = inputs_of(*this);
    const int64_t axis = first_integer(*this, *in.at(axis_position(in.size())), "Concat axis");
    std::vector<ir::Bulk> values;
    std::vector<Dims> shapes;
    // Values and shapes are filled in the same pass, so entry i of both belongs to the same input.
    for (Operator* d : data_inputs()) {
        values.push_back(bulk_of(shown_value(*d), d->name_));
        shapes.push_back(known_shape(*this, *d));
    }
    ir::write_value_field(value_state, concat_fold(values, shapes, axis));
    is_content_prepared_ = true;
}

void OpsConcatBase::calc_common_addr(bool need_append) {
    require(*this, shape_.has_value(), "Concat shape is not computed yet (gen_shape first)");
    std::vector<Region> regions;
    std::vector<Dims> shapes;
    for (Operator* d : data_inputs()) {
        regions.push_back(output_region(*d));
        shapes.push_back(known_shape(*this, *d));
    }
    const CommandWriter writer = command_writer(*this, need_append);
    // Either form returns the record to keep, but only the last-axis form also sets private
    // attributes and need_fw_.
    if (!axis_last_optimize_) {
        keep_record(*this, write_join_copies(parts_of(*this).writer(), address_book(*this), writer, regions, shapes,
                                             *shape_, axis_));
        return;
    }
    const LastAxisJoin join = write_last_axis_join(parts_of(*this).writer(), address_book(*this), writer, regions,
                                                   *shape_, type_id_, float_size(*this));
    priv_attr_.assign(join.priv_attr.begin(), join.priv_attr.end());
    need_fw_ = true;
    keep_record(*this, join.record);
}

bool OpsPack::gen_shape() {
    if (input_not_executed(*this)) return true;
    if (!inputs_shaped(*this)) return false;
    const InputList in = inputs_of(*this);
    const int64_t n = static_cast<int64_t>(in.size());
    // Both limits are inclusive: a count equal to input_num_ or to MAX_INPUT_OPS_NUM passes.
    if (n < input_num_ || n > MAX_INPUT_OPS_NUM)
        fail("[ERROR] " + name_ + " OpsPack input_ops num " + std::to_string(n) + " error!");
    // Built from the first input's shape and the number of inputs.
    shape_ = pack_shape(*shown_shape(*in[0]), n, *dim_, name_);
    size_ = output_bytes(*this, *shape_);
    return true;
}

void OpsPack::prepare_content() {
    if (input_not_executed(*this) || !inputs_prepared(*this)) return;
    std::vector<ir::Bulk> values;
    std::vector<Dims> shapes;
    for (Operator* in : inputs_of(*this)) {
        values.push_back(bulk_of(shown_value(*in), in->name_));
        shapes.push_back(known_shape(*this, *in));
    }
    ir::write_value_field(value_state, pack_fold(values, shapes, *dim_));
    is_content_prepared_ = true;
}

void OpsPack::calc_common_addr(bool need_append) { calc_mcu_addr(*this, need_append); }

void OpsPack::fill_vacancy_data(bool need_fill) {
    fill_vacancy_data_of(*this, need_fill, static_cast<int64_t>(input_links().size()));
}

bool OpsSplit::gen_shape() {
    if (input_not_executed(*this)) return true;
    if (!inputs_shaped(*this)) return false;
    const InputList in = inputs_of(*this);
    if (in.size() != 2) fail("[ERROR] " + name_ + " " + input_count_error(*this, "Split", 2));
    require(*this, shown_prepared(*in[0]),
            "Split input op0 must be prepared!: its axis " + single_quoted(in[0]->name_) + RUN_TIME);
    require(*this, numbers_of(shown_value(*in[0]), name_).size() == 1, "Split input_ops[0] error!");
    // Holding a single number is not enough: an axis of shape [1] passes the check above and is
    // refused here, since a scalar's shape is empty.
    require(*this, shown_shape(*in[0])->empty(),
            "Split axis must be a scalar, not of shape " + list_text(*shown_shape(*in[0])));
    require(*this, num_split_.has_value(), "Split has no num_split attribute");
    const SplitShape split = split_shape(*shown_shape(*in[1]), first_integer(*this, *in[0], "Split axis"),
                                         *num_split_, name_);
    axis_ = split.axis;
    // The parts already lie in the input as the output needs them, so the Split becomes a view.
    // The address step reads optimize_ to choose between this view and an MCU command, which is
    // why the shape step must run first.
    if (split.alias) {
        optimize_ = true;
        device_ = "npu";
        alias_once(*this, *in[1]);
    }
    // The first entry counts the parts, as the ports rely on. Splitting [2, 6] along axis 1 into 3
    // gives [3, 2, 2], and each port drops the 3 to get [2, 2].
    shape_ = split.shape;
    size_ = output_bytes(*this, split.shape);
    return true;
}

void OpsSplit::prepare_content() {
    if (input_not_executed(*this) || !inputs_prepared(*this)) return;
    const InputList in = counted_inputs(*this, "Split", 2);
    require(*this, num_split_.has_value(), "Split has no readable num_split attribute");
    ir::write_value_field(value_state, split_fold(bulk_of(shown_value(*in[1]), in[1]->name_), known_shape(*this, *in[1]),
                                   first_integer(*this, *in[0], "Split axis"), *num_split_));
    is_content_prepared_ = true;
}

void OpsSplit::calc_common_addr(bool need_append) {
    const InputList in = inputs_of(*this);
    if (in.size() != 2) fail("[ERROR] " + name_ + " " + input_count_error(*this, "Split", 2));
    if (optimize_) {
        // Uses the size in the input's own record, so the input must have its address before this
        // operator.
        address_as_input(*this, *in[1], in[1]->addr_para_.cpu_size);
        return;
    }
    // The number of parts is the command's only attribute and is put in place before the command
    // is made.
    set_mcu_attrs(*this, {*num_split_});
    calc_mcu_addr(*this, need_append);
}

bool SplitPort::gen_shape() {
    if (input_not_executed(*this)) return true;
    if (!inputs_shaped(*this)) return false;
    use_ref_ = false;
    const InputList in = inputs_of(*this);
    if (in.size() != 1) fail("[ERROR] " + name_ + " " + input_count_error(*this, "Split_1", 1));
    alias_once(*this, *in[0]);
    shape_ = part_shape(*this, *in[0], aux_, "Split_1");
    // address_part multiplies this size by the port number to find where the part starts.
    size_ = output_bytes(*this, *shape_);
    return true;
}

// The port's share of a known value: each part of a Split or an Unpack in turn.
template <class Base>
void PartPort<Base>::prepare_content() {
    // aux_ is the part number given by make_port; part_shape checks its range in the shape step.
    if (input_not_executed(*this) || !inputs_prepared(*this)) return;
    take_part(*this, only_input(*this), aux_);
}

// The append flag is ignored because a port writes no command.
template <class Base>
void PartPort<Base>::calc_common_addr(bool) {
    address_part(*this, only_input(*this), aux_);
}

// The member bodies above are visible only in this source file, so each base used elsewhere must
// be instantiated here. A port on another base needs a line of its own.
template class PartPort<OpsRefBase>;
template class PartPort<OpsBase>;

bool OpsUnpack::gen_shape() {
    if (input_not_executed(*this)) return true;
    if (!inputs_shaped(*this)) return false;
    const InputList in = inputs_of(*this);
    if (in.size() != 1) fail("[ERROR] " + name_ + " " + input_count_error(*this, "Unpack", 1));
    // Checked here because the later steps dereference both attributes without asking again.
    require(*this, dim_.has_value() && num_.has_value(), "Unpack has no axis or num attribute");
    const UnpackShape unpack = unpack_shape(*shown_shape(*in[0]), *dim_, *num_, name_);
    if (unpack.alias) {
        optimize_ = true;
        device_ = "npu";
        alias_once(*this, *in[0]);
    }
    shape_ = unpack.shape;
    size_ = output_bytes(*this, unpack.shape);
    return true;
}

void OpsUnpack::prepare_content() {
    if (input_not_executed(*this) || !inputs_prepared(*this)) return;
    Operator& input = only_input(*this);
    ir::write_value_field(value_state, unpack_fold(bulk_of(shown_value(input), input.name_), known_shape(*this, input), *dim_, *num_));
    is_content_prepared_ = true;
}

void OpsUnpack::calc_common_addr(bool need_append) {
    if (optimize_) {
        address_as_input(*this, only_input(*this), size_);
        return;
    }
    // The order is the axis first, then the number of parts.
    set_mcu_attrs(*this, {*dim_, *num_});
    calc_mcu_addr(*this, need_append);
}

// Takes its part as SplitPort does, but without making an alias of the producer.
bool UnpackPort::gen_shape() {
    if (input_not_executed(*this)) return true;
    if (!inputs_shaped(*this)) return false;
    const InputList in = inputs_of(*this);
    if (in.size() != 1) fail("[BUG] Unpack_1 input_ops error!");
    shape_ = part_shape(*this, *in[0], aux_, "Unpack_1");
    size_ = output_bytes(*this, *shape_);
    return true;
}

namespace {

// The port operator of class `cls` (the catalogue's) for part `port` of `producer`, named
// `name`: made like the producer, then given its own name and part.
template <class Port>
ir::OpRef make_port(Operator& producer, const char* cls, const std::string& name, int64_t port) {
    ir::OpRef made = op_services().make_operator(cls, producer);
    // The factory picks the class by its text name, so the cast confirms that it matches Port
    // before any field is set.
    auto* part = dyn_cast<Port>(as_firstgen(made.get()));
    if (!part) fail(std::string("[BUG] the factory made no ") + cls + " for " + producer.name_);
    part->name_ = name;
    // Not range-checked here; a port outside the parts is refused when its shape step runs.
    part->aux_ = port;
    part->need_expand_ = false;
    return made;
}

}  // namespace

// The template argument and the class name must stay in step, or make_port fails.
ir::OpRef OpsSplit::make_port_operator(const std::string& name, int64_t port) {
    return make_port<SplitPort>(*this, "OpsSplit_1", name, port);
}

ir::OpRef OpsUnpack::make_port_operator(const std::string& name, int64_t port) {
    return make_port<UnpackPort>(*this, "OpsUnpack_1", name, port);
}

}  // namespace npu::firstgen
