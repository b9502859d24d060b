// Batch normalisation on the BN command, planned once for every front end: data times a
// multiplier plus an addend, one of each per channel. Plain C++ over the IR operator and a
// small record.
//
// The operator's inputs: 0 the data (channels last), 1 and 2 the constants. A front end
// whose node keeps the statistics (TensorFlow's FusedBatchNorm: scale, offset, mean and
// variance) folds them with fold_batch_norm (batch_norm_statistics.hpp) and places the multiplier and the addend with
// place_constants; one whose fold already made them constants of their own (PyTorch's
// FusedBatchNorm after the batch-norm fold) leaves the record as it is: the command reads
// inputs 1 and 2.
#pragma once

#include <cstdint>
#include <vector>

#include "ir/operator.hpp"
#include "lowering/ops/batch_norm_statistics.hpp"
#include "lowering/request_record.hpp"
#include "lowering/weight_request.hpp"

namespace npu::lower::ops {

// Where the multiplier and the addend lie: inputs 1 and 2, or (`own_constants`) the
// operator's own read-only data, the addend `addend_offset` bytes after the multiplier.
struct BatchNormRecord {
    bool own_constants = false;
    int64_t addend_offset = 0;
};


// Whether the constants must go into the operator's own read-only data: inputs 1 and 2 are
// one constant or parts of one, either is a part of a larger constant, or another operator
// reads either of them.
bool needs_own_constants(const ir::Operator& op);

// The folded constants placed for the command: into the operator's own read-only data as
// fp16 codes (`weights`' take_own_codes; the record says where) when `r.own_constants`,
// else as the values of inputs 1 and 2, marked processed.
void place_constants(ir::Operator& op, BatchNormRecord& r, FoldedStatistics folded, WeightStore& weights);

// The BN command as the operator's commands, recorded in `request`; nothing for an
// operator that writes none.
void write_batch_norm_commands(ir::Operator& op, const BatchNormRecord& r, RequestRecord& request);

// The FLOPs of the command: one per element of the data, as the FLOP formulas count it.
int64_t batch_norm_flop_count(const ir::Operator& op);

}  // namespace npu::lower::ops
