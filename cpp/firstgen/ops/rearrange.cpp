// The data-rearranging operators' hooks: shapes, compile-time values, and the commands
// (views, chunk copies or the MCU command; the space-batch operators compute nothing).
// Plain C++.
#include <algorithm>

#include "common/shape_math.hpp"
#include "ir/value_writes.hpp"
#include "native_writes.hpp"
#include "common/quoted_text.hpp"
#include "op_protocol.hpp"
#include "op_services.hpp"
#include "ops_rearrange.hpp"
#include "rearrange_plans.hpp"
#include "value_folds.hpp"

namespace npu::firstgen {
namespace {

InputList counted(Operator& op, size_t count, const std::string& type) { return counted_inputs(op, type, count); }

// The operator is its data input: its record is the input's place and size.
void show_input_as_view(Operator& op, Operator& input) {
    const Region at = output_region(input);
    keep_record(op, AddressRecord{at.offset, -1, -1, input.addr_para_.cpu_size, 0, 0});
    op.addr_para_.set_cpu_type(at.cpu_type);
}

void copy_into_own_output(Operator& op, bool need_append, Operator& data, const std::vector<ChunkCopy>& copies,
                          CopyCommand command, const std::string& unfilled = "") {
    keep_record(op, write_chunk_copies(parts_of(op).writer(), address_book(op), command_writer(op, need_append),
                                       output_region(data), copies, command, float_size(op), unfilled));
}

void set_attrs(Operator& op, const std::array<int64_t, 4>& words) {
    op.priv_attr_.assign(words.begin(), words.end());
}

bool is_graph_output(Operator& op) {
    const std::string io = op.io_type_.text();
    return io == "out" || io == "fake_out";
}

}  // namespace

bool OpsTranspose::gen_shape() {
    if (input_not_executed(*this)) return true;
    if (!inputs_shaped(*this)) return false;
    const InputList in = counted(*this, 2, "Transpose");
    const Dims& data = *shown_shape(*in[0]);
    require(*this, shown_prepared(*in[1]),
            "Transpose input op1 must be prepared!: its permutation " + single_quoted(in[1]->name_) + RUN_TIME);
    require(*this, numbers_of(shown_value(*in[1]), name_).size() == data.size(),
            "Transpose input op1 must be prepared!: its permutation " + single_quoted(in[1]->name_) + " holds " +
                std::to_string(numbers_of(shown_value(*in[1]), name_).size()) + " entries for data of rank " +
                std::to_string(data.size()));
    shape_ = transpose_shape(data, integer_value(*this, *in[1], "Transpose permutation"), name_);
    size_ = output_bytes(*this, *shape_);
    return true;
}

void OpsTranspose::prepare_content() {
    if (input_not_executed(*this) || !inputs_prepared(*this)) return;
    const InputList in = counted(*this, 2, "Transpose");
    ir::write_value_field(value_state, transpose_fold(bulk_of(shown_value(*in[0]), in[0]->name_), known_shape(*this, *in[0]),
                                       integer_value(*this, *in[1], "perm")));
    is_content_prepared_ = true;
}

void OpsTranspose::calc_common_addr(bool need_append) {
    const InputList in = counted(*this, 2, "Transpose");
    const TransposeForm form =
        transpose_form(known_shape(*this, *in[0]), integer_value(*this, *in[1], "Transpose permutation"),
                       is_graph_output(*this));
    if (form.kind == TransposeForm::NoMove) {
        show_input_as_view(*this, *in[0]);
        device_ = "ignore";
    } else if (form.kind == TransposeForm::Copies) {
        copy_into_own_output(*this, need_append, *in[0], form.copies, CopyCommand::Matrix);
        device_ = "npu";
    } else {
        set_attrs(*this, form.mcu_attrs);
        calc_mcu_addr(*this, need_append);
    }
}

bool OpsTranspose::reads_data_on_npu() {
    if (!shape_) return Operator::reads_data_on_npu();  // not shaped: its input never runs
    const InputList in = counted(*this, 2, "Transpose");
    const Dims perm = integer_value(*this, *in[1], "Transpose permutation");
    // an output's mark changes no MCU form into another
    return transpose_form(known_shape(*this, *in[0]), perm, false).kind != TransposeForm::Mcu;
}

bool OpsTile::gen_shape() {
    if (input_not_executed(*this)) return true;
    if (!inputs_shaped(*this)) return false;
    const InputList in = counted(*this, 2, "Tile");
    require(*this, shown_prepared(*in[1]),
            "the indices of Tile must be prepared!: its multiples " + single_quoted(in[1]->name_) + RUN_TIME_PLURAL);
    const std::vector<double> multiples = numbers_of(shown_value(*in[1]), name_);
    const Dims& data = *shown_shape(*in[0]);
    // one multiple per axis of the data, as TensorFlow takes them, before any is read (a
    // list of other length never reaches the shortcut below, nor a message listing it)
    require(*this, shown_shape(*in[1])->size() == 1 && data.size() == multiples.size(),
            "shape of Tile input[1] error!: its multiples " + single_quoted(in[1]->name_) + " of shape " +
                list_text(*shown_shape(*in[1])) + " for data of shape " + list_text(data) +
                ", where Tile takes one multiple per axis of its data");
    const std::vector<int64_t> counts = integers(multiples, *this, "Tile multiples");
    // a run-time Tile repeats its data: a multiple of 0 would leave a tensor of no elements
    // to place and to write commands for (a constant's fold may leave one, as TensorFlow's)
    if (!shown_prepared(*in[0]) && std::any_of(counts.begin(), counts.end(), [](int64_t m) { return m < 1; }))
        require(*this, false, "Tile multiples " + list_text(counts) + " must each be at least 1");
    // a run-time Tile that repeats no axis is its input, under the input's shape; a graph
    // output copies it once into the output area instead (a view writes nothing there)
    if (!shown_prepared(*in[0]) && tiled_axis(multiples, name_) < 0 && !is_graph_output(*this)) {
        device_ = "ignore";
        shape_ = data;
        size_ = output_bytes(*this, data);
        return true;
    }
    shape_ = tile_shape(data, counts, name_);
    size_ = output_bytes(*this, *shape_);
    return true;
}

void OpsTile::prepare_content() {
    if (input_not_executed(*this) || !inputs_prepared(*this)) return;
    const InputList in = counted(*this, 2, "Tile");
    ir::write_value_field(value_state, tile_fold(bulk_of(shown_value(*in[0]), in[0]->name_), known_shape(*this, *in[0]),
                                  integer_value(*this, *in[1], "Tile multiples")));
    is_content_prepared_ = true;
}

void OpsTile::calc_common_addr(bool need_append) {
    const InputList in = counted(*this, 2, "Tile");
    // a view, unless an output's mark reached it after its shape through the views and
    // pass-throughs that name it: then it writes the output area, as no one else does
    if (device_ == "ignore") {
        if (!is_graph_output(*this)) {
            show_input_as_view(*this, *in[0]);
            return;
        }
        device_ = "npu";
    }
    const std::vector<double> multiples = numbers_of(shown_value(*in[1]), name_);
    const int64_t axis = tiled_axis(multiples, name_);
    // no axis repeated (a graph output): one copy of the whole data
    const std::vector<ChunkCopy> copies = axis < 0 ? tile_copies(known_shape(*this, *in[0]), 0, 1)
                                                   : tile_copies(known_shape(*this, *in[0]), axis,
                                                                 static_cast<int64_t>(multiples[axis]));
    copy_into_own_output(*this, need_append, *in[0], copies, CopyCommand::Vector);
}

bool OpsReverseV2::gen_shape() {
    if (input_not_executed(*this)) return true;
    if (!inputs_shaped(*this)) return false;
    const InputList in = counted(*this, 2, "ReverseV2");
    require(*this, shown_prepared(*in[1]),
            "the axis of ReverseV2 must be prepared!: its axis " + single_quoted(in[1]->name_) + RUN_TIME);
    require(*this, count_at_least_one(*shown_shape(*in[1])) == 1,
            "the shape num of ReverseV2 axis larger than 1 is not supported");
    shape_ = *shown_shape(*in[0]);
    size_ = output_bytes(*this, *shape_);
    return true;
}

void OpsReverseV2::prepare_content() {
    if (input_not_executed(*this) || !inputs_prepared(*this)) return;
    const InputList in = counted(*this, 2, "ReverseV2");
    ir::write_value_field(value_state, reverse_fold(bulk_of(shown_value(*in[0]), in[0]->name_), known_shape(*this, *in[0]),
                                     integer_value(*this, *in[1], "ReverseV2 axis")));
    is_content_prepared_ = true;
}

void OpsReverseV2::calc_common_addr(bool need_append) { calc_mcu_addr(*this, need_append); }

namespace {

// The inputs a gather reads: params and indices, and GatherV2's axis; the bare base, which
// has no input count of its own, is refused like a gather with the wrong count.
InputList gather_inputs(Operator& op) {
    const size_t reads = op.type_ == "GatherV2" ? 3 : 2;
    InputList in = counted(op, reads, "Gather");
    require(op, op.input_num_ == static_cast<int64_t>(reads), "Gather input_ops error!");
    return in;
}

// GatherV2 gathers along axis 0 alone. A refusal says what the node asks instead: a
// gather of batch_dims B takes each of the first B axes' own indices and gathers along an
// axis past them (TensorFlow takes no axis below batch_dims), else the axis it names.
void require_axis_zero(const OpsGatherBase& op, Operator& axis) {
    const std::vector<double> value =
        shown_prepared(axis) ? numbers_of(shown_value(axis), op.name_) : std::vector<double>{};
    if (!value.empty() && value[0] == 0) return;
    const std::string at = value.empty() ? std::string("its axis ") + single_quoted(axis.name_) + RUN_TIME
                                         : "its axis is " + std::to_string(static_cast<int64_t>(value[0]));
    std::string why = ": " + at + ", where d100 gathers along axis 0 alone";
    if (op.batch_dims_ != 0) {
        const std::string b = std::to_string(op.batch_dims_);
        const std::string batch = op.batch_dims_ == 1 ? "axis 0" : op.batch_dims_ > 1 ? "axes 0 to " + std::to_string(op.batch_dims_ - 1) : "the batch axes";
        why = ": its attribute batch_dims is " + b + ", which gathers with indices of their own for each entry of " +
              batch + " along an axis past them (" + at + "), where d100 gathers along axis 0 alone";
    }
    fail("[ERROR] " + op.name_ + " GatherV2 axis error, only support axis 0!" + why);
}

}  // namespace

bool OpsGatherBase::gen_shape() {
    if (input_not_executed(*this)) return true;
    if (!inputs_shaped(*this)) return false;
    const InputList in = gather_inputs(*this);
    if (type_ == "GatherV2") require_axis_zero(*this, *in[2]);
    const Dims& params = *shown_shape(*in[0]);
    if (!shown_prepared(*in[1])) {
        if (!parts_of(*this).settings().npu64())
            fail("[ERROR] " + name_ + " the indices of Gather must be prepared in NPU32");
        device_ = "cpu";
    } else {
        gather_copies(params, numbers_of(shown_value(*in[1]), name_), name_);  // refuses indices outside
    }
    Dims shape = *shown_shape(*in[1]);
    if (!params.empty()) shape.insert(shape.end(), params.begin() + 1, params.end());
    shape_ = shape;
    size_ = output_bytes(*this, shape);
    return true;
}

void OpsGatherBase::prepare_content() {
    if (input_not_executed(*this) || !inputs_prepared(*this)) return;
    const InputList in = gather_inputs(*this);
    ir::write_value_field(value_state, gather_fold(bulk_of(shown_value(*in[0]), in[0]->name_), known_shape(*this, *in[0]),
                                    integer_value(*this, *in[1], "Gather indices"), known_shape(*this, *in[1])));
    is_content_prepared_ = true;
}

void OpsGatherBase::calc_common_addr(bool need_append) {
    if (device_ != "npu") {
        calc_mcu_addr(*this, need_append);
        return;
    }
    const InputList in = gather_inputs(*this);
    copy_into_own_output(*this, need_append, *in[0],
                         gather_copies(known_shape(*this, *in[0]), numbers_of(shown_value(*in[1]), name_), name_),
                         CopyCommand::Vector, "[BUG] Gather " + name_ + " error");
}

bool OpsSpaceBatch::gen_shape() {
    if (input_not_executed(*this)) return true;
    if (!inputs_shaped(*this)) return false;
    const bool to_batch = type_ == "SpaceToBatchND";
    const std::string amounts = to_batch ? "paddings" : "crops";
    const InputList in = counted(*this, 3, type_);
    require(*this, shown_prepared(*in[1]) && shown_prepared(*in[2]),
            type_ + " block_shape op and " + amounts + " op must be prepared!: its block shape " +
                single_quoted(in[1]->name_) + " or its " + amounts + " " + single_quoted(in[2]->name_) + RUN_TIME);
    const Dims &block_shape = *shown_shape(*in[1]), &amount_shape = *shown_shape(*in[2]);
    require(*this,
            block_shape.size() == 1 && !amount_shape.empty() && block_shape[0] == amount_shape[0] &&
                amount_shape.size() == 2 && amount_shape[1] == 2,
            type_ + " block_shape op or " + amounts + " op shape error!");
    const Dims blocks = integer_value(*this, *in[1], "block shape"), amount = integer_value(*this, *in[2], "amounts");
    const Dims& data = *shown_shape(*in[0]);
    shape_ = to_batch ? space_to_batch_shape(data, blocks, amount, name_) : batch_to_space_shape(data, blocks, amount, name_);
    size_ = output_bytes(*this, *shape_);
    return true;
}

void OpsSpaceBatch::prepare_content() {
    if (input_not_executed(*this)) return;
    if (inputs_prepared(*this))
        fail("[ERROR] " + name_ + " " + type_ + " calculation is not supported. Its data " +
             single_quoted(inputs_of(*this).front()->name_) +
             " is a constant, and the first generation rearranges run-time data alone.");
}

void OpsSpaceBatch::calc_common_addr(bool) {
    fail("[ERROR] " + name_ + " " + type_ +
         " calculation is not supported. A constant's space-to-batch is computed by no step of the first generation.");
}


}  // namespace npu::firstgen
