// What an operator writes through the native command library and the address manager:
// address requests and size reports, its information record, constant data, its MCU
// command and the vacancy fills of its record (the link from its last command is the
// operator's own, operator.hpp). Plain C++, over the installed services (op_services.hpp).
#pragma once

#include <cstdint>
#include <vector>

#include "copy_writes.hpp"
#include "operator.hpp"

namespace npu::firstgen {

void confirm_cpu_addr_type_of(Operator& op);
// The places of the operator's output (cpu, common, NPU offsets) with `common_size` bytes
// of common area: at the areas' ends when it is placed resident (get_resident_addr), else
// in free space (get_variable_addr); `address_of` picks as get_addr does.
AddressTriple address_of(Operator& op, int64_t common_size);
AddressTriple resident_address_of(Operator& op, int64_t common_size);
AddressTriple variable_address_of(Operator& op, int64_t common_size);
// set_addr: the sizes the operator took, reported to the address manager.
void report_addr(Operator& op, int64_t cpu_size, int64_t common_size, int64_t npu_size, int64_t common_offs);
void calc_mcu_addr(Operator& op, bool need_append);
// The operator's information record naming `inputs` as its inputs (the base rule names
// them all; a Merge only those that can run).
void write_record_naming(Operator& op, const std::vector<Operator*>& inputs);
// The vacant slots of the operator's record below `_input_num` filled with its inputs'
// records (and, with `need_fill`, its attribute words); `slots` fills that many instead.
void fill_vacancy_data_of(Operator& op, bool need_fill);
void fill_vacancy_data_of(Operator& op, bool need_fill, int64_t slots);

// The address manager of the compile `op` belongs to.
AddressBook& address_book(const Operator& op);
// The frame `op`'s commands are written in: its output area and placement, output bytes,
// the first command's append flag and its tail cell.
CommandWriter command_writer(Operator& op, bool need_append);
// Where `op`'s output lies, as its address record says.
Region output_region(Operator& op);
// Keeps a write's places and sizes in `op`'s address record.
void keep_record(Operator& op, const AddressRecord& r);
// The copies of `op`'s tensor (where its record places it) into the places reserved for it
// in the output area (`output_copies_`): one vector copy each behind the operator's own commands,
// whose NPU place and size its record takes in (its record keeps its tensor's place).
void write_output_copies(Operator& op);

// Refuses a walk over aliases that reaches `op` again: "[BUG] " naming the chain.
void refuse_alias_cycle(const std::vector<Operator*>& path, Operator& op);

// A hook that hands itself on along the alias links (`extra_attr`, `do_extra_func`), while it
// runs at `op` on this thread: a call that comes back to `op` before it returns is refused
// as the alias cycle it is, where it would call itself without end.
class AliasVisit {
public:
    explicit AliasVisit(Operator& op);
    ~AliasVisit();
    AliasVisit(const AliasVisit&) = delete;
    AliasVisit& operator=(const AliasVisit&) = delete;
};

// The operator `op`'s alias link leads to along `path` (the operators walked so far, `op`
// last is added here): none at the chain's end, "[BUG] " for a chain that closes on itself.
Operator* alias_step(std::vector<Operator*>& path, Operator& op);

// The operators at the ends of `op`'s alias lists, depth first; an alias cycle is refused.
std::vector<Operator*> alias_leaves(Operator& op);

}  // namespace npu::firstgen
