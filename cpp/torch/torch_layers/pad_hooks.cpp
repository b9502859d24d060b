#include "torch/torch_layers/pad_hooks.hpp"

#include <type_traits>

#include "common/errors.hpp"
#include "common/hardware_limits.hpp"
#include "common/shape_math.hpp"
#include "lowering/command_frame.hpp"
#include "torch/torch_layers/held_layout.hpp"
#include "torch/torch_layers/op_support.hpp"
#include "lowering/stream_keys.hpp"
#include "ir/value_writes.hpp"

namespace npu::torch_ops::pad {

void check_amounts(const std::string& name, const std::vector<int64_t>& torch_pads) {
    for (int64_t p : torch_pads)
        if (p < 0)
            fail("[ERROR] Pad operator " + name + " has the pad amounts " + list_text(torch_pads) +
                 ": a negative amount crops the tensor, which the NPU does not do; only paddings of 0 or more "
                 "compile");
}

PadShape plan(const std::string& name, const Shape& in, const std::vector<int64_t>& torch_pads,
              const std::optional<lower::Axes>& held_from_model) {
    if (torch_pads.size() % 2 != 0)
        fail_value("[ERROR] Pad operator " + name + ": the pad list " + list_text(torch_pads) +
                   " does not come in pairs (before, after)");
    const size_t rank = in.size();
    if (torch_pads.size() / 2 > rank)
        fail("[ERROR] The configuration of Pad " + name + " padding_size attribute is not supported!");
    check_amounts(name, torch_pads);
    // the pairs in the model's axis order: the list's first pair pads the last axis
    Pairs model(rank, {0, 0});
    for (size_t k = 0; k < torch_pads.size() / 2; ++k) model[rank - 1 - k] = {torch_pads[2 * k], torch_pads[2 * k + 1]};
    PadShape s;
    s.pairs = model;
    if (held_from_model) {
        if (held_from_model->size() != rank) fail("[ERROR] Pad operator " + name + ": attribute inference has failed");
        for (size_t i = 0; i < rank; ++i) s.pairs[i] = model[static_cast<size_t>((*held_from_model)[i])];
    }
    for (size_t i = 0; i < rank; ++i) s.out.push_back(checked_add(in[i], checked_add(s.pairs[i].first, s.pairs[i].second)));
    if (rank == 4 && (s.pairs[0].first != 0 || s.pairs[0].second != 0))
        fail("[ERROR] Pad operator " + name + " does not support pad 4 dimensions");
    s.record = lower::ops::pad_record(in, s.pairs);
    if (rank >= 1 && rank <= 4) {
        s.pad_c1 = s.pairs[rank - 1].second;
        if (rank >= 2) s.pad_w1 = s.pairs[rank - 2].second;
        if (rank >= 3) s.pad_h1 = s.pairs[rank - 3].second;
    }
    return s;
}

PadShape gen_shape(ir::Operator& op, const std::string& data_format, const std::vector<int64_t>& torch_pads) {
    ir::Operator& data = input_at(op, 0);
    const Shape in = dims_of(data);
    const LayoutAxes layout = held_layout(data).layout_axes();
    std::optional<lower::Axes> held_from_model;
    if (data_format == "NS") {
        const std::optional<lower::Axes> axes = layout ? lower::normalized_axes(*layout, in.size()) : std::nullopt;
        if (!axes) fail("[ERROR] Pad operator " + op.name_ + ": attribute inference has failed");
        held_from_model = lower::inverse_axes(*axes);
    }
    PadShape s = plan(op.name_, in, torch_pads, held_from_model);
    const int64_t bytes = tensor_bytes(op, s.out);
    op.set_own_shape(s.out);
    op.size_ = bytes;
    held_layout(op).record_layout(layout);
    return s;
}

void prepare_content(ir::Operator& op, const Pairs& pairs) {
    if (!inputs_known(op)) return;
    mark_prepared(op);
    ir::Operator& data = input_at(op, 0);
    const ir::Bulk* value = data.value_slot().get();
    if (!value) fail_type("a compile-time value must hold numbers: " + data.name_ + " holds none");
    ir::write_value(op, lower::ops::padded_value(*value, dims_of(data), pairs));
}

std::optional<lower::CopyForm> write_op_cmd(ir::Operator& op, const PadShape& s) {
    std::optional<lower::CopyForm> last;
    lower::write_commands(op, [&](lower::CommandRun& run, const lower::Settings& settings) {
        ir::Operator& data = input_at(op, 0);
        last = lower::ops::pad_commands(run, dims_of(data), own_dims_of(op), s.record, lower::operand_address(op, data),
                                        lower::output_address(op), settings,
                                        "[ERROR] Pad operator " + op.name_ + " does not support input shape len > " +
                                            std::to_string(limits::high(limits::Limit::PadRank)) + ".");
    });
    return last;
}

}  // namespace npu::torch_ops::pad
