// The release of a laid-out weight's values at the host edge: the one host step that ends a
// value's life, so the one host file that holds the key of a release. Host edge, header-only.
#pragma once

#include "host/value_slot_host.hpp"
#include "ir/operator.hpp"
#include "ir/value_releases.hpp"

namespace npu {

// What a weight laid out into a stream lets go once every reader has laid it out, in a
// compile that keeps no values for its host (ir::Operator::drop_layout_values): its values
// before the layout and, with `laid_too`, its laid-out values where they are its own (not an
// alias's that something else reads too: ir::Operator::sole_way_to_value), their count kept
// for the commands. A weight that is a view of another operator's value also lets go of the
// value fields of its own, which it filled before it became the view and which no read
// reaches since. A bias keeps the values its readers' commands read.
inline void release_layout_values(ir::Operator& op, bool laid_too) {
    if (op.weights_stream_.empty()) return;
    op.value_state.unlaid().reset();
    ir::Operator& owner = op.value_owner();
    if (&owner != &op) {
        op.value_state.release_value(ir::ValueReleaseKey{});
        op.set_own_hard(std::nullopt);
    }
    if (!laid_too || !op.sole_way_to_value()) return;
    if (owner.value_state.value().is_none()) return;
    owner.released_count_ = slot_count(owner.value_state.value());
    owner.value_state.release_value(ir::ValueReleaseKey{});
}

}  // namespace npu
