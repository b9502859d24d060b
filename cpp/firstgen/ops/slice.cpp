// The slicing operators' hooks: the shape steps of StridedSlice and Slice over the slice
// description (slice_plans.hpp), the compile-time slice of a known input, and the
// commands (none for a slice that is one block of its data, else native slice commands
// or the MCU command). Plain C++ (bind_ops_slice.cpp decodes the masks and registers the
// host members).
#include <algorithm>

#include "common/shape_math.hpp"
#include "ir/value_writes.hpp"
#include "native_writes.hpp"
#include "common/quoted_text.hpp"
#include "op_protocol.hpp"
#include "op_services.hpp"
#include "ops_slice.hpp"
#include "value_folds.hpp"
#include "view_shapes.hpp"

namespace npu::firstgen {
namespace {

bool forms_one_block(OpsSliceBase& op, Operator& data) {
    if (!contiguous_offset(op.window_)) return false;
    if (op.addr_para_.cpu_type == native::CPU_OUT_ADDR) return false;
    return !(data.type_ == "TensorArrayReadV3" && !content_prepared_of(data));
}

}  // namespace

void OpsSliceBase::settle(SliceWindow window) {
    window_ = std::move(window);
    settled_ = true;
    shape_ = window_.shape;
    size_ = checked_mul(count_at_least_one(window_.shape), float_size(*this));
}

// The data seen in the slice's data shape, each position cut from its begin to its end by
// its stride (an end of -1 reaches past the first element); no position is dropped.
void OpsSliceBase::prepare_content() {
    if (input_not_executed(*this) || !inputs_prepared(*this)) return;
    Operator& data = *inputs_of(*this).at(0);
    require(*this, window_.begin.size() == window_.data_shape.size(), "Slice shape is not computed yet (gen_shape first)");
    ir::write_value_field(value_state, slice_fold(bulk_of(shown_value(data), data.name_), window_.data_shape, window_.begin,
                                   window_.end, window_.step));
    is_content_prepared_ = true;
}

bool OpsSliceBase::cut_by_mcu() {
    const bool backwards = std::any_of(window_.step.begin(), window_.step.end(), [](int64_t s) { return s < 0; });
    return parts_of(*this).settings().space_optimization.get() > 0 || backwards;
}

void OpsSliceBase::calc_common_addr(bool need_append) {
    if (size_ == 0) return;
    const CompileSettings& settings = parts_of(*this).settings();
    Operator& data = *inputs_of(*this).at(0);
    if (forms_one_block(*this, data)) {
        const Region at = output_region(data);
        const int64_t offset = checked_add(at.offset, checked_mul(*contiguous_offset(window_), settings.float_size.get()));
        addr_para_.set_cpu_type(at.cpu_type);
        keep_record(*this, AddressRecord{offset, -1, -1, size_, 0, 0});
        return;
    }
    if (cut_by_mcu()) {
        priv_attr_.clear();
        for (const Dims* part : {&window_.data_shape, &window_.no_shrink_shape, &window_.begin, &window_.end, &window_.step})
            priv_attr_.insert(priv_attr_.end(), part->begin(), part->end());
        calc_mcu_addr(*this, need_append);
        return;
    }
    keep_record(*this, write_slice(parts_of(*this).writer(), address_book(*this), command_writer(*this, need_append),
                                   output_region(data), window_));
}

bool OpsStridedSlice::gen_shape() {
    if (input_not_executed(*this)) return true;
    if (!inputs_shaped(*this)) return false;
    const InputList in = counted_inputs(*this, "StridedSlice", 4);
    require(*this, shown_prepared(*in[1]) && shown_prepared(*in[2]) && shown_prepared(*in[3]),
            "StridedSlice input op1 - op3 must be prepared!: its begin " + single_quoted(in[1]->name_) + ", end " +
                single_quoted(in[2]->name_) + " or strides " + single_quoted(in[3]->name_) + RUN_TIME);
    const Dims& data = *shown_shape(*in[0]);
    const Dims begin = integer_value(*this, *in[1], "StridedSlice begin");
    const Dims end = integer_value(*this, *in[2], "StridedSlice end");
    const Dims strides = integer_value(*this, *in[3], "StridedSlice strides");
    require_read_attrs(*this, "begin_mask, end_mask, ellipsis_mask, new_axis_mask and shrink_axis_mask");
    // the commands read the window's elements: a run-time slice compiles only where they are
    // TensorFlow's; a known value is TensorFlow's own slice, held to TensorFlow's shape
    settle(compared_strided_slice_window(data, begin, end, strides, masks_, !shown_prepared(*in[0]), name_));
    return true;
}

// TensorFlow's strided slice of the known data (ir/strided_slice.hpp); a value that does
// not fill the shape the shape step gave (TensorFlow's rules for an ellipsis, a new axis or
// a begin past the end are wider) is refused, since its readers would take the wrong
// number of elements.
void OpsStridedSlice::prepare_content() {
    if (!inputs_prepared(*this)) return;
    const InputList in = counted_inputs(*this, "StridedSlice", 4);
    require_read_attrs(*this, "begin_mask, end_mask, ellipsis_mask, new_axis_mask and shrink_axis_mask");
    const ir::StridedSliceMasks masks{masks_.begin, masks_.end, masks_.ellipsis, masks_.new_axis, masks_.shrink};
    ir::Bulk out;
    try {
        out = strided_slice_fold(bulk_of(shown_value(*in[0]), in[0]->name_), known_shape(*this, *in[0]),
                                 integer_value(*this, *in[1], "StridedSlice begin"),
                                 integer_value(*this, *in[2], "StridedSlice end"),
                                 integer_value(*this, *in[3], "StridedSlice strides"), masks);
    } catch (const Error& e) {
        if (e.kind() != ErrorKind::Value) throw;
        fail("[ERROR] " + name_ + " StridedSlice cannot be evaluated: " + e.what());
    }
    const int64_t count = out.count();
    if (shape_ && count != count_at_least_one(*shape_))
        fail("[ERROR] " + name_ + " StridedSlice value of " + std::to_string(count) + " elements (TensorFlow's shape " +
             dims_text(out.dims()) + ") does not fill its shape " + dims_text(*shape_));
    ir::write_value_field(value_state, flat(out));
    is_content_prepared_ = true;
}

bool OpsSlice::gen_shape() {
    if (input_not_executed(*this)) return true;
    if (!inputs_shaped(*this)) return false;
    const InputList in = counted_inputs(*this, "Slice", 3);
    require(*this, shown_prepared(*in[1]) && shown_prepared(*in[2]),
            "Slice input op1, op2 must be prepared!: its begin " + single_quoted(in[1]->name_) + " or size " +
                single_quoted(in[2]->name_) + RUN_TIME);
    const Dims& data = *shown_shape(*in[0]);
    const size_t rank = data.size();
    require(*this, shown_shape(*in[1])->size() == 1 && (*shown_shape(*in[1]))[0] == static_cast<int64_t>(rank) &&
                       shown_shape(*in[2])->size() == 1 && (*shown_shape(*in[2]))[0] == static_cast<int64_t>(rank),
            "Slice input op0 shape error!");
    settle(slice_window(data, integer_value(*this, *in[1], "Slice begin"), integer_value(*this, *in[2], "Slice size"),
                      name_));
    return true;
}

}  // namespace npu::firstgen
