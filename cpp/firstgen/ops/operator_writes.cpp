/*
 * Turns an operator's 64-bit numbers into the native library's 32-bit records and keeps the
 * address book told of what was written. A command or constant write first asks for a place, then
 * calls the native writer, and only then reports its bytes, so the order of those three steps
 * matters. The information record is a separate step: writing it also collects the vacancy report
 * that the later slot fill works from. Linking one command to the next needs the tail offset that
 * the command write left behind.
 */
#include "operator_writes.hpp"

#include <algorithm>
#include <limits>

#include "common/errors.hpp"
#include "common/shape_math.hpp"

namespace npu::firstgen {

// Both limits are accepted. Without the test the cast would wrap silently: 2147483648 would reach
// the record as -2147483648.
int32_t int32_field(int64_t v, const char* what) {
    if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
        fail("[BUG] " + std::string(what) + " " + std::to_string(v) + " does not fit a native 32-bit field");
    return static_cast<int32_t>(v);
}

namespace {

// A value that travels in an unsigned 32-bit field: its low 32 bits, as the host's
// records store it (an unused place, -1, is all ones).
uint32_t uint32_field(int64_t v) { return static_cast<uint32_t>(static_cast<uint64_t>(v) & 0xFFFFFFFFu); }

std::vector<int32_t> int32_fields(const std::vector<int64_t>& values, const char* what) {
    std::vector<int32_t> out;
    out.reserve(values.size());
    for (int64_t v : values) out.push_back(int32_field(v, what));
    return out;
}

}  // namespace

// A resident operator goes by the area ends alone, so `size` plays no part and no common block is
// requested. Otherwise the block's byte count is worked out first, because the book needs it to
// offer one.
AddressTriple place(AddressBook& book, int64_t cpu_type, const PlannedPlace& planned, bool resident,
                    int64_t common_size, int64_t size) {
    check_cpu_type(cpu_type, std::to_string(cpu_type));
    if (resident) return resident_addresses(cpu_type, planned_ends(book.ends(), cpu_type, planned), common_size);
    const int64_t bytes = variable_block_bytes(cpu_type, common_size, size);
    const AreaEnds ends = planned_ends(book.ends(), cpu_type, planned);
    return variable_addresses(cpu_type, ends, common_size, book.common_free_block(bytes));
}

void report_sizes(AddressBook& book, int64_t cpu_type, const PlannedPlace& planned, int64_t cpu_size,
                  int64_t common_size, int64_t npu_size, int64_t common_offs) {
    book.assign(size_request(cpu_type, unreserved_bytes(planned, cpu_size), common_size, npu_size, common_offs));
}

AddressRecord write_mcu_command(const native::NativeWriter& native, AddressBook& book, const McuWrite& op) {
    // Tested before the book is asked for a place, as the library leaves the command's offset
    // through this pointer.
    if (!op.tail) fail("[BUG] an MCU command is written without its tail cell");
    const AddressTriple at = place(book, op.cpu_type, op.planned, op.resident, 0, op.size);
    native::CmdContent content{int32_field(at.npu_offs, "npu_offs"), op.append, op.tail};
    // The command's NPU size is known only from this call's result, so the report to the book has
    // to come after it.
    const int32_t npu_size = native.mcu(uint32_field(op.type_id), content, 0);
    AddressRecord record;
    record.cpu_offs = at.cpu_offs;
    record.npu_offs = at.npu_offs;
    record.cpu_size = op.size;
    record.npu_size = npu_size;
    report_sizes(book, op.cpu_type, op.planned, op.size, 0, npu_size, at.common_offs);
    return record;
}

AddressRecord write_constant_data(const native::NativeWriter& native, AddressBook& book, int64_t size,
                                  const void* codes, int64_t count) {
    // Constants are placed as resident with no reserved place. The record returned keeps npu_offs
    // at -1 and npu_size at 0, since no command is written.
    const AddressTriple at = place(book, native::CPU_COMMON_ADDR, PlannedPlace{}, true, 0, size);
    const native::CmdVector vector{native::CPU_COMMON_ADDR, int32_field(at.cpu_offs, "cpu_offs"),
                                   uint32_field(count), static_cast<const native::Element*>(codes)};
    native.constant(vector);
    AddressRecord record;
    record.cpu_offs = at.cpu_offs;
    record.cpu_size = size;
    report_sizes(book, native::CPU_COMMON_ADDR, PlannedPlace{}, size, 0, 0, at.common_offs);
    return record;
}

void write_info_record(const native::NativeWriter& native, const InfoRecord& record, native::VacancyInfo& vacancy) {
    check_record_inputs(record.name, static_cast<int64_t>(record.input_ids.size()));
    // These three vectors need to stay alive until write_op returns: the native struct holds bare
    // pointers into them.
    const std::vector<int32_t> ids = int32_fields(record.input_ids, "input position");
    const std::vector<int32_t> shape = int32_fields(record.shape, "dimension");
    const std::vector<uint32_t> words = attribute_words(record.attrs);
    // Signed fields are range-checked, while the unsigned ones keep the low 32 bits, so an output
    // address of -1 is stored as 0xFFFFFFFF. The attribute length is in bytes: three words give
    // 12, and no words give 0 with a null pointer.
    const native::CmdCommonOp op{int32_field(record.op_id, "op_id"),
                                 int32_field(record.type_id, "op_type_id"),
                                 static_cast<int32_t>(ids.size()),
                                 ids.data(),
                                 uint32_field(record.output_addr),
                                 static_cast<int32_t>(shape.size()),
                                 shape.data(),
                                 uint32_field(checked_mul(int64_t{4}, static_cast<int64_t>(words.size()))),
                                 words.empty() ? nullptr : words.data(),
                                 uint32_field(record.cmd_addr),
                                 uint32_field(record.cpu_type)};
    native.write_op(op);
    native.vacancy_info(vacancy);
}

void fill_vacancies(const native::NativeWriter& native, const std::string& name, const native::VacancyInfo& vacancy,
                    int64_t input_num, const int32_t* input_records, size_t inputs, native::VacancyData& data,
                    bool need_fill) {
    check_record_inputs(name, input_num);
    // Stores the full input count, even when the loop below stops earlier at RECORD_ARRAY_LEN.
    data.op_input_ops_num = int32_field(input_num, "input count");
    // the flags read in place: a fill runs for every operator of the compile
    const int64_t slots = std::min<int64_t>(native::RECORD_ARRAY_LEN, input_num);
    for (int64_t slot = 0; slot < slots; ++slot) {
        if (vacancy.op_input_ops_index[slot] != 1) continue;
        const size_t i = static_cast<size_t>(slot);
        // Only a vacant slot needs its input's record. With input_num 3 and two records, a vacant
        // slot 2 fails here, while a slot 2 that is not vacant is passed over.
        if (i >= inputs) fail_index("[ERROR] " + name + " has no input " + std::to_string(i));
        data.op_offset_addr[i] = int32_field(slot_position(vacancy.op_input_ops_base_offset, slot), "slot position");
        data.op_input_ops_offset[i] = input_records[i];
        need_fill = true;
    }
    if (need_fill) native.fill_vacancy_data(data);
}

bool link_next_command(const native::NativeWriter& native, const int32_t& tail, int64_t next_offset) {
    // Returns before next_offset is range-checked, so an operator without commands is skipped
    // whatever offset it is given.
    if (tail == -1) return false;
    native.update_next_cmd_offset(tail, int32_field(next_offset, "next command offset"));
    return true;
}

}  // namespace npu::firstgen
