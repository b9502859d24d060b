#include <algorithm>
#include <cstdio>

#include "commands/instr_gen/command_reads.hpp"
#include "common/address_spaces.hpp"
#include "lowering/stream_keys.hpp"
#include "passes.hpp"

namespace npu::passes {
namespace {

std::string hex(int64_t v) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(v));
    return text;
}

bool in_weights(ir::Operator& op) {
    const ir::IoRole role = op.io_role();
    return role == ir::IoRole::Const || role == ir::IoRole::ConstCache;
}

// The block that holds the byte at `addr`, or null.
const LaidStream* stream_at(const std::vector<LaidStream>& streams, int64_t addr) {
    auto after = std::upper_bound(streams.begin(), streams.end(), addr,
                                  [](int64_t a, const LaidStream& s) { return a < s.addr; });
    if (after == streams.begin()) return nullptr;
    const LaidStream& at = *(after - 1);
    return addr < at.addr + at.bytes ? &at : nullptr;
}

// ---- the recorded reads

void check_recorded(const ir::Operator& op, const std::vector<LaidStream>& streams) {
    for (const ir::Operator::StreamRead& r : op.stream_reads_) {
        const LaidStream* at = stream_at(streams, r.addr);
        if (!at)
            fail("[BUG] " + op.name_ + " reads the stream " + r.key + " at " + hex(r.addr) +
                 ", where no weight stream lies");
        if (at->key != r.key)
            fail("[BUG] " + op.name_ + " reads the stream " + r.key + " at " + hex(r.addr) + ", where " +
                 at->holder + "'s stream " + at->key + " lies");
        if (r.bytes > 0 && r.addr + r.bytes > at->addr + at->bytes)
            fail("[BUG] " + op.name_ + " reads " + std::to_string(r.bytes) + " bytes of the stream " + r.key +
                 " at " + hex(r.addr) + ", past its end at " + hex(at->addr + at->bytes));
    }
}

// ---- the reads the command words make

// The key `reader` asked of the constant `holder`, or null.
const std::string* asked_of(const ir::Operator& reader, const ir::Operator* holder) {
    for (const ir::Operator::StreamAsk& a : reader.stream_asks_)
        if (a.holder == holder) return &a.key;
    return nullptr;
}

bool asked(const ir::Operator& reader, const std::string& key) {
    for (const ir::Operator::StreamAsk& a : reader.stream_asks_)
        if (a.key == key) return true;
    return false;
}

// Why `reader` may not read the block `s`, or "" when it may: a constant's stream of a key
// it asked for (of its values as they lie, where it asked nothing of that constant), its
// own data, or a copy of the key it asked for.
std::string wrong_key(const ir::Operator& reader, const LaidStream& s) {
    if (!s.constant) {
        if (s.of == &reader || (!s.key.empty() && asked(reader, s.key))) return "";
        return s.holder + "'s own data" + (s.key.empty() ? std::string() : " (its stream " + s.key + ")") + " lies";
    }
    if (asked(reader, s.key)) return "";
    const std::string lies = s.holder + "'s stream " + s.key + " lies";
    if (const std::string* key = asked_of(reader, s.of)) return lies + ", but it asked for " + *key;
    if (s.values) return "";
    return lies + ", of which it asked nothing";
}

std::string read_text(const ir::Operator& op, const instr::CommandRead& r) {
    return "[BUG] " + op.name_ + "'s " + std::string(r.kind) + " command " + std::to_string(r.command) + " reads " +
           std::to_string(r.bytes) + " bytes at " + hex(r.addr) + " (" + std::string(r.field) + ")";
}

void check_decoded(const ir::Operator& op, const std::vector<LaidStream>& streams) {
    if (op.cmd_words.empty()) return;
    for (const instr::CommandRead& r : instr::command_reads(op.cmd_words.data(), op.cmd_words.size(), op.name_)) {
        if ((r.addr & SPACE_MASK) != BASE_WEIGHT_ADDR) continue;
        const LaidStream* at = stream_at(streams, r.addr);
        if (!at) fail(read_text(op, r) + ", where no weight stream lies");
        const std::string wrong = wrong_key(op, *at);
        if (!wrong.empty()) fail(read_text(op, r) + ", where " + wrong);
        if (r.addr + r.bytes > at->addr + at->bytes)
            fail(read_text(op, r) + ", past the end of " + at->holder + "'s " +
                 (at->key.empty() ? std::string("own data") : "stream " + at->key) + " at " +
                 hex(at->addr + at->bytes));
    }
}

}  // namespace

std::vector<LaidStream> laid_streams(const std::vector<ir::Operator*>& ops) {
    std::vector<LaidStream> out;
    for (ir::Operator* op : ops) {
        if (op->ref_mode == ir::RefMode::NoRef && in_weights(*op) && op->size_ > 0 && op->data_addr >= 0) {
            const bool values = op->weights_stream_.empty();
            const std::string layout = values ? lower::values_layout() : op->weights_stream_;
            LaidStream s{space_base(space_of_role(op->io_type())) | op->data_addr, op->size_,
                         lower::held_key(*op, layout), op->name_, op, true};
            s.values = values;
            out.push_back(std::move(s));
        }
        if (op->ro_size > 0 && op->ro_addr >= 0)
            out.push_back({space_base(space_of_role(op->ro_type)) | op->ro_addr, op->ro_size, op->own_stream_key_,
                           op->name_, op, false});
        if (op->act_table_size > 0 && op->act_table_addr >= 0)
            out.push_back({BASE_WEIGHT_ADDR | op->act_table_addr, op->act_table_size, "", op->name_, op, false});
    }
    std::sort(out.begin(), out.end(), [](const LaidStream& a, const LaidStream& b) { return a.addr < b.addr; });
    return out;
}

void check_stream_reads(const std::vector<ir::Operator*>& ops) {
    const std::vector<LaidStream> streams = laid_streams(ops);
    for (const ir::Operator* op : ops) {
        check_recorded(*op, streams);
        check_decoded(*op, streams);
    }
}

}  // namespace npu::passes
