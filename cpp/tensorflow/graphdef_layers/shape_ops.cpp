// Shape, Reshape, Squeeze, ExpandDims and Transpose: shapes, compile-time values and the
// transpose commands.
#include "shape_ops.hpp"

#include <string>
#include <utility>
#include <vector>

#include "common/quoted_text.hpp"
#include "common/hardware_limits.hpp"
#include "ir/compile_graph.hpp"
#include "ir/value_folds.hpp"
#include "lowering/command_frame.hpp"
#include "lowering/compile_context.hpp"
#include "factory.hpp"
#include "tensor_support.hpp"
#include "lowering/stream_keys.hpp"
#include "ir/value_writes.hpp"

namespace npu::ops {
namespace {

int64_t input_count(const ir::Operator& op) { return static_cast<int64_t>(op.input_operators().size()); }

// Reshape and ExpandDims: a second input known at compile time.
void check_known_second_input(const ir::Operator& op) {
    // A missing second input skips this test and is reported by the count check below, so input 1
    // is never read when it does not exist.
    if (input_count(op) > 1 && !input_of(op, 1).is_content_prepared())
        fail("[ERROR] " + op.name_ + " " + op.type_ + " input_ops type error!: its " +
             (op.type_ == "ExpandDims" ? "axis " : "shape ") + single_quoted(input_of(op, 1).name_) + RUN_TIME);
    require_input_count(op, op.type_, op.input_num_);
}

// The alias's shape step: the view, the input check, then the shape `shape_for` gives.
template <class Check, class ShapeFor>
bool alias_gen_shape(ir::Operator& op, Check check, ShapeFor shape_for) {
    // Shared by Reshape, Squeeze and ExpandDims. The check runs before shape_for, so shape_for may
    // rely on what it established, such as a second input with known values.
    if (!every_input_shaped(op)) return false;
    view_by_kind(op, input_of(op, 0));
    check();
    op.shape_ = shape_for(shape_of(input_of(op, 0)));
    op.size_ = bytes_of(own_shape(op));
    return true;
}

// The target shape; its one -1 takes what the other entries leave.
Shape reshaped(const ir::Operator& op, const Shape& in) {
    // The sign of the target's element product tells the cases apart: positive means every extent
    // is given, negative means one entry is -1. For 24 elements and target [2, -1, 3] the product
    // is -6, and the open entry becomes -(24 / -6) = 4.
    const Shape target = input_ints(op, 1);
    auto count = [&](const Shape& shape, const char* which) {
        // The product n serves only to detect overflow and is then dropped; the loop has to finish
        // before count_at_least_one multiplies the same extents.
        int64_t n = 1;
        for (int64_t d : shape)
            if (__builtin_mul_overflow(n, d, &n))
                fail("[ERROR] " + op.name_ + " Reshape " + which + " " + ints_text(shape) +
                     ": its element count does not fit 64 bits");
        return count_at_least_one(shape);
    };
    const int64_t shape_num = count(in, "input shape");
    int64_t unknown = 0;
    bool valid = true;
    for (int64_t v : target) {
        // Counting the -1 entries is necessary because two of them cancel in the product: [-1, -1,
        // 6] multiplies to 6 and would otherwise look like a fully given shape.
        unknown += v == -1;
        valid = valid && v >= -1;
    }
    const int64_t new_num = count(target, "shape");
    auto refuse = [&] {
        fail("[ERROR] " + op.name_ + " Reshape shape size error, in shape: " + ints_text(in) + ", reshape: " +
             ints_text(target));
    };
    if (!valid || unknown > 1) refuse();
    // Nothing is left to infer here, so the element counts must match exactly and the target is
    // returned unchanged.
    if (new_num > 0) {
        if (shape_num != new_num) refuse();
        return target;
    }
    // The given extents must divide the input's count: 24 elements into [5, -1] leave a remainder
    // of 4 and are refused.
    if (shape_num % new_num != 0) refuse();
    Shape out;
    for (int64_t v : target) out.push_back(v > 0 ? v : -floor_div(shape_num, new_num));
    return out;
}

Shape squeezed(const ir::Operator& op, const Shape& dims, const Shape& in) {
    const int64_t rank = static_cast<int64_t>(in.size());
    // An empty dims list marks every axis, which drops all extents of 1. Otherwise only the listed
    // axes are marked, and naming one twice, say as 3 and -1 in rank 4, changes nothing.
    std::vector<bool> flag(in.size(), dims.empty());
    for (int64_t d : dims) {
        const int64_t a = d < 0 ? d + rank : d;
        if (a < 0 || a >= rank)
            fail("[ERROR] " + op.name_ + " Squeeze dimension " + std::to_string(d) + " is out of range for shape " +
                 ints_text(in));
        flag[static_cast<size_t>(a)] = true;
    }
    Shape out;
    // An axis goes only if it is both marked and 1: [1, 5, 1, 3] with dims [0] becomes [5, 1, 3],
    // and with no dims [5, 3].
    for (size_t i = 0; i < in.size(); ++i)
        if (!flag[i] || in[i] != 1) out.push_back(in[i]);
    return out;
}

Shape expanded(const ir::Operator& op, const Shape& in) {
    const std::vector<double> v = input_of(op, 1).values();
    if (v.empty()) fail("[ERROR] " + op.name_ + " ExpandDims input_ops[1] holds no axis");
    const int64_t rank = static_cast<int64_t>(in.size());
    const int64_t a = static_cast<int64_t>(v[0]);
    // A negative axis counts from the end of the output, which has one more dimension than the
    // input. For [3, 4], axis -1 gives 2 + 1 - 1 = 2 and the result [3, 4, 1]; at == rank is
    // therefore a valid position.
    const int64_t at = a >= 0 ? a : rank + 1 + a;
    if (at < 0 || at > rank)
        fail("[ERROR] " + op.name_ + " ExpandDims axis " + std::to_string(a) + " is out of range for shape " +
             ints_text(in));
    Shape out = in;
    out.insert(out.begin() + at, 1);
    return out;
}

}  // namespace

// This step leaves an empty value and a scalar shape; the real one-dimensional shape and its
// values come from shape_prepare_content, which has to run afterwards.
bool shape_gen_shape(ir::Operator& op) {
    if (!every_input_shaped(op)) return false;
    require_input_count(op, "Shape", op.input_num_);
    ir::write_values(op, {});
    op.shape_ = Shape{};
    op.size_ = bytes_of(own_shape(op));
    return true;
}

// Only the input's shape is needed, not its values, so the result is known at compile time even
// for data computed when the model runs. An input of shape [2, 3, 4] yields the values 2, 3, 4 and
// the shape [3].
void shape_prepare_content(ir::Operator& op) {
    if (!every_input_shaped(op)) return;
    const Shape& in = shape_of(input_of(op, 0));
    ir::write_values(op, std::vector<double>(in.begin(), in.end()));
    op.shape_ = Shape{static_cast<int64_t>(in.size())};
    op.size_ = bytes_of(own_shape(op));
    op.is_content_prepared_ = op.is_resident_ = true;
}

bool reshape_gen_shape(ir::Operator& op) {
    return alias_gen_shape(op, [&] { check_known_second_input(op); },
                           [&](const Shape& in) { return reshaped(op, in); });
}

bool squeeze_gen_shape(ir::Operator& op, const std::optional<Shape>& squeeze_dims) {
    return alias_gen_shape(
        op,
        [&] {
            require_input_count(op, "Squeeze", op.input_num_);
            // An absent list is an error, while a present but empty one means squeezing every
            // extent of 1. The test also protects the dereference in the shape step that follows.
            if (!squeeze_dims) fail("[ERROR] " + op.name_ + " Squeeze squeeze_dims could not be read from the node");
        },
        [&](const Shape& in) { return squeezed(op, *squeeze_dims, in); });
}

bool expand_dims_gen_shape(ir::Operator& op) {
    return alias_gen_shape(op, [&] { check_known_second_input(op); },
                           [&](const Shape& in) { return expanded(op, in); });
}

void alias_prepare_content(ir::Operator& op) {
    if (!inputs_prepared(op)) return;
    // A view reads its root's values through its reference chain; one that keeps a value
    // of its own takes a copy of its input's.
    if (op.owns_value()) ir::write_values(op, input_of(op, 0).values());
    op.is_content_prepared_ = op.is_resident_ = true;
}

// After the checks the transpose takes one of four ways: folded at compile time, a view when no
// data moves, a single block swap, or an H/W exchange. Only the last two fill plan, which the
// scratch and command steps read later.
bool transpose_gen_shape(ir::Operator& op, lower::TransposePlan& plan) {
    if (!every_input_shaped(op)) return false;
    op.cmd_op = "Transpose";
    const std::string& name = op.name_;
    require_input_count(op, "Transpose", 2);
    ir::Operator& data = input_of(op, 0);
    if (!input_of(op, 1).is_content_prepared())
        fail("[ERROR] " + name + " Transpose input op1 must be prepared!: its permutation " +
             single_quoted(input_of(op, 1).name_) + RUN_TIME);
    const Shape in = shape_of(data);
    const Shape perm = input_ints(op, 1);
    if (perm.size() != in.size()) fail("[ERROR] " + name + " Transpose input op0 value and input op1 shape mismatch!");
    std::vector<bool> seen(in.size(), false);
    for (int64_t p : perm) {
        // Range is tested before seen is indexed. Together with the equal lengths above, no
        // repeats and no outsiders mean that each axis occurs exactly once.
        if (p < 0 || p >= static_cast<int64_t>(in.size()) || seen[static_cast<size_t>(p)])
            fail("[ERROR] " + name + " Transpose permutation " + ints_text(perm) + " is no permutation of the " +
                 std::to_string(in.size()) + " axes");
        seen[static_cast<size_t>(p)] = true;
    }
    const Shape out = lower::permuted_shape(in, perm);
    op.shape_ = out;
    op.size_ = bytes_of(out);
    // A known input needs no command, so its permutation is not held to the forms or limits below;
    // transpose_prepare_content computes the values.
    if (data.is_content_prepared()) return true;
    if (lower::moves_no_data(in, perm)) {
        view_by_kind(op, data);
        return true;
    }
    // A permutation whose blocks are no runs of consecutive axes has no transpose form.
    const lower::BlockSwap swap = lower::block_swap(perm, out);
    if (swap.one_command()) {
        // The fourth field, the channel count, is 1 here, and the false marks a plan that needs no
        // scratch buffer.
        plan = {swap.batch, swap.row, swap.col, 1, false};
        limits::check(limits::Limit::Batch, plan.batch,
                      "[ERROR] " + op.name_ + " Transpose input op0 batch " + std::to_string(plan.batch) +
                          " not supported, batch should less than " +
                          std::to_string(limits::high(limits::Limit::Batch) + 1));
        return true;
    }
    // Tried only after the single swap has failed, because it takes three commands and a temporary
    // buffer.
    if (const auto hw = lower::hw_exchange(perm, in)) {
        plan = {hw->batch, hw->height, hw->width, hw->channel, true};
        limits::check(limits::Limit::TransposeChannels, plan.channel,
                      "[ERROR] " + op.name_ + " Transpose input op0 channel " + std::to_string(plan.channel) +
                          " not supported, channel should less than " +
                          std::to_string(limits::high(limits::Limit::TransposeChannels) + 1));
        return true;
    }
    fail("[ERROR] " + name + " transpose " + ints_text(in) + " to " + ints_text(out) + " is not supported");
}

void transpose_prepare_content(ir::Operator& op) {
    if (!inputs_prepared(op)) return;
    ir::Operator& data = input_of(op, 0);
    const Shape& in = shape_of(data);
    const std::vector<double> src = data.values();
    const int64_t n = element_product(in, 0, in.size());
    // This must come before the copy below, which takes exactly n values from src; values beyond
    // the shape are left out.
    if (n > static_cast<int64_t>(src.size()))
        fail("[ERROR] " + op.name_ + " Transpose data holds fewer values than its shape");
    const ir::Bulk data_value(std::vector<double>(src.begin(), src.begin() + n), in);
    ir::write_values(op, ir::transposed(data_value, input_ints(op, 1)).doubles());
    op.is_content_prepared_ = op.is_resident_ = true;
}

void transpose_acquire_tmp_size(ir::Operator& op, const lower::TransposePlan& plan) {
    // The size depends on the plan and the output shape, so transpose_gen_shape has to run first.
    // In all other cases tmp_size keeps its value.
    if (plan.hw_exchange && !lower::writes_nothing(op)) op.tmp_size = lower::transpose_tmp_size(plan, own_shape(op));
}

// One transpose per batch, or the H/W exchange in three commands through the output and
// the scratch.
void transpose_write_op_cmd(ir::Operator& op, const lower::TransposePlan& plan, lower::RequestRecord& request) {
    if (lower::writes_nothing(op)) return;
    // Only the exchange has scratch reserved by transpose_acquire_tmp_size; a single swap passes 0
    // as a placeholder.
    const int64_t tmp = plan.hw_exchange ? lower::scratch_address(op) : 0;
    std::vector<lower::TransposeStep> steps = lower::transpose_steps(
        plan, lower::HwSequence::ThroughOutput, lower::operand_address(op, input_of(op, 0)), lower::output_address(op), tmp);
    lower::write_commands(op, [&](lower::CommandRun& run, const lower::Settings& s) {
        lower::transposes(run, steps, op.name_, s);
    }, plan.hw_exchange ? lower::Frame::Append : lower::Frame::Replace);
    // The record keeps just the final step, so for an exchange it describes the last of the three
    // commands.
    lower::records::record(request, steps.back());
}

}  // namespace npu::ops
