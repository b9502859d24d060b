#include "area_ends.hpp"

#include <algorithm>

#include "common/errors.hpp"
#include "common/shape_math.hpp"

namespace npu::firstgen {

namespace {

void refuse_negative(const char* key, int64_t size) {
    if (size < 0) fail("[BUG] MemoryPlanner.assign_size: negative " + std::string(key) + " " + std::to_string(size));
}

}  // namespace

int64_t AreaLedger::end(const std::string& name) const {
    const int64_t values[4] = {ends_.cpu_in, ends_.cpu_out, ends_.cpu_common, ends_.npu};
    for (int i = 0; i < 4; ++i)
        if (name == END_NAMES[i]) return values[i];
    fail_key("[BUG] MemoryPlanner has no area end '" + name + "'");
}

void AreaLedger::assign(const SizeRequest& r) {
    refuse_negative("CPU_IN_SIZE", r.cpu_in_size);
    refuse_negative("CPU_OUT_SIZE", r.cpu_out_size);
    refuse_negative("CPU_COMMON_SIZE", r.cpu_common_size);
    refuse_negative("NPU_SIZE", r.npu_size);
    AreaEnds next = ends_;
    next.cpu_in = checked_add(next.cpu_in, r.cpu_in_size);
    next.cpu_out = checked_add(next.cpu_out, r.cpu_out_size);
    next.npu = checked_add(next.npu, r.npu_size);
    if (r.cpu_common_size > 0) {
        const int64_t start = r.cpu_common_offs.value_or(-1);
        next.cpu_common = std::max(next.cpu_common, checked_add(start >= 0 ? start : next.cpu_common, r.cpu_common_size));
    }
    ends_ = next;
}

PlannedPlace reserve_place(AddressBook& book, InterfaceArea area, int64_t size) {
    refuse_negative(area == InterfaceArea::Inputs ? "CPU_IN_SIZE" : "CPU_OUT_SIZE", size);
    const AreaEnds ends = book.ends();
    SizeRequest r;
    (area == InterfaceArea::Inputs ? r.cpu_in_size : r.cpu_out_size) = size;
    book.assign(r);
    return PlannedPlace{area == InterfaceArea::Inputs ? ends.cpu_in : ends.cpu_out, size};
}

}  // namespace npu::firstgen
