#include "bind_memory_planner.hpp"

#include "common/shape_math.hpp"

namespace npu::memory {

namespace {

[[noreturn]] void unsupported(py::handle addr_type) {
    fail("[BUG] Unsupported address type \"" + str_of(addr_type) + "\"");
}

// The space name, or "" for anything that is not a str (which no space accepts).
std::string space_name(py::handle addr_type) {
    return PyUnicode_Check(addr_type.ptr()) ? addr_type.cast<std::string>() : std::string();
}

}  // namespace

MemoryPlanner::MemoryPlanner(py::object arith, py::object allocated_info) {
    const std::string kind = PyUnicode_Check(arith.ptr()) ? arith.cast<std::string>() : std::string();
    py::module_ self = import_module("memory_planner");
    if (kind == "NORMAL") tensor_mm_obj_ = self.attr("NormalMemoryManager")();
    else if (kind == "BUDDY") tensor_mm_obj_ = self.attr("BuddyMemoryManager")(allocated_info);
    else fail("MemoryPlanner arith " + str_of(arith) + " error");
    tensor_mm_ = tensor_mm_obj_.cast<MemoryManager*>();
}

void MemoryPlanner::clean() {
    data_in_offs = data_out_offs = weight_offs = weight_cache_offs = cmd_offs = cache_size = 0;
    mcu_offs = tmp_offs = 0;
    tensor_mm_->clean();
}

py::object MemoryPlanner::get_tensor_allocated_memory_info() {
    py::object info = tensor_mm_obj_.attr("get_allocated_memory_info")();
    info.attr("sort")();  // in place: the allocator's own list
    return info;
}

int64_t* MemoryPlanner::running_offset(const std::string& space) {
    if (space == "WEIGHT") return &weight_offs;
    if (space == "WEIGHT_CACHE") return &weight_cache_offs;
    if (space == "DATA_IN") return &data_in_offs;
    if (space == "DATA_OUT") return &data_out_offs;
    if (space == "MCU") return &mcu_offs;
    if (space == "TMP") return &tmp_offs;
    return nullptr;
}

int64_t MemoryPlanner::space_size(const std::string& space) const {
    if (space == "DATA") return tensor_mm_->get_total_size();
    if (space == "CACHE") return cache_size;
    if (space == "CMD") return cmd_offs;
    const int64_t* offs = const_cast<MemoryPlanner*>(this)->running_offset(space);
    if (!offs) unsupported(py::str(space));
    return *offs;
}

int64_t MemoryPlanner::get_addr(py::handle addr_type) const {
    if (!PyUnicode_Check(addr_type.ptr())) unsupported(addr_type);
    return space_size(space_name(addr_type));
}

int64_t MemoryPlanner::place(int64_t id, const std::string& space, int64_t size, int64_t dep_cnt, bool resident) {
    if (space == "DATA") return tensor_mm_->malloc(id, ceil_align(size, 4), dep_cnt, resident)->saddr;
    if (space == "CACHE") {
        if (size > cache_size) cache_size = size;
        return 0;  // every cache user overlays one region, as large as the largest request
    }
    int64_t* offs = running_offset(space);
    if (!offs) unsupported(py::str(space));
    const int64_t placed = *offs;
    *offs = checked_add(*offs, space == "WEIGHT" ? ceil_align(size, 4) : size);
    return placed;
}

int64_t MemoryPlanner::alloc_data_mem(py::handle op_id, py::handle addr_type, int64_t alloc_size, py::handle dep_cnt,
                                      py::handle is_resident) {
    if (!PyUnicode_Check(addr_type.ptr())) unsupported(addr_type);
    const std::string space = space_name(addr_type);
    if (space != "DATA") return place(0, space, alloc_size, 0, false);
    const int64_t id = to_int(op_id, "op_id"), count = to_int(dep_cnt, "dep_cnt");
    const bool resident = py::bool_(py::reinterpret_borrow<py::object>(is_resident));
    return place(id, space, alloc_size, count, resident);
}

void MemoryPlanner::alloc_cmd_mem(int64_t alloc_size) { cmd_offs = checked_add(cmd_offs, alloc_size); }

int64_t MemoryPlanner::alloc_tmp_mem(int64_t alloc_size) {
    return tensor_mm_->malloc(SCRATCH_ID, alloc_size, 1, false)->saddr;
}

void MemoryPlanner::release(int64_t id, const std::string& space) {
    if (space == "DATA") return tensor_mm_->free(id);
    if (space == "CACHE" || !running_offset(space)) unsupported(py::str(space));
    // The running-offset spaces keep no record of their users: nothing to release.
}

void MemoryPlanner::free_data_mem(py::handle op_id, py::handle addr_type) {
    if (!PyUnicode_Check(addr_type.ptr())) unsupported(addr_type);
    const std::string space = space_name(addr_type);
    release(space == "DATA" ? to_int(op_id, "op_id") : 0, space);
}

int64_t MemoryPlanner::alloc_mcu_struct_mem(int64_t alloc_size) {
    const int64_t placed = mcu_offs;
    mcu_offs = checked_add(mcu_offs, alloc_size);
    return placed;
}

}  // namespace npu::memory
