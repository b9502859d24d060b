// The TensorArray operators' hooks (ops_tensor_array.hpp): the array's value list and
// storage, its ports and size, the element shape its writes and scatters set, the reads'
// value copies, the scatter's rows chained along the flow input, and the gather's shape.
// Plain C++.
#include "ir/value_writes.hpp"
#include "ops_tensor_array.hpp"

#include <algorithm>
#include <vector>

#include "common/address_spaces.hpp"
#include "common/shape_math.hpp"
#include "exec_state.hpp"
#include "native_writes.hpp"
#include "op_protocol.hpp"
#include "op_services.hpp"
#include "ops_control.hpp"
#include "operator_writes.hpp"
#include "ops_views.hpp"

namespace npu::firstgen {

namespace {

// The shape steps' opening: done at once (an input never runs) or not yet (an input has
// no shape); none when the step goes on.
std::optional<bool> shape_step_opening(Operator& op) {
    if (input_not_executed(op)) return true;
    if (!inputs_shaped(op)) return false;
    return std::nullopt;
}

// The inputs, refused by their count.
InputList counted_inputs(Operator& op, const std::string& error) {
    InputList in = inputs_of(op);
    if (static_cast<int64_t>(in.size()) != op.input_num_) fail(error);
    return in;
}

// Input 0 of an operator that reads an array; "[BUG] " naming it when it reads none.
Operator& first_input(Operator& op) {
    const InputList in = inputs_of(op);
    if (in.empty()) fail("[BUG] " + op.name_ + " " + op.type_ + " reads no array");
    return *in[0];
}

std::string ops_error(const Operator& op, const char* what) { return "[ERROR] " + op.name_ + " " + what; }

// Whether a reader of a read needs the value in a buffer: its commands read it on the NPU
// (its device runs there, or its commands do whatever the device says: a reduction, a
// slice, a Transpose's copies), a Merge reads it (its copies run on the NPU), or its MCU
// words name where it lies, fixed while compiling (a two-input MCU operator). An MCU
// reader that takes it through the read's record finds the element there, which the
// read's routine places at run time.
bool needs_buffer(Operator& reader) {
    return reader.reads_data_on_npu() || reader.type_ == "Merge" || reader.words_name_input_places();
}

// Whether the read `read` needs its value copy: a reader needs the value in a buffer, or a
// reader that aliases the read (a Switch, its port, an Identity, or a view: Reshape,
// ExpandDims, Squeeze) passes it on to any reader or is a model output (its value is
// copied into the output area on the NPU). The alias's record, written while compiling,
// names the read's place, which the read has only at run time: no reader behind an alias
// finds the element, on the NPU or the MCU.
bool needs_value_copy(Operator& read) {
    for (Operator* reader : read.outputs()) {
        if (needs_buffer(*reader)) return true;
        const bool passes_on = reader->use_ref_ || isa<OpsView>(reader);
        if (!passes_on || reader->ref_op() != &read) continue;
        if (is_graph_output(reader->io_type_.text()) || !reader->outputs().empty()) return true;
    }
    return false;
}

}  // namespace

int64_t tensor_array_bytes(int64_t elements, const std::vector<int64_t>& element_shape, int64_t float_size) {
    return checked_add(float_size, checked_mul(checked_mul(elements, count_at_least_one(element_shape)), float_size));
}

OpsTensorArrayV3& tensor_array_of(Operator& op, Operator& handle) {
    auto* array = dyn_cast<OpsTensorArrayV3>(&shown(handle));
    if (!array) fail("[ERROR] " + op.name_ + " handle " + handle.name_ + " is no TensorArrayV3");
    if (!array->array_size_) fail("[ERROR] " + op.name_ + " TensorArray " + array->name_ + " has no size yet");
    return *array;
}

void OpsTensorArrayV3::take_element_shape(Operator& writer, const std::vector<int64_t>& shape, const char* mismatch) {
    if (!element_shape_ || element_shape_->empty()) element_shape_ = shape;
    else if (*element_shape_ != shape) fail(ops_error(writer, mismatch));
}

bool OpsTensorArrayV3::gen_shape() {
    if (auto done = shape_step_opening(*this)) return *done;
    const InputList in = counted_inputs(*this, ops_error(*this, "TensorArrayV3 input_ops error!"));
    require(*this, content_prepared_of(*in[0]), "TensorArrayV3 input op0 must be prepared");
    require(*this, dynamic_size_attr_.has_value(), "TensorArrayV3 attribute dynamic_size could not be read");
    dynamic_size_ = *dynamic_size_attr_;
    require(*this, !dynamic_size_,
            "TensorArrayV3 dynamic size is not supported: its attribute dynamic_size is true, where the NPU computes "
            "false alone");
    const std::vector<double> size = numbers_of(in[0]->value_state.value(), name_);
    require(*this, !size.empty(), "TensorArrayV3 input op0 has no value");
    const int64_t elements = integers({size[0]}, *this, "array sizes")[0];
    require(*this, elements >= 0, "TensorArrayV3 size must not be negative");
    // every element takes at least one number of the array's address space
    require(*this, elements <= (SPACE_BYTES - float_size(*this)) / float_size(*this),
            "TensorArrayV3 size " + std::to_string(elements) + " needs more than the " + std::to_string(SPACE_BYTES) +
                " bytes an NPU address space holds");
    // shaped again, the array keeps the element shape a write or scatter set
    array_size_ = size[0];
    shape_ = ir::Shape{elements + 2};
    return true;
}

void OpsTensorArrayV3::calc_prepared_addr() {
    if (!element_shape_) fail(ops_error(*this, "TensorArrayV3 has no element shape: nothing writes into it"));
    const int64_t elements = shape_ ? (*shape_)[0] - 2 : 0;
    size_ = tensor_array_bytes(elements, *element_shape_, float_size(*this));
    require(*this, size_ <= SPACE_BYTES,
            "TensorArrayV3 of " + std::to_string(elements) + " elements of shape " + list_text(*element_shape_) +
                " needs more than the " + std::to_string(SPACE_BYTES) + " bytes an NPU address space holds");
    priv_attr_ = *element_shape_;
    const AddressTriple at = address_of(*this, 0);
    const ir::ValueSlot count = hardware_form(*this, ir::ValueSlot(ir::Bulk(std::vector<double>{*array_size_})));
    const ir::Values<uint16_t>* codes = count.get() ? count->as<uint16_t>() : nullptr;
    if (!codes || codes->size() != 1)
        fail("[BUG] " + name_ + " size word needs a 16-bit code: Config.CTYPES_FLOAT must be ctypes.c_uint16");
    value_state.hard = count;
    // the handle and the flow stand for the storage's first numbers (the array's shape): a
    // loop that carries either copies them before any write, so they are loaded as zeros
    // behind the size word, as far as the storage goes
    const int64_t carried = std::min<int64_t>(shape_ ? (*shape_)[0] : 1, size_ / float_size(*this));
    std::vector<uint16_t> loaded(static_cast<size_t>(std::max<int64_t>(carried, 1)), 0);
    loaded[0] = (*codes)[0];
    const native::CmdVector word{static_cast<uint32_t>(addr_para_.cpu_type), int32_field(at.cpu_offs, "cpu_offs"),
                                 static_cast<uint32_t>(loaded.size()), loaded.data()};
    parts_of(*this).writer().constant(word);
    addr_para_.record(at.cpu_offs, -1, -1, size_, 0, 0);
    report_addr(*this, size_, 0, 0, at.common_offs);
}

ir::OpRef OpsTensorArrayV3::make_port_operator(const std::string& name, int64_t) {
    ir::OpRef made = op_services().make_operator("OpsTensorArrayV3_1", *this);
    if (!isa<OpsTensorArrayV3_1>(as_firstgen(made.get()))) fail("[BUG] the factory made no OpsTensorArrayV3_1 for " + name_);
    made->name_ = name;
    return made;
}

bool OpsTensorArrayV3_1::gen_shape() {
    if (auto done = shape_step_opening(*this)) return *done;
    Operator& array = first_input(*this);
    alias_once(*this, array);
    use_ref_ = true;
    shape_ = shown_shape(array);
    return true;
}

void OpsTensorArrayV3_1::calc_common_addr(bool) { take_over_output_region(*this); }

bool OpsTensorArraySizeV3::gen_shape() {
    if (auto done = shape_step_opening(*this)) return *done;
    counted_inputs(*this, ops_error(*this, "TensorArraySizeV3 input_ops error!"));
    shape_ = ir::Shape{};
    size_ = output_bytes(*this, {});
    return true;
}

void OpsTensorArraySizeV3::prepare_content() {
    if (input_not_executed(*this)) return;
    const double size = *tensor_array_of(*this, first_input(*this)).array_size_;
    ir::write_value_field(value_state, ir::Bulk(std::vector<double>{size}));
    is_content_prepared_ = true;
}

bool OpsTensorArrayWriteV3::gen_shape() {
    if (auto done = shape_step_opening(*this)) return *done;
    const InputList in = counted_inputs(*this, ops_error(*this, "TensorArrayWriteV3 input_ops error!"));
    tensor_array_of(*this, *in[0]).take_element_shape(*this, known_shape(*this, *in[2]),
                                                      "TensorArray write error: write op with different shape");
    alias_once(*this, *in[0]);
    use_ref_ = true;
    shape_ = shown_shape(*in[0]);
    size_ = 0;
    return true;
}

bool OpsTensorArrayReadV3::gen_shape() {
    if (auto done = shape_step_opening(*this)) return *done;
    const InputList in = counted_inputs(*this, ops_error(*this, "TensorArrayReadV3 input_ops error!"));
    const OpsTensorArrayV3& array = tensor_array_of(*this, *in[0]);
    // the flow orders the read after the writes: the array's own flow (its port, a write's
    // or a scatter's, passed on through the loop's Enters, Merges and Switches), which holds
    // no data. A value computed from it (an operator of its own that reads inputs) is no
    // flow the commands can follow: the read would take that value's place
    Operator& flow = shown(*in[2]);
    if (&flow != &array && !isa<OpsRefBase>(&flow) && !isa<MergeOp>(&flow) &&
        flow.type_.rfind("TensorArray", 0) != 0 && !flow.input_links().empty())
        fail("[ERROR] " + name_ + " TensorArrayReadV3 reads its flow from " + in[2]->name_ + " (" + in[2]->type_ +
             "), which is no flow of the TensorArray " + array.name_ +
             ": a read takes the flow that the TensorArray or its writes give, passed on unchanged");
    if (!array.element_shape_)
        fail(ops_error(*this, "TensorArrayReadV3 reads an array whose element shape no write or scatter has set"));
    shape_ = *array.element_shape_;
    size_ = 0;
    return true;
}

void OpsTensorArrayReadV3::zt_expand_ops() {
    const std::vector<Operator*> readers = outputs();
    need_expand_ = false;
    if (!readers.empty() && !needs_value_copy(*this)) return;
    const ir::OpRef made = op_services().make_operator("OpsValueCopy", *this);
    Operator& copy = firstgen_operator(*made);
    copy.name_ = name_ + "(value_copy)";
    init_in_graph(copy, {this}, readers, this, Position::After);
}

bool OpsValueCopy::gen_shape() {
    if (auto done = shape_step_opening(*this)) return *done;
    shape_ = shown_shape(*counted_inputs(*this, "[BUG] " + name_ + " ValueCopy reads no read")[0]);
    size_ = output_bytes(*this, *shape_);
    return true;
}

void OpsValueCopy::prepare_content() {
    if (input_not_executed(*this) || inputs_of(*this).empty()) return;
    Operator& read = *inputs_of(*this)[0];
    if (!content_prepared_of(read)) return;
    ir::write_value_field(value_state, shown_value(read));
    is_content_prepared_ = true;
}

void OpsValueCopy::calc_common_addr(bool need_append) { calc_mcu_addr(*this, need_append); }

bool OpsTensorArrayScatterV3::gen_shape() {
    if (auto done = shape_step_opening(*this)) return *done;
    const InputList in = counted_inputs(*this, ops_error(*this, "TensorArrayScatterV3 input_ops error!"));
    const std::vector<int64_t>& indices = known_shape(*this, *in[1]);
    const std::vector<int64_t>& rows = known_shape(*this, *in[2]);
    require(*this, !indices.empty() && !rows.empty() && indices[0] == rows[0],
            "TensorArrayScatterV3 input shape is not match");
    tensor_array_of(*this, *in[0]).take_element_shape(*this, std::vector<int64_t>(rows.begin() + 1, rows.end()),
                                                      "TensorArrayScatterV3 error: write op with different shape");
    alias_once(*this, *in[0]);
    use_ref_ = true;
    shape_ = shown_shape(*in[0]);
    size_ = 0;
    return true;
}

void OpsTensorArrayScatterV3::zt_expand_ops() {
    const InputList in = inputs_of(*this);
    if (in.size() < 4) fail(ops_error(*this, "TensorArrayScatterV3 input_ops error!"));
    const int64_t rows = known_shape(*this, *in[2]).at(0);
    for (int64_t i = 0; i < rows; ++i) {
        const ir::OpRef made = op_services().make_operator("OpsTensorArrayScatterV3_1", *this);
        auto* row = dyn_cast<OpsTensorArrayScatterV3_1>(&firstgen_operator(*made));
        if (!row) fail("[BUG] " + name_ + " rows are no TensorArrayScatterV3_1");
        row->name_ = name_ + (i > 0 ? ":" + std::to_string(i) : std::string());
        row->aux_ = i;
        init_in_graph(*row, inputs_of(*this), {this}, this, Position::Before);
    }
    need_expand_ = false;
}

bool OpsTensorArrayScatterV3_1::gen_shape() {
    if (auto done = shape_step_opening(*this)) return *done;
    const InputList in = counted_inputs(*this, "[BUG] TensorArrayScatterV3_1 input ops error");
    const std::vector<int64_t>& rows = known_shape(*this, *in[2]);
    if (rows.empty()) fail("[BUG] TensorArrayScatterV3_1 input ops error");
    shape_ = ir::Shape(rows.begin() + 1, rows.end());
    size_ = 0;
    return true;
}

void OpsTensorArrayScatterV3_1::insert(const std::vector<Operator*>& input_ops, const std::vector<Operator*>& output_ops) {
    if (input_ops.size() < 4 || output_ops.empty()) fail("[BUG] TensorArrayScatterV3_1 input ops error");
    set_input_operators(std::vector<ir::Operator*>(input_ops.begin(), input_ops.end()));
    set_output_operators(std::vector<ir::Operator*>(output_ops.begin(), output_ops.end()));
    for (size_t k = 0; k < 3; ++k) input_ops[k]->output_links().emplace_back(this);
    Operator& scatter = *output_ops[0];
    for (ir::OpRef& link : input_ops[3]->output_links())
        if (link == &scatter) {
            link = ir::OpRef(this);
            break;
        }
    std::vector<ir::OpRef>& scatter_inputs = scatter.input_links();
    if (scatter_inputs.size() < 4) fail("[BUG] " + scatter.name_ + " has no flow input");
    scatter_inputs[3] = ir::OpRef(this);
}

void OpsTensorArrayScatterV3_1::calc_common_addr(bool need_append) {
    priv_attr_ = {aux_};
    calc_mcu_addr(*this, need_append);
}

bool OpsTensorArrayGatherV3::gen_shape() {
    if (auto done = shape_step_opening(*this)) return *done;
    const InputList in = counted_inputs(*this, ops_error(*this, "TensorArrayGatherV3 input_ops error!"));
    const std::vector<int64_t>& indices = known_shape(*this, *in[1]);
    const OpsTensorArrayV3& array = tensor_array_of(*this, *in[0]);
    if (indices.empty() || !array.element_shape_)
        fail(ops_error(*this, "TensorArrayGatherV3 needs its indices' count and the array's element shape"));
    ir::Shape shape{indices[0]};
    shape.insert(shape.end(), array.element_shape_->begin(), array.element_shape_->end());
    shape_ = shape;
    size_ = output_bytes(*this, shape);
    return true;
}

void OpsTensorArrayGatherV3::calc_common_addr(bool need_append) { calc_mcu_addr(*this, need_append); }

}  // namespace npu::firstgen
