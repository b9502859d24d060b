// A run of commands as a builder makes it: the kind of each command and all their
// words back to back, handed to the host as the pair (kind names, flat word list).
#pragma once

#include <cstdint>
#include <vector>

#include "command_kinds.hpp"

namespace npu::instr {

class CommandStream {
public:
    // Appends one command of `kind`, all words 0, and returns its first word. The pointer
    // is valid until the next `add`.
    uint32_t* add(const CommandKind& kind) {
        kinds_.push_back(&kind);
        const size_t at = words_.size();
        words_.resize(at + static_cast<size_t>(kind.ins_num), 0u);
        return words_.data() + at;
    }

    // Appends every command of `more`, in order.
    void append(const CommandStream& more) {
        kinds_.insert(kinds_.end(), more.kinds_.begin(), more.kinds_.end());
        words_.insert(words_.end(), more.words_.begin(), more.words_.end());
    }

    const std::vector<uint32_t>& words() const { return words_; }
    const std::vector<const CommandKind*>& kinds() const { return kinds_; }
    size_t size() const { return kinds_.size(); }

private:
    std::vector<const CommandKind*> kinds_;
    std::vector<uint32_t> words_;
};

}  // namespace npu::instr
