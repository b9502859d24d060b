// Finishing a command stream, on its words: the packed form without next-address words,
// and the end marker on the last command. Plain C++, for any integer word type (the IR's
// 32-bit words, the host entries' integers).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "command_kinds.hpp"
#include "common/errors.hpp"

namespace npu::instr::chain {

inline constexpr int64_t NEXT_ADDR_MODE_BIT = 0x20000;  // bit 17 of word 0, for every kind
inline constexpr int64_t END_MARKER = 0x70000000;

// The packed form of a chained stream: every command loses word 1 (its next-command
// address) and gains bit 17 in word 0. Command boundaries come from the kind table (type
// id in bits 7:0 of word 0); a stream that ends inside a command keeps what it has.
template <class Word>
std::vector<Word> remove_next_addr(const std::vector<Word>& cmd) {
    std::vector<Word> packed;
    packed.reserve(cmd.size());
    size_t pos = 0;
    do {
        if (pos >= cmd.size()) fail_index("list index out of range");
        const size_t n = static_cast<size_t>(require_kind_by_id(static_cast<int64_t>(cmd[pos]) & 0xFF).ins_num);
        const size_t stop = std::min(cmd.size(), pos + n);
        if (stop - pos < 2) fail_index("list assignment index out of range");
        packed.push_back(static_cast<Word>(cmd[pos] | static_cast<Word>(NEXT_ADDR_MODE_BIT)));
        packed.insert(packed.end(), cmd.begin() + static_cast<std::ptrdiff_t>(pos + 2),
                      cmd.begin() + static_cast<std::ptrdiff_t>(stop));
        pos = stop;
    } while (pos < cmd.size());
    return packed;
}

// The kind of every command of a chained stream, in order, read from the type ids (bits
// 7:0 of each command's word 0); a stream that ends inside a command lists that command.
template <class Word>
std::vector<std::string_view> command_kinds(const std::vector<Word>& cmd) {
    std::vector<std::string_view> kinds;
    for (size_t pos = 0; pos < cmd.size();) {
        const CommandKind& kind = require_kind_by_id(static_cast<int64_t>(cmd[pos]) & 0xFF);
        kinds.push_back(kind.name);
        pos += static_cast<size_t>(kind.ins_num);
    }
    return kinds;
}

// Ends the chain at the last command, of kind `last_kind`, in place. Chained
// (`has_next_addr`): its next-command word becomes the end marker. Packed: it takes its
// next-address word back, holding the end marker, and loses bit 17.
template <class Word>
void set_last_command(std::string_view last_kind, std::vector<Word>& cmd, bool has_next_addr) {
    const CommandKind* kind = kind_by_name(last_kind);
    if (!kind) fail_index("list index out of range: no command kind is named '" + std::string(last_kind) + "'");
    int64_t cmd_num = kind->ins_num;
    const int64_t size = static_cast<int64_t>(cmd.size());
    if (has_next_addr) {
        if (cmd_num - 1 > size || cmd_num - 1 < 1) fail_index("list assignment index out of range");
        cmd[static_cast<size_t>(size - (cmd_num - 1))] = static_cast<Word>(END_MARKER);
        return;
    }
    cmd_num -= 1;  // the packed length of the last command
    if (cmd_num > size || cmd_num < 1) fail_index("list index out of range");
    const size_t at = static_cast<size_t>(size - cmd_num);
    cmd[at] = static_cast<Word>(cmd[at] & ~static_cast<Word>(NEXT_ADDR_MODE_BIT));
    cmd.insert(cmd.begin() + static_cast<std::ptrdiff_t>(at + 1), static_cast<Word>(END_MARKER));
}

}  // namespace npu::instr::chain
