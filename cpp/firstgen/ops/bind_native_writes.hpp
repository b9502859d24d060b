// What an operator writes through the native command library and the address manager:
// address requests and size reports, its information record, constant data, its MCU
// command and the vacancy fills of its record (the link from its last command is the
// operator's own, bind_operator.hpp).
#pragma once

#include <memory>

#include "bind_operator.hpp"
#include "copy_writes.hpp"

namespace npu::firstgen {

void confirm_cpu_addr_type_of(Operator& op);
py::tuple get_addr(Operator& op, int64_t common_size);
py::tuple get_resident_addr(Operator& op, int64_t common_size);
py::tuple get_variable_addr(Operator& op, int64_t common_size);
void set_addr(Operator& op, py::object cpu_size, py::object common_size, py::object npu_size, py::object common_offs);
void calc_mcu_addr(Operator& op, bool need_append);
void fill_vacancy_data_of(Operator& op, bool need_fill);

// The process's address manager (bind_address_manager.hpp).
AddressBook& address_book();
// The frame `op`'s commands are written in: its output area and placement, output bytes,
// the first command's append flag and its tail cell.
CommandWriter command_writer(Operator& op, bool need_append);
// Where `op`'s output lies, as its address record says.
Region output_region(Operator& op);
// Keeps a write's places and sizes in `op`'s address record.
void keep_record(Operator& op, const AddressRecord& r);

// Refuses a walk over aliases that reaches `op` again: "[BUG] " naming the chain.
void refuse_alias_cycle(const std::vector<Operator*>& path, Operator& op);

// The operators at the ends of `op`'s alias lists, depth first; an alias cycle is refused.
std::vector<Operator*> alias_leaves(Operator& op);

}  // namespace npu::firstgen
