#include "buddy_blocks.hpp"

#include <algorithm>
#include <functional>
#include <string>

#include "common/errors.hpp"
#include "common/shape_math.hpp"

namespace npu::memory {

std::vector<int64_t> build_buddy_list(std::vector<int64_t> sizes) {
    std::sort(sizes.begin(), sizes.end(), std::greater<int64_t>());
    if (sizes.empty() || sizes.front() < MIN_BUDDY_BLOCK) return {MIN_BUDDY_BLOCK};

    const int64_t max_anchor = sizes.front();
    const int64_t min_anchor = std::max(floor_div(max_anchor, 100), MIN_BUDDY_BLOCK);
    std::vector<int64_t> blocks{max_anchor};
    int64_t cur_anchor = max_anchor;
    size_t next = 0;  // first size not yet in a band
    while (next < sizes.size()) {
        const int64_t next_anchor = floor_div(cur_anchor, 2);
        if (next_anchor < min_anchor) {
            blocks.push_back(min_anchor);
            break;
        }
        // The band: the leading sizes that are at least next_anchor; its smallest becomes a block.
        size_t end = next;
        while (end < sizes.size() && sizes[end] >= next_anchor) ++end;
        if (end > next) {
            blocks.push_back(sizes[end - 1]);
            next = end;
        }
        cur_anchor = next_anchor;
    }
    return blocks;
}

int64_t buddy_size(const std::vector<int64_t>& blocks, int64_t size) {
    if (blocks.empty())
        fail("[ERROR] buddy memory has no block for a request of " + std::to_string(size) + " bytes");
    if (size < blocks.back()) return size;
    if (size > blocks.front())
        fail("[ERROR] buddy memory has no block for a request of " + std::to_string(size) +
             " bytes, the largest block is " + std::to_string(blocks.front()) + " bytes");
    // The blocks are non-increasing: the last one that is at least `size` is the smallest that holds it.
    int64_t fit = blocks.front();
    for (int64_t block : blocks) {
        if (block < size) break;
        fit = block;
    }
    return fit;
}

}  // namespace npu::memory
