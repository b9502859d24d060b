// MemoryPlanner: the per-compile record of where every tensor, scratch buffer,
// weight block, MCU structure and command word lives, as byte offsets per space.
#pragma once

#include <cstdint>
#include <string>

#include "host/python_host.hpp"
#include "bind_memory_managers.hpp"
#include "planner_interface.hpp"
#include "space_offsets.hpp"

namespace npu::memory {

class MemoryPlanner : public PlannerInterface {
public:
    MemoryPlanner(py::object arith, py::object allocated_info);

    void clean();
    py::object get_tensor_allocated_memory_info();
    int64_t get_addr(py::handle addr_type) const;
    // op_id, dep_cnt and is_resident are read for "DATA" only.
    int64_t alloc_data_mem(py::handle op_id, py::handle addr_type, int64_t alloc_size, py::handle dep_cnt,
                           py::handle is_resident);
    void alloc_cmd_mem(int64_t alloc_size);
    int64_t alloc_tmp_mem(int64_t alloc_size);
    void free_data_mem(py::handle op_id, py::handle addr_type);
    void free_tmp_mem() { tensor_mm_->free(SCRATCH_ID); }
    int64_t alloc_mcu_struct_mem(int64_t alloc_size);

    // The same operations with typed arguments, for the drivers (PlannerInterface).
    int64_t space_size(const std::string& space) const override;
    int64_t place(int64_t id, const std::string& space, int64_t size, int64_t dep_cnt, bool resident) override;
    void release(int64_t id, const std::string& space) override;
    int64_t place_scratch(int64_t size) override { return alloc_tmp_mem(size); }
    void release_scratch() override { free_tmp_mem(); }
    void place_commands(int64_t size) override { alloc_cmd_mem(size); }
    int64_t place_mcu_struct(int64_t size) override { return alloc_mcu_struct_mem(size); }
    void reset() override { clean(); }

    const py::object& tensor_mm() const { return tensor_mm_obj_; }

    // The spaces besides DATA.
    SpaceOffsets spaces;

private:
    py::object tensor_mm_obj_;    // the host object of the allocator
    MemoryManager* tensor_mm_;    // the same allocator, reached directly
};

}  // namespace npu::memory
