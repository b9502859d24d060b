// Best-fit placement over one linear byte space that starts at offset 0 (the DATA
// space): zones are handed out, released with coalescing of free neighbours, the
// space shrinks when its top zone is released, and the peak extent is kept.
// Plain C++ over offsets and sizes; zone records are shared by pointer, so one
// record keeps its identity as it moves between the used and the free list.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace npu::memory {

struct MemoryZone {
    int64_t saddr = 0;      // start offset
    int64_t size = 0;       // length in bytes
    int64_t eaddr = 0;      // end offset, one past the last byte
    int64_t id = 0;         // user of the zone: an operator id, -1 for the scratch region
    bool is_resident = false;
    int64_t dep_cnt = 0;    // releases still expected
};
using ZonePtr = std::shared_ptr<MemoryZone>;

// Ids with a fixed meaning in `free`.
constexpr int64_t SCRATCH_ID = -1;
constexpr int64_t IGNORED_ID = -2;

class BestFitAllocator {
public:
    void clean();

    int64_t total_size() const { return total_size_; }
    int64_t max_total_size() const { return max_total_size_; }
    const std::vector<ZonePtr>& free_zones() const { return free_; }
    const std::vector<ZonePtr>& used_zones() const { return used_; }

    // First used zone with this id / start offset, or null.
    ZonePtr find_used_by_id(int64_t id) const;
    ZonePtr find_used_by_saddr(int64_t saddr) const;

    // The smallest free zone that holds `size` (the earliest of equal sizes), split
    // from below or taken whole; the top of the space when none holds it.
    ZonePtr alloc(int64_t size);
    // Returns a used zone to the free space, merging it with its free neighbours.
    void release(const ZonePtr& zone);
    // Sets the user fields of a zone just placed.
    static ZonePtr assign(ZonePtr zone, int64_t id, bool is_resident, int64_t dep_cnt);
    // One reader of `id`'s zone is done (see IGNORED_ID and SCRATCH_ID).
    void free(int64_t id);

private:
    int64_t total_size_ = 0;
    int64_t max_total_size_ = 0;
    std::vector<ZonePtr> free_;  // in the order zones entered the list
    std::vector<ZonePtr> used_;  // in the order of allocation
};

}  // namespace npu::memory
