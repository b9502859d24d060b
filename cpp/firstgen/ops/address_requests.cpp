#include "address_requests.hpp"

#include "common/errors.hpp"
#include "common/shape_math.hpp"
#include "firstgen/native_cmdlib/native_api.hpp"

namespace npu::firstgen {

using native::CPU_COMMON_ADDR;
using native::CPU_IN_ADDR;
using native::CPU_OUT_ADDR;

int64_t cpu_type_of_io(const std::string& io_type) {
    if (io_type == "in" || io_type == "fake_in") return CPU_IN_ADDR;
    if (io_type == "out" || io_type == "fake_out") return CPU_OUT_ADDR;
    return CPU_COMMON_ADDR;
}

void check_cpu_type(int64_t cpu_type, const std::string& shown) {
    if (cpu_type != CPU_IN_ADDR && cpu_type != CPU_OUT_ADDR && cpu_type != CPU_COMMON_ADDR)
        fail("[BUG] Unsupported address type \"" + shown + "\"");
}

namespace {
void require_cpu_type(int64_t cpu_type) { check_cpu_type(cpu_type, std::to_string(cpu_type)); }
}  // namespace

AddressTriple resident_addresses(int64_t cpu_type, const AreaEnds& ends, int64_t common_size) {
    require_cpu_type(cpu_type);
    AddressTriple t;
    if (cpu_type == CPU_IN_ADDR) t.cpu_offs = ends.cpu_in;
    else if (cpu_type == CPU_OUT_ADDR) t.cpu_offs = ends.cpu_out;
    else t.cpu_offs = checked_add(ends.cpu_common, common_size);
    t.common_offs = ends.cpu_common;
    t.npu_offs = ends.npu;
    return t;
}

int64_t variable_block_bytes(int64_t cpu_type, int64_t common_size, int64_t size) {
    require_cpu_type(cpu_type);
    return cpu_type == CPU_COMMON_ADDR ? checked_add(common_size, size) : common_size;
}

AddressTriple variable_addresses(int64_t cpu_type, const AreaEnds& ends, int64_t common_size, int64_t free_block) {
    require_cpu_type(cpu_type);
    AddressTriple t;
    t.common_offs = free_block < 0 ? ends.cpu_common : free_block;
    if (cpu_type == CPU_COMMON_ADDR) t.cpu_offs = checked_add(t.common_offs, common_size);
    else t.cpu_offs = cpu_type == CPU_IN_ADDR ? ends.cpu_in : ends.cpu_out;
    t.npu_offs = ends.npu;
    return t;
}

AreaEnds planned_ends(AreaEnds ends, int64_t cpu_type, const PlannedPlace& planned) {
    if (!planned.planned()) return ends;
    if (cpu_type == CPU_IN_ADDR) ends.cpu_in = planned.offs;
    else if (cpu_type == CPU_OUT_ADDR) ends.cpu_out = planned.offs;
    else fail("[BUG] a place reserved in the input or output area for an output of area " + std::to_string(cpu_type));
    return ends;
}

int64_t unreserved_bytes(const PlannedPlace& planned, int64_t cpu_size) {
    if (!planned.planned()) return cpu_size;
    if (cpu_size != 0 && cpu_size != planned.size)
        fail("[BUG] an output writes " + std::to_string(cpu_size) + " bytes at the place reserved for " +
             std::to_string(planned.size));
    return 0;
}

bool names_loop_body(const std::string& name) { return name.find("while") != std::string::npos; }

bool placed_at_ends(bool resident, bool legacy_space, const std::vector<std::string>& consumer_names) {
    if (resident || legacy_space) return true;
    for (const std::string& name : consumer_names)
        if (names_loop_body(name)) return true;
    return false;
}

SizeRequest size_request(int64_t cpu_type, int64_t cpu_size, int64_t common_size, int64_t npu_size,
                         int64_t common_offs) {
    require_cpu_type(cpu_type);
    SizeRequest r;
    r.cpu_common_size = common_size;
    r.npu_size = npu_size;
    if (cpu_type == CPU_IN_ADDR) r.cpu_in_size = cpu_size;
    else if (cpu_type == CPU_OUT_ADDR) r.cpu_out_size = cpu_size;
    else r.cpu_common_size = checked_add(common_size, cpu_size);
    if (r.cpu_common_size > 0) r.cpu_common_offs = common_offs;
    return r;
}

std::vector<uint32_t> attribute_words(const std::vector<int64_t>& attrs) {
    std::vector<uint32_t> words;
    words.reserve(attrs.size());
    for (int64_t a : attrs) words.push_back(static_cast<uint32_t>(static_cast<uint64_t>(a) & 0xFFFFFFFFu));
    return words;
}

void check_record_inputs(const std::string& name, int64_t inputs) {
    if (inputs > MAX_RECORD_INPUTS)
        fail("[ERROR] " + name + " has " + std::to_string(inputs) + " inputs; an operator record holds at most " +
             std::to_string(MAX_RECORD_INPUTS));
}

std::vector<SlotFill> vacant_slots(const std::vector<int64_t>& flags, int64_t input_num, int64_t base) {
    std::vector<SlotFill> out;
    for (int64_t i = 0; i < static_cast<int64_t>(flags.size()) && i < input_num; ++i)
        if (flags[static_cast<size_t>(i)] == 1) out.push_back({i, slot_position(base, i)});
    return out;
}

int64_t slot_position(int64_t base, int64_t slot) { return checked_add(base, checked_mul(int64_t{4}, slot)); }

}  // namespace npu::firstgen
