/*
 * Plans the order and size of a weight stream without touching its contents. weight_blocks lists
 * the blocks, and stream_bytes replays their placement from the extents to find the final length.
 */
#include "weight_stream.hpp"

#include <algorithm>

#include "pipeline/passes/passes.hpp"

namespace npu::compile_driver {
namespace {

// The blocks of `ops` that `keep` takes, in ascending address, stable.
template <class Keep>
std::vector<WeightBlock> by_address(const std::vector<ir::Operator*>& ops, bool constant, Keep keep) {
    std::vector<WeightBlock> out;
    for (ir::Operator* op : ops)
        if (keep(*op)) out.push_back({op, constant, constant ? op->data_addr : op->ro_addr});
    std::stable_sort(out.begin(), out.end(), [](const WeightBlock& a, const WeightBlock& b) { return a.addr < b.addr; });
    return out;
}

}  // namespace

std::vector<WeightBlock> weight_blocks(const std::vector<ir::Operator*>& ops) {
    std::vector<WeightBlock> blocks = by_address(ops, true, [](ir::Operator& op) { return passes::is_constant(op); });
    const std::vector<WeightBlock> tables = by_address(ops, false, [](ir::Operator& op) { return op.ro_size > 0; });
    // The two groups are sorted apart, so a table goes behind the constants even when its address
    // is lower.
    blocks.insert(blocks.end(), tables.begin(), tables.end());
    return blocks;
}

size_t stream_bytes(const std::vector<BlockExtent>& blocks) {
    int64_t size = 0;
    for (const BlockExtent& b : blocks) {
        if (b.element_bytes == 0) continue;
        const int64_t aligned = (size + 3) / 4 * 4;
        // Padding counts only when the address asks for it: at size 6, a block at 8 first moves
        // the size to 8, while one at 6 starts at 6.
        if (b.addr == aligned) size = aligned;
        size += static_cast<int64_t>(b.count) * b.element_bytes;
    }
    return static_cast<size_t>(size);
}

}  // namespace npu::compile_driver
