/*
 * Builds the two small chained commands, MCU and TIME. Both builders look up the command kind,
 * pack the fields into a zeroed local array and copy it into the stream as the last step. Each
 * command points to the address right behind itself, so the caller must pass the address at which
 * the command will really be placed.
 */
#include "mcu_time_cmd.hpp"

#include <algorithm>
#include <limits>


#include "tables_mcu_time.hpp"

namespace npu::instr {
namespace {

// The address right behind a command of `ins_num` words at `cmd_addr`.
int64_t next_address(int64_t cmd_addr, int ins_num) {
    // A sum past the int64 range becomes the largest int64 instead of wrapping, so it cannot turn
    // into a small or negative address that looks plausible.
    int64_t next = 0;
    if (__builtin_add_overflow(cmd_addr, ins_num * UINT_SIZE, &next)) next = std::numeric_limits<int64_t>::max();
    return next;
}

}  // namespace

void build_mcu_cmd(CommandStream& out, int64_t cmd_addr, int64_t mcu_struct_addr, int64_t mcu_type_id) {
    using tables::MCU;
    // The field lookups are constant expressions, done once by the compiler, so no name is
    // searched for at run time.
    static constexpr const Field& op_type = field_of(MCU, "op_type");
    static constexpr const Field& next_addr_mode = field_of(MCU, "next_addr_mode");
    static constexpr const Field& addr_mode = field_of(MCU, "addr_mode");
    static constexpr const Field& clr_cache = field_of(MCU, "clr_cache");
    static constexpr const Field& next_cmd_addr = field_of(MCU, "next_cmd_addr");
    static constexpr const Field& struct_addr = field_of(MCU, "struct_addr");
    static constexpr const Field& sub_id = field_of(MCU, "sub_id");

    const CommandKind& kind = require_kind_by_id(MCU_TYPE_ID);
    uint32_t words[4] = {0, 0, 0, 0};  // packed aside, so a refused value leaves `out` unchanged
    pack(words, op_type, MCU_TYPE_ID);
    pack(words, next_addr_mode, 0);
    pack(words, addr_mode, 0);
    pack(words, clr_cache, 1);
    pack(words, next_cmd_addr, next_address(cmd_addr, kind.ins_num));
    pack(words, struct_addr, mcu_struct_addr);
    pack(words, sub_id, mcu_type_id);
    // The array size and the 4 here have to agree with the word count of the kind, which sizes the
    // space in the stream and the next address.
    std::copy(words, words + 4, out.add(kind));
}

void build_time_cmd(CommandStream& out, int64_t cmd_addr, int64_t time_id) {
    using tables::TIME;
    static constexpr const Field& op_type = field_of(TIME, "op_type");
    static constexpr const Field& next_addr_mode = field_of(TIME, "next_addr_mode");
    static constexpr const Field& addr_mode = field_of(TIME, "addr_mode");
    static constexpr const Field& next_cmd_addr = field_of(TIME, "next_cmd_addr");
    static constexpr const Field& time_field = field_of(TIME, "time_id");

    const CommandKind& kind = require_kind_by_id(TIME_TYPE_ID);
    // The same scheme with three words; no cache flag is packed for this command.
    uint32_t words[3] = {0, 0, 0};
    pack(words, op_type, TIME_TYPE_ID);
    pack(words, next_addr_mode, 0);
    pack(words, addr_mode, 0);
    pack(words, next_cmd_addr, next_address(cmd_addr, kind.ins_num));
    pack(words, time_field, time_id);
    std::copy(words, words + 3, out.add(kind));
}

}  // namespace npu::instr
