// The d180 parcel's weight stream as a plan, plain C++ over the IR: which blocks it holds in
// which order (the constants by their WEIGHT address, then the read-only tables by theirs,
// back to back) and the bytes they take. The host edge (bind_parcel.cpp) writes the codes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ir/operator.hpp"

namespace npu::compile_driver {

// One block: an operator's constant codes at its data address, or its read-only table at
// its read-only address.
struct WeightBlock {
    ir::Operator* op = nullptr;
    bool constant = true;
    int64_t addr = 0;
};

// The constants of `ops` (passes::is_constant) in ascending data address, then the
// operators with a read-only table in ascending read-only address; each order stable.
std::vector<WeightBlock> weight_blocks(const std::vector<ir::Operator*>& ops);

// A block as it lies in the stream: its address, its elements' size in bytes (0: a format
// without codes, which takes no room) and its element count.
struct BlockExtent {
    int64_t addr = 0;
    int element_bytes = 0;
    size_t count = 0;
};

// The size of the stream the blocks make, each where the stream's append puts it: at the
// running offset, or at its next multiple of 4 when the block's address is that. (A block
// at any other address is refused by the append before anything of it is written.)
size_t stream_bytes(const std::vector<BlockExtent>& blocks);

}  // namespace npu::compile_driver
