// The batch-norm operator's layout, shape and compile-time value.
#include "batch_norm_hooks.hpp"

#include "lowering/ops/batch_norm.hpp"
#include "lowering/stream_keys.hpp"
#include "ir/value_writes.hpp"

namespace npu::torch_ops::batch_norm {

// Each slot starts at -1, meaning unfilled, so a repeated entry is caught when its slot is already
// taken. For p = {0, 2, 3, 1} the slots fill as out[0]=0, out[2]=1, out[3]=2, out[1]=3, giving {0,
// 3, 1, 2}. An empty list gives an empty result.
lower::Axes inverse_permutation(const std::string& name, const lower::Axes& p) {
    lower::Axes out(p.size(), -1);
    for (size_t i = 0; i < p.size(); ++i) {
        const int64_t a = p[i];
        // The range tests come first, so the slot lookup never indexes outside the list.
        if (a < 0 || a >= static_cast<int64_t>(p.size()) || out[static_cast<size_t>(a)] != -1)
            fail("[ERROR] BatchNorm operator " + name + ": attribute inference has failed");
        out[static_cast<size_t>(a)] = static_cast<int64_t>(i);
    }
    return out;
}

size_t channel_axis(const std::string& name, const Shape& held, const LayoutAxes& layout) {
    if (held.size() < 2)
        fail("[ERROR] BatchNorm operator " + name + ": the data must have 2 dimensions or more, not " + list_text(held));
    if (!layout) {
        if (held.size() != 2)
            fail("[ERROR] BatchNorm operator " + name + ": data of shape " + list_text(held) +
                 " held in the model's axis order has its channels in dimension 1, not last");
        return 1;
    }
    if (layout->size() != held.size())
        fail("[ERROR] BatchNorm operator " + name + ": transpose_dim " + list_text(*layout) + " does not fit the data " +
             list_text(held));
    // Called only for its refusal, the result being dropped: past it, entry 1 of the layout is a
    // valid axis of the held data. With four axes, {0, 3, 1, 2} gives axis 3 and passes, while {0,
    // 1, 2, 3} gives axis 1 and is refused below.
    inverse_permutation(name, *layout);
    const size_t axis = static_cast<size_t>((*layout)[1]);
    if (axis != held.size() - 1)
        fail("[ERROR] BatchNorm operator " + name + ": under transpose_dim " + list_text(*layout) +
             " the channels are not the last dimension of the data " + list_text(held));
    return axis;
}

void gen_shape(ir::Operator& op) {
    ir::Operator& data = input_at(op, 0);
    const Shape held = dims_of(data);
    const LayoutAxes layout = held_layout(data).layout_axes();
    // The axis itself is not needed here; the call refuses unsuitable data before the operator's
    // shape, size and layout are set.
    channel_axis(op.name_, held, layout);
    op.set_own_shape(held);
    op.size_ = tensor_bytes(op, held);
    held_layout(op).record_layout(layout);
}

std::vector<float> fold_values(const std::string& name, const std::vector<float>& data, const Shape& held,
                               size_t channel_axis, const std::vector<float>& gamma, const std::vector<float>& beta) {
    // Counts the consecutive elements that share one channel; it stays 1 when the channel axis is
    // last, as channel_axis requires.
    int64_t inner = 1;
    for (size_t i = channel_axis + 1; i < held.size(); ++i) inner *= held[i];
    const int64_t channels = held.at(channel_axis);
    // The lookups below are unchecked, and c runs up to channels - 1, so both lists must have
    // exactly that length.
    if (static_cast<int64_t>(gamma.size()) != channels || static_cast<int64_t>(beta.size()) != channels)
        fail("[ERROR] BatchNorm operator " + name + ": " + std::to_string(channels) + " channels need as many scales and offsets, not " +
             std::to_string(gamma.size()) + " and " + std::to_string(beta.size()));
    std::vector<float> out(data.size());
    for (size_t i = 0; i < data.size(); ++i) {
        // For held {2, 3} with channel axis 1, element 4 gives (4 / 1) % 3 = 1, the second channel
        // of the second row.
        const size_t c = static_cast<size_t>((static_cast<int64_t>(i) / inner) % channels);
        out[i] = data[i] * gamma[c] + beta[c];
    }
    return out;
}

void prepare_content(ir::Operator& op) {
    if (!inputs_known(op)) return;
    mark_prepared(op);
    // Values are narrowed from double to float, so the fold is computed in single precision and
    // widened again only for storing.
    auto floats = [](ir::Operator& in) {
        const std::vector<double> v = in.values();
        return std::vector<float>(v.begin(), v.end());
    };
    ir::Operator& data = input_at(op, 0);
    const Shape held = dims_of(data);
    const size_t axis = channel_axis(op.name_, held, held_layout(data).layout_axes());
    const std::vector<float> y =
        fold_values(op.name_, floats(data), held, axis, floats(input_at(op, 1)), floats(input_at(op, 2)));
    ir::write_values(op, std::vector<double>(y.begin(), y.end()));
}

void update_weights(ir::Operator& op, lower::WeightStore& weights) {
    if (op.is_content_prepared()) return;  // computed while compiling: no command reads them
    // A data operand that is a constant (a layout permute of a parameter's slice) is read
    // where its values lie, by the stream key of them asked here.
    lower::claim_operands(op, {&input_at(op, 0)}, weights);
    for (size_t i : {size_t(1), size_t(2)}) {
        // The command reads the constants' values as they lie: their own streams, or copies
        // of its own where another layout holds them.
        lower::claim_values(op, input_at(op, i), weights);
        // The state changed below belongs to the value's owner, which can be an operator other
        // than the input itself.
        ir::Operator& constant = input_at(op, i).value_owner();
        ir::ValueState& s = constant.value_state;
        if (s.value().is_none()) fail("[ERROR] BatchNorm operator " + op.name_ + ": " + constant.name_ + " holds no value");
        const ir::Bulk* hard = std::as_const(s).hard.get();
        // Only a constant with neither hardware values nor a source for them takes its plain value
        // as the source; an existing one is kept.
        if ((!hard || hard->count() == 0) && s.hard_source.is_none()) s.hard_source = s.value();
        constant.weights_processed_ = true;
    }
}

void write_op_cmd(ir::Operator& op, lower::RequestRecord& request) {
    lower::ops::write_batch_norm_commands(op, lower::ops::BatchNormRecord{}, request);
}

}  // namespace npu::torch_ops::batch_norm
