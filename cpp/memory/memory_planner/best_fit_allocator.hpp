// Best-fit placement over one linear byte space that starts at offset 0 (the DATA
// space): zones are handed out, released with coalescing of free neighbours, the
// space shrinks when its top zone is released, and the peak extent is kept.
// Plain C++ over offsets and sizes; zone records are shared by pointer, so one
// record keeps its identity as it moves between the used and the free list.
//
// Each list is kept in its order (allocation order, order of entry) and indexed by
// what the allocator looks zones up by: the used zones by id, the free ones by size,
// start and end. Every step costs the logarithm of the zones held, however many tensors
// stay live (a sequence whose every step's output is read at its end).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

namespace npu::memory {

class BestFitAllocator;

struct MemoryZone {
    int64_t saddr = 0;      // start offset
    int64_t size = 0;       // length in bytes
    int64_t eaddr = 0;      // end offset, one past the last byte
    int64_t id = 0;         // user of the zone: an operator id, -1 for the scratch region
    bool is_resident = false;
    int64_t dep_cnt = 0;    // releases still expected

    // The allocator's bookkeeping: the allocator whose list holds the zone (none when
    // neither does), which list, and the zone's place in that list's order.
    BestFitAllocator* owner = nullptr;
    bool in_free_list = false;
    uint64_t order = 0;
};
using ZonePtr = std::shared_ptr<MemoryZone>;

// Ids with a fixed meaning in `free`.
constexpr int64_t SCRATCH_ID = -1;
constexpr int64_t IGNORED_ID = -2;

class BestFitAllocator {
public:
    BestFitAllocator() = default;
    BestFitAllocator(const BestFitAllocator&) = delete;
    BestFitAllocator& operator=(const BestFitAllocator&) = delete;
    ~BestFitAllocator() { clean(); }

    void clean();

    int64_t total_size() const { return total_size_; }
    int64_t max_total_size() const { return max_total_size_; }
    // The free zones in the order they entered the list, the used ones in the order of allocation.
    std::vector<ZonePtr> free_zones() const;
    std::vector<ZonePtr> used_zones() const;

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

    // Sets one of the looked-up fields (id, saddr, size, eaddr) of `zone`, which may be
    // in an allocator's list: its indexes follow.
    static void set_field(MemoryZone& zone, int64_t MemoryZone::*field, int64_t value);

private:
    using Key = std::pair<int64_t, uint64_t>;  // a looked-up field, then the place in the list's order

    void enter(const ZonePtr& zone, bool free);  // at the end of the free list, or of the used one
    void leave(MemoryZone& zone);  // out of its list and its indexes
    void index(MemoryZone& zone);
    void unindex(MemoryZone& zone);
    MemoryZone* free_ending_at(int64_t addr) const;
    MemoryZone* free_starting_at(int64_t addr, int64_t not_ending_at) const;

    int64_t total_size_ = 0;
    int64_t max_total_size_ = 0;
    uint64_t next_order_ = 0;
    std::map<uint64_t, ZonePtr> free_;  // by order of entry
    std::map<uint64_t, ZonePtr> used_;  // by order of allocation
    std::set<Key> used_by_id_, free_by_size_, free_by_saddr_, free_by_eaddr_;
};

}  // namespace npu::memory
