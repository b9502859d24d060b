// Where a first-generation operator's output, scratch block and commands go, and what
// it reports back to the address manager; the words of its information record and the
// vacant input slots to fill. Plain C++ over the native interface's address types.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "firstgen/address_manager/area_ends.hpp"

namespace npu::firstgen {

// Every address query answers these three offsets, in this order.
struct AddressTriple {
    int64_t cpu_offs = -1, common_offs = -1, npu_offs = -1;
    bool operator==(const AddressTriple& o) const {
        return cpu_offs == o.cpu_offs && common_offs == o.common_offs && npu_offs == o.npu_offs;
    }
};

// The output area of an operator by its I/O type: inputs, outputs, else the common area.
int64_t cpu_type_of_io(const std::string& io_type);

// Refuses an output area other than the input, output and common areas.
void check_cpu_type(int64_t cpu_type, const std::string& shown);

// Resident placement: at the current end of each area (the output after the scratch).
AddressTriple resident_addresses(int64_t cpu_type, const AreaEnds& ends, int64_t common_size);

// The common bytes a variable placement asks the manager for.
int64_t variable_block_bytes(int64_t cpu_type, int64_t common_size, int64_t size);

// Variable placement in the block the manager offered (`free_block` < 0: none, the end).
AddressTriple variable_addresses(int64_t cpu_type, const AreaEnds& ends, int64_t common_size, int64_t free_block);

// The ends as an output of the input or output area with a reserved place sees them: its
// area's end at that place ("[BUG] " for a reservation outside those two areas).
AreaEnds planned_ends(AreaEnds ends, int64_t cpu_type, const PlannedPlace& planned);

// The bytes of the output's area a write reports beyond its reservation: `cpu_size`
// without one; with one, none (the reservation counted them), and "[BUG] " when the write
// fills other than the bytes reserved.
int64_t unreserved_bytes(const PlannedPlace& planned, int64_t cpu_size);

// Whether a consumer's name marks a loop body, whose producers stay resident.
bool names_loop_body(const std::string& name);

// Whether an operator is placed at the areas' ends: resident, the legacy method, or read
// inside a loop body (one of its consumers' names marks one).
bool placed_at_ends(bool resident, bool legacy_space, const std::vector<std::string>& consumer_names);

SizeRequest size_request(int64_t cpu_type, int64_t cpu_size, int64_t common_size, int64_t npu_size,
                         int64_t common_offs);

// The private attribute words: the low 32 bits of each entry, in order.
std::vector<uint32_t> attribute_words(const std::vector<int64_t>& attrs);

// An information record holds at most this many input slots.
constexpr int64_t MAX_RECORD_INPUTS = 32;
void check_record_inputs(const std::string& name, int64_t inputs);

// The vacant input slots to fill: slot i below `input_num` whose flag is 1, with the
// byte position of the slot in the record (slots lie 4 bytes apart from `base`).
struct SlotFill {
    int64_t slot, position;
};
std::vector<SlotFill> vacant_slots(const std::vector<int64_t>& flags, int64_t input_num, int64_t base);
// The byte position of slot `slot` of the slots from `base`.
int64_t slot_position(int64_t base, int64_t slot);

}  // namespace npu::firstgen
