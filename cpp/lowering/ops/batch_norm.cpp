// Batch normalisation on the BN command: the plan every front end's batch norms run.
#include "batch_norm.hpp"

#include <algorithm>
#include <cmath>

#include "common/fp16.hpp"
#include "common/shape_math.hpp"
#include "lowering/command_frame.hpp"
#include "lowering/elementwise.hpp"
#include "lowering/flops.hpp"
#include "lowering/ops/operands.hpp"
#include "lowering/stream_keys.hpp"

namespace npu::lower::ops {
namespace {

std::vector<uint16_t> fp16_codes_of(const std::vector<double>& values) {
    std::vector<uint16_t> codes(values.size());
    for (size_t i = 0; i < values.size(); ++i) codes[i] = fp16::from_float(static_cast<float>(values[i]));
    return codes;
}

// Whether anything but `op` reads `constant`'s values: a reader of its root or of any view
// of that root (one constant folded for two readers under two shapes is a reshape of the
// other), the views themselves aside.
bool read_elsewhere(const ir::Operator& op, ir::Operator& constant) {
    std::vector<ir::Operator*> pending{&stream_holder(constant)};
    while (!pending.empty()) {
        ir::Operator* at = pending.back();
        pending.pop_back();
        for (ir::Operator* view = at->first_alias(); view; view = view->next_alias()) pending.push_back(view);
        for (ir::Operator* reader : at->output_operators())
            if (reader != &op && reader->alias_target() != at) return true;
    }
    return false;
}

}  // namespace

bool needs_own_constants(const ir::Operator& op) {
    ir::Operator &multiplier = input_of(op, 1), &addend = input_of(op, 2);
    // Two parts of one constant (a Split's), or a part that lies inside a larger constant's
    // block: the fold has no block of its own to write its values into.
    const bool one_root = &stream_holder(multiplier) == &stream_holder(addend);
    return &multiplier == &addend || one_root || partial_view(multiplier) || partial_view(addend) ||
           read_elsewhere(op, multiplier) || read_elsewhere(op, addend);
}

void place_constants(ir::Operator& op, BatchNormRecord& r, FoldedStatistics folded, WeightStore& weights) {
    ir::Operator &multiplier = input_of(op, 1), &addend = input_of(op, 2);
    if (!r.own_constants) {
        // The constants read by this operator alone take the folded codes as the streams
        // of its keys; their values stay the model's.
        claim_built(op, multiplier, "batch-norm multiplier", weights);
        claim_built(op, addend, "batch-norm addend", weights);
        weights.take_folded_codes(multiplier, fp16_codes_of(folded.factor));
        weights.take_folded_codes(addend, fp16_codes_of(folded.addend));
        multiplier.weights_processed_ = addend.weights_processed_ = true;
        return;
    }
    // The multiplier, then the addend from the next 4-byte boundary, as fp16 codes.
    const size_t c = folded.factor.size(), at = c + (c & 1);
    std::vector<uint16_t> codes = fp16_codes_of(folded.factor);
    codes.resize(at + c, 0);
    const std::vector<uint16_t> addend_codes = fp16_codes_of(folded.addend);
    std::copy(addend_codes.begin(), addend_codes.end(), codes.begin() + static_cast<std::ptrdiff_t>(at));
    r.addend_offset = checked_mul(static_cast<int64_t>(at), ir::F16_BYTES);
    op.ro_size = checked_mul(static_cast<int64_t>(codes.size()), ir::F16_BYTES);
    weights.take_own_codes(op, std::move(codes));
    const StreamKey key = held_key(multiplier, "batch-norm multiplier and addend of " + addend.value_owner().name_);
    note_own_codes(op, key, op.ro_size);
    ask(op, multiplier, key);
}

void write_batch_norm_commands(ir::Operator& op, const BatchNormRecord& r, RequestRecord& request) {
    write_commands(op, [&](CommandRun& run, const Settings& s) {
        BatchNormForm b;
        b.data0_addr = operand_address(op, input_of(op, 0));
        if (r.own_constants) {
            const StreamKey& key = asked_key(op, input_of(op, 1));
            b.data1_addr = read_own_stream(op, key, r.addend_offset);
            b.data2_addr = read_own_stream(op, key, 0, r.addend_offset);
        } else {
            b.data1_addr = read_constant_stream(op, input_of(op, 1));
            b.data2_addr = read_constant_stream(op, input_of(op, 2));
        }
        b.shape = own_shape(op);
        b.out_addr = output_address(op);
        batch_norm(run, b, s);
        records::record(request, b);
    });
}

int64_t batch_norm_flop_count(const ir::Operator& op) { return per_element_flops(input_shape(op, 0)); }

}  // namespace npu::lower::ops
