// The tensor allocators as the host sees them: IMemoryManager and its two concrete
// kinds. Placement is done by the plain C++ BestFitAllocator; this layer adds the
// user fields of a zone, the record of non-resident sizes that the host reads and
// sorts in place, and the hook `malloc_dynamic`, which a subclass may override.
#pragma once

#include <cstdint>
#include <vector>

#include "best_fit_allocator.hpp"
#include "host/python_host.hpp"

namespace npu::memory {

class MemoryManager {
public:
    MemoryManager() = default;
    virtual ~MemoryManager() = default;

    void clean();
    py::list get_allocated_memory_info() const { return allocated_info_; }
    int64_t get_total_size() const { return core_.max_total_size(); }
    ZonePtr get_memory_by_id(int64_t id) const { return core_.find_used_by_id(id); }
    ZonePtr get_memory_by_saddr(int64_t saddr) const { return core_.find_used_by_saddr(saddr); }
    void release_memory(const ZonePtr& zone) { core_.release(zone); }
    ZonePtr alloc_memory(int64_t size) { return core_.alloc(size); }
    ZonePtr malloc_static(int64_t id, int64_t size, int64_t dep_cnt);
    // The hook for non-resident requests; the base kind has none.
    virtual ZonePtr malloc_dynamic(int64_t id, int64_t size, int64_t dep_cnt);
    ZonePtr malloc(int64_t id, int64_t size, int64_t dep_cnt, bool is_resident) {
        return is_resident ? malloc_static(id, size, dep_cnt) : malloc_dynamic(id, size, dep_cnt);
    }
    void free(int64_t id) { core_.free(id); }

    const BestFitAllocator& core() const { return core_; }

protected:
    BestFitAllocator core_;
    py::list allocated_info_;  // sizes a concrete kind records; handed to the host as this very list
};

// Non-resident requests get exactly their size, and the size is recorded.
class NormalMemoryManager : public MemoryManager {
public:
    ZonePtr malloc_dynamic(int64_t id, int64_t size, int64_t dep_cnt) override;
};

// Non-resident requests are lifted to a block size derived from recorded sizes.
class BuddyMemoryManager : public MemoryManager {
public:
    explicit BuddyMemoryManager(const std::vector<int64_t>& memory_info);
    ZonePtr malloc_dynamic(int64_t id, int64_t size, int64_t dep_cnt) override;
    int64_t get_buddy_size(int64_t size) const;
    const std::vector<int64_t>& buddy_list() const { return buddy_list_; }

private:
    std::vector<int64_t> buddy_list_;
};

// Lets a host subclass override `malloc_dynamic` of any of the three kinds.
template <class Base>
class PyMemoryManager : public Base {
public:
    using Base::Base;
    ZonePtr malloc_dynamic(int64_t id, int64_t size, int64_t dep_cnt) override {
        PYBIND11_OVERRIDE(ZonePtr, Base, malloc_dynamic, id, size, dep_cnt);
    }
};

}  // namespace npu::memory
