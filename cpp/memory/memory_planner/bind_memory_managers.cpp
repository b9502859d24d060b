#include "bind_memory_managers.hpp"

#include "buddy_blocks.hpp"

namespace npu::memory {

void MemoryManager::clean() {
    core_.clean();
    allocated_info_ = py::list();  // a new list: one handed out before keeps its sizes
}

ZonePtr MemoryManager::malloc_static(int64_t id, int64_t size, int64_t dep_cnt) {
    return BestFitAllocator::assign(core_.alloc(size), id, true, dep_cnt);
}

ZonePtr MemoryManager::malloc_dynamic(int64_t, int64_t, int64_t) { fail_not_implemented(""); }

ZonePtr NormalMemoryManager::malloc_dynamic(int64_t id, int64_t size, int64_t dep_cnt) {
    ZonePtr zone = BestFitAllocator::assign(core_.alloc(size), id, false, dep_cnt);
    allocated_info_.append(zone->size);
    return zone;
}

BuddyMemoryManager::BuddyMemoryManager(const std::vector<int64_t>& memory_info)
    : buddy_list_(build_buddy_list(memory_info)) {}

int64_t BuddyMemoryManager::get_buddy_size(int64_t size) const { return buddy_size(buddy_list_, size); }

ZonePtr BuddyMemoryManager::malloc_dynamic(int64_t id, int64_t size, int64_t dep_cnt) {
    const int64_t real_size = get_buddy_size(size);  // refuses before anything is placed
    return BestFitAllocator::assign(core_.alloc(real_size), id, false, dep_cnt);
}

}  // namespace npu::memory
