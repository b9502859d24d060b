#include "best_fit_allocator.hpp"

#include <algorithm>
#include <string>

#include "common/errors.hpp"

namespace npu::memory {

void BestFitAllocator::clean() {
    total_size_ = 0;
    max_total_size_ = 0;
    free_.clear();
    used_.clear();
}

ZonePtr BestFitAllocator::find_used_by_id(int64_t id) const {
    for (const auto& zone : used_)
        if (zone->id == id) return zone;
    return nullptr;
}

ZonePtr BestFitAllocator::find_used_by_saddr(int64_t saddr) const {
    for (const auto& zone : used_)
        if (zone->saddr == saddr) return zone;
    return nullptr;
}

ZonePtr BestFitAllocator::alloc(int64_t size) {
    if (size < 0) fail("[BUG] memory size " + std::to_string(size) + " error");
    // Smallest adequate free zone; among equal sizes the one that entered the list first.
    auto best = free_.end();
    for (auto it = free_.begin(); it != free_.end(); ++it)
        if ((*it)->size >= size && (best == free_.end() || (*it)->size < (*best)->size)) best = it;

    ZonePtr zone;
    if (best != free_.end() && (*best)->size == size) {
        zone = *best;
        free_.erase(best);
    } else if (best != free_.end()) {
        MemoryZone& hole = **best;
        zone = std::make_shared<MemoryZone>();
        zone->saddr = hole.saddr;
        zone->size = size;
        zone->eaddr = hole.saddr + size;
        hole.saddr += size;
        hole.size -= size;
    } else {
        zone = std::make_shared<MemoryZone>();
        zone->saddr = total_size_;
        zone->size = size;
        zone->eaddr = total_size_ + size;
        total_size_ += size;
        if (total_size_ > max_total_size_) max_total_size_ = total_size_;
    }
    used_.push_back(zone);
    return zone;
}

void BestFitAllocator::release(const ZonePtr& zone) {
    if (!zone) fail("[BUG] release of no memory zone");
    auto in_use = std::find(used_.begin(), used_.end(), zone);
    if (in_use == used_.end())
        fail_value("[BUG] memory zone [" + std::to_string(zone->saddr) + ", " + std::to_string(zone->eaddr) +
                   ") not in used memory list");
    used_.erase(in_use);

    const int64_t saddr = zone->saddr, eaddr = zone->eaddr;
    auto lower = free_.end(), upper = free_.end();
    for (auto it = free_.begin(); it != free_.end(); ++it) {
        if ((*it)->eaddr == saddr) lower = it;
        else if ((*it)->saddr == eaddr) upper = it;
    }
    ZonePtr lower_zone = lower != free_.end() ? *lower : nullptr;
    ZonePtr upper_zone = upper != free_.end() ? *upper : nullptr;
    if (lower_zone) {
        zone->saddr = lower_zone->saddr;
        zone->size += lower_zone->size;
        free_.erase(std::find(free_.begin(), free_.end(), lower_zone));
    }
    if (upper_zone) {
        zone->eaddr = upper_zone->eaddr;
        zone->size += upper_zone->size;
        free_.erase(std::find(free_.begin(), free_.end(), upper_zone));
    }

    if (zone->eaddr > total_size_)
        fail("[BUG] memory addr error, total size " + std::to_string(total_size_) + ", end addr: " +
             std::to_string(zone->eaddr));
    if (zone->eaddr == total_size_) total_size_ -= zone->size;  // the space shrinks; the zone is dropped
    else free_.push_back(zone);
}

ZonePtr BestFitAllocator::assign(ZonePtr zone, int64_t id, bool is_resident, int64_t dep_cnt) {
    zone->id = id;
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
