// Block sizes of the buddy allocator: derived once from the sizes an exact-size
// run recorded, then every non-resident request is lifted to the smallest block
// that holds it. Plain C++.
#pragma once

#include <cstdint>
#include <vector>

namespace npu::memory {

// Smallest block there is, and the floor below which halving stops.
constexpr int64_t MIN_BUDDY_BLOCK = 1024;

// The block list (non-increasing) built from recorded sizes in any order.
std::vector<int64_t> build_buddy_list(std::vector<int64_t> sizes);

// The size a non-resident request of `size` bytes occupies. Requests below the
// smallest block keep their size; a request above the largest block has no block
// and is refused.
int64_t buddy_size(const std::vector<int64_t>& blocks, int64_t size);

}  // namespace npu::memory
