// What a first-generation operator writes through the native command library, and the
// places and sizes it exchanges with the address manager while doing so: its MCU command,
// its constant data, its information record and the fills of that record's vacant input
// slots. Plain C++ over the native writer; the operator's host edge hands in the
// operator's numbers and its native cells (bind_native_writes.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "address_requests.hpp"
#include "firstgen/native_cmdlib/native_writer.hpp"

namespace npu::firstgen {

// The places and sizes an operator keeps of its write (its address record).
struct AddressRecord {
    int64_t cpu_offs = -1, common_offs = -1, npu_offs = -1;
    int64_t cpu_size = 0, common_size = 0, npu_size = 0;
    bool operator==(const AddressRecord& o) const {
        return cpu_offs == o.cpu_offs && common_offs == o.common_offs && npu_offs == o.npu_offs &&
               cpu_size == o.cpu_size && common_size == o.common_size && npu_size == o.npu_size;
    }
};

// A value that travels in a signed 32-bit field of a native record; "[BUG] " naming
// `what` when it does not fit.
int32_t int32_field(int64_t v, const char* what);

// Where an operator's output and its `common_size` scratch bytes go: at the areas' ends
// when it stays resident, else in the common block the manager offers; a model input or
// output at the place reserved for it in its area (`planned`), where one was.
AddressTriple place(AddressBook& book, int64_t cpu_type, const PlannedPlace& planned, bool resident,
                    int64_t common_size, int64_t size);

// Reports the bytes a write used to the manager (those at a reserved place were counted
// when it was reserved).
void report_sizes(AddressBook& book, int64_t cpu_type, const PlannedPlace& planned, int64_t cpu_size,
                  int64_t common_size, int64_t npu_size, int64_t common_offs);

// An operator that writes one MCU command: its output area (and reserved place), placement, output bytes,
// type number and the native cell the library leaves the command's offset in.
struct McuWrite {
    int64_t cpu_type = native::CPU_COMMON_ADDR;
    PlannedPlace planned;
    bool resident = true;
    int64_t size = 0;
    int64_t type_id = -1;
    int32_t append = 0;
    int32_t* tail = nullptr;
};

// Writes the MCU command at the NPU area's end and reports its bytes; the record the
// operator keeps.
AddressRecord write_mcu_command(const native::NativeWriter& native, AddressBook& book, const McuWrite& op);

// Writes `count` elements of constant data (the hardware form) into the common area at
// the resident place and reports its `size` bytes; the record the operator keeps.
AddressRecord write_constant_data(const native::NativeWriter& native, AddressBook& book, int64_t size,
                                  const void* codes, int64_t count);

// An information record: the operator's position in the order and its type number, the
// positions of its inputs, its output place and area, its shape, private attribute words
// and the NPU offset of its commands.
struct InfoRecord {
    std::string name;
    int64_t op_id = 0, type_id = -1;
    std::vector<int64_t> input_ids;
    int64_t output_addr = -1, cmd_addr = -1, cpu_type = -1;
    std::vector<int64_t> shape;
    std::vector<int64_t> attrs;
};

// Writes the record and reads back what the library reports of its vacant slots.
void write_info_record(const native::NativeWriter& native, const InfoRecord& record, native::VacancyInfo& vacancy);

// Fills the vacant slots of an operator's record (`vacancy`) that lie below `input_num`:
// slot i names the record of input i (`input_records[i]` of `inputs`, the record offsets
// of the operator's inputs in order). The library is called when a slot was filled or
// `need_fill` asks for it.
void fill_vacancies(const native::NativeWriter& native, const std::string& name, const native::VacancyInfo& vacancy,
                    int64_t input_num, const int32_t* input_records, size_t inputs, native::VacancyData& data,
                    bool need_fill);
inline void fill_vacancies(const native::NativeWriter& native, const std::string& name,
                           const native::VacancyInfo& vacancy, int64_t input_num,
                           const std::vector<int32_t>& input_records, native::VacancyData& data, bool need_fill) {
    fill_vacancies(native, name, vacancy, input_num, input_records.data(), input_records.size(), data, need_fill);
}

// Leads the command at `tail` to `next_offset`; nothing while `tail` names no command.
// Whether it linked.
bool link_next_command(const native::NativeWriter& native, const int32_t& tail, int64_t next_offset);

}  // namespace npu::firstgen
