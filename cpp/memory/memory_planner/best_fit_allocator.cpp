#include "best_fit_allocator.hpp"

#include <limits>
#include <string>

#include "common/errors.hpp"

namespace npu::memory {

namespace {
constexpr uint64_t LAST_ORDER = std::numeric_limits<uint64_t>::max();

std::vector<ZonePtr> in_order(const std::map<uint64_t, ZonePtr>& list) {
    std::vector<ZonePtr> out;
    out.reserve(list.size());
    for (const auto& [order, zone] : list) out.push_back(zone);
    return out;
}
}  // namespace

void BestFitAllocator::clean() {
    total_size_ = 0;
    max_total_size_ = 0;
    for (auto* list : {&free_, &used_})
        for (auto& [order, zone] : *list) zone->owner = nullptr;
    free_.clear();
    used_.clear();
    used_by_id_.clear();
    free_by_size_.clear();
    free_by_saddr_.clear();
    free_by_eaddr_.clear();
}

std::vector<ZonePtr> BestFitAllocator::free_zones() const { return in_order(free_); }

std::vector<ZonePtr> BestFitAllocator::used_zones() const { return in_order(used_); }

void BestFitAllocator::index(MemoryZone& zone) {
    if (zone.in_free_list) {
        free_by_size_.emplace(zone.size, zone.order);
        free_by_saddr_.emplace(zone.saddr, zone.order);
        free_by_eaddr_.emplace(zone.eaddr, zone.order);
    } else {
        used_by_id_.emplace(zone.id, zone.order);
    }
}

void BestFitAllocator::unindex(MemoryZone& zone) {
    if (zone.in_free_list) {
        free_by_size_.erase({zone.size, zone.order});
        free_by_saddr_.erase({zone.saddr, zone.order});
        free_by_eaddr_.erase({zone.eaddr, zone.order});
    } else {
        used_by_id_.erase({zone.id, zone.order});
    }
}

void BestFitAllocator::enter(const ZonePtr& zone, bool free) {
    zone->owner = this;
    zone->in_free_list = free;
    zone->order = next_order_++;
    (free ? free_ : used_).emplace(zone->order, zone);
    index(*zone);
}

void BestFitAllocator::leave(MemoryZone& zone) {
    unindex(zone);
    zone.owner = nullptr;
    (zone.in_free_list ? free_ : used_).erase(zone.order);  // may drop the last holder of `zone`
}

void BestFitAllocator::set_field(MemoryZone& zone, int64_t MemoryZone::*field, int64_t value) {
    BestFitAllocator* owner = zone.owner;
    if (owner) owner->unindex(zone);
    zone.*field = value;
    if (owner) owner->index(zone);
}

ZonePtr BestFitAllocator::find_used_by_id(int64_t id) const {
    auto it = used_by_id_.lower_bound({id, 0});
    if (it == used_by_id_.end() || it->first != id) return nullptr;
    return used_.at(it->second);
}

ZonePtr BestFitAllocator::find_used_by_saddr(int64_t saddr) const {
    for (const auto& [order, zone] : used_)
        if (zone->saddr == saddr) return zone;
    return nullptr;
}

ZonePtr BestFitAllocator::alloc(int64_t size) {
    if (size < 0) fail("[BUG] memory size " + std::to_string(size) + " error");
    // Smallest adequate free zone; among equal sizes the one that entered the list first.
    auto best = free_by_size_.lower_bound({size, 0});

    ZonePtr zone;
    if (best != free_by_size_.end() && best->first == size) {
        zone = free_.at(best->second);
        leave(*zone);
    } else if (best != free_by_size_.end()) {
        MemoryZone& hole = *free_.at(best->second);
        zone = std::make_shared<MemoryZone>();
        zone->saddr = hole.saddr;
        zone->size = size;
        zone->eaddr = hole.saddr + size;
        unindex(hole);
        hole.saddr += size;
        hole.size -= size;
        index(hole);
    } else {
        zone = std::make_shared<MemoryZone>();
        zone->saddr = total_size_;
        zone->size = size;
        zone->eaddr = total_size_ + size;
        total_size_ += size;
        if (total_size_ > max_total_size_) max_total_size_ = total_size_;
    }
    enter(zone, false);
    return zone;
}

// The free zone that entered the list last of those ending at `addr`, or null.
MemoryZone* BestFitAllocator::free_ending_at(int64_t addr) const {
    auto it = free_by_eaddr_.upper_bound({addr, LAST_ORDER});
    if (it == free_by_eaddr_.begin() || (--it)->first != addr) return nullptr;
    return free_.at(it->second).get();
}

// The free zone that entered the list last of those starting at `addr` and not ending at
// `not_ending_at` (a zone that does is the lower neighbour of an empty zone), or null.
MemoryZone* BestFitAllocator::free_starting_at(int64_t addr, int64_t not_ending_at) const {
    auto it = free_by_saddr_.upper_bound({addr, LAST_ORDER});
    while (it != free_by_saddr_.begin() && (--it)->first == addr) {
        MemoryZone* zone = free_.at(it->second).get();
        if (zone->eaddr != not_ending_at) return zone;
    }
    return nullptr;
}

void BestFitAllocator::release(const ZonePtr& zone) {
    if (!zone) fail("[BUG] release of no memory zone");
    if (zone->owner != this || zone->in_free_list)
        fail_value("[BUG] memory zone [" + std::to_string(zone->saddr) + ", " + std::to_string(zone->eaddr) +
                   ") not in used memory list");
    leave(*zone);

    const int64_t saddr = zone->saddr, eaddr = zone->eaddr;
    MemoryZone* lower = free_ending_at(saddr);
    MemoryZone* upper = free_starting_at(eaddr, saddr);
    if (lower) {
        zone->saddr = lower->saddr;
        zone->size += lower->size;
        leave(*lower);
    }
    if (upper) {
        zone->eaddr = upper->eaddr;
        zone->size += upper->size;
        leave(*upper);
    }

    if (zone->eaddr > total_size_)
        fail("[BUG] memory addr error, total size " + std::to_string(total_size_) + ", end addr: " +
             std::to_string(zone->eaddr));
    if (zone->eaddr == total_size_) total_size_ -= zone->size;  // the space shrinks; the zone is dropped
    else enter(zone, true);
}

ZonePtr BestFitAllocator::assign(ZonePtr zone, int64_t id, bool is_resident, int64_t dep_cnt) {
    set_field(*zone, &MemoryZone::id, id);
    zone->is_resident = is_resident;
    zone->dep_cnt = dep_cnt;
    return zone;
}

void BestFitAllocator::free(int64_t id) {
    if (id == IGNORED_ID) return;
    ZonePtr zone = find_used_by_id(id);
    if (id == SCRATCH_ID) {
        if (zone) release(zone);
        return;
    }
    if (!zone) fail("[BUG] ts id " + std::to_string(id) + " not in used memory list");
    zone->dep_cnt -= 1;
    if (zone->dep_cnt == 0 && !zone->is_resident) release(zone);
}

}  // namespace npu::memory
