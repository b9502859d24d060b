// The planner as the compile drivers use it: plain C++, shared between modules.
// The memory_planner module registers this type as the base of MemoryPlanner, so a
// driver takes the host's planner object as a PlannerInterface (pybind11 shares
// registered types between modules) and reaches the planner through the virtual table,
// without linking against the planner module.
#pragma once

#include <cstdint>
#include <string>

namespace npu::memory {

class PlannerInterface {
public:
    virtual ~PlannerInterface() = default;

    // Bytes used in `space` ("DATA", "CMD", "DATA_IN", ...): what get_addr answers.
    virtual int64_t space_size(const std::string& space) const = 0;
    // alloc_data_mem: the offset of a block of `size` bytes in `space`; `id`, `dep_cnt`
    // and `resident` matter in "DATA" only.
    virtual int64_t place(int64_t id, const std::string& space, int64_t size, int64_t dep_cnt, bool resident) = 0;
    // free_data_mem: hands the "DATA" block of `id` back for reuse.
    virtual void release(int64_t id, const std::string& space) = 0;
    // alloc_tmp_mem and free_tmp_mem: the one scratch block in "DATA".
    virtual int64_t place_scratch(int64_t size) = 0;
    virtual void release_scratch() = 0;
    // alloc_cmd_mem: reserves `size` bytes of command words.
    virtual void place_commands(int64_t size) = 0;
    // alloc_mcu_struct_mem: the offset in "MCU" of a parameter structure of `size` bytes.
    virtual int64_t place_mcu_struct(int64_t size) = 0;
    // clean: every space empty again.
    virtual void reset() = 0;
};

}  // namespace npu::memory
