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
    spaces.reset();
    tensor_mm_->clean();
}

py::object MemoryPlanner::get_tensor_allocated_memory_info() {
    py::object info = tensor_mm_obj_.attr("get_allocated_memory_info")();
    info.attr("sort")();  // in place: the allocator's own list
    return info;
}

int64_t MemoryPlanner::space_size(const std::string& space) const {
    return space == "DATA" ? tensor_mm_->get_total_size() : spaces.used(space);
}

int64_t MemoryPlanner::get_addr(py::handle addr_type) const {
    if (!PyUnicode_Check(addr_type.ptr())) unsupported(addr_type);
    return space_size(space_name(addr_type));
}

int64_t MemoryPlanner::place(int64_t id, const std::string& space, int64_t size, int64_t dep_cnt, bool resident) {
    if (space == "DATA") return tensor_mm_->malloc(id, ceil_align(size, 4), dep_cnt, resident)->saddr;
    return spaces.place(space, size);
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

void MemoryPlanner::alloc_cmd_mem(int64_t alloc_size) { spaces.place_commands(alloc_size); }

int64_t MemoryPlanner::alloc_tmp_mem(int64_t alloc_size) {
    return tensor_mm_->malloc(SCRATCH_ID, alloc_size, 1, false)->saddr;
}

void MemoryPlanner::release(int64_t id, const std::string& space) {
    if (space == "DATA") return tensor_mm_->free(id);
    spaces.check_release(space);
}

void MemoryPlanner::free_data_mem(py::handle op_id, py::handle addr_type) {
    if (!PyUnicode_Check(addr_type.ptr())) unsupported(addr_type);
    const std::string space = space_name(addr_type);
    release(space == "DATA" ? to_int(op_id, "op_id") : 0, space);
}

int64_t MemoryPlanner::alloc_mcu_struct_mem(int64_t alloc_size) { return spaces.place_mcu_struct(alloc_size); }

}  // namespace npu::memory
