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

std::string block_text(const LaidStream& s) {
    return s.key.empty() ? std::string("own data") : "stream " + s.key.text();
}

// ---- the recorded reads

void check_recorded(const ir::Operator& op, const std::vector<LaidStream>& streams) {
    for (const ir::Operator::StreamRead& r : op.stream_reads_) {
        const LaidStream* at = stream_at(streams, r.addr);
        if (!at)
            fail("[BUG] " + op.name_ + " reads the stream " + r.key.text() + " at " + hex(r.addr) +
                 ", where no weight stream lies");
        if (at->key != r.key)
            fail("[BUG] " + op.name_ + " reads the stream " + r.key.text() + " at " + hex(r.addr) + ", where " +
                 at->holder + "'s " + block_text(*at) + " lies");
        if (r.bytes > 0 && r.addr + r.bytes > at->addr + at->bytes)
            fail("[BUG] " + op.name_ + " reads " + std::to_string(r.bytes) + " bytes of the stream " + r.key.text() +
                 " at " + hex(r.addr) + ", past its end at " + hex(at->addr + at->bytes));
    }
}

// ---- the reads the command words make

// The weight field of a MAC command reads its kernel; every other field (its data, an op
// command's inputs and vectors) an operand of another role.
bool kernel_field(const instr::CommandRead& r) { return r.field == "weight_addr"; }

bool fits(const ir::Operator::StreamAsk& a, bool kernel) { return (a.role == ir::OperandRole::Kernel) == kernel; }

// The ask of `reader` whose key is `key` in a role the field reads, else any ask of it.
const ir::Operator::StreamAsk* asked(const ir::Operator& reader, const ir::StreamKey& key, bool kernel) {
    const ir::Operator::StreamAsk* any = nullptr;
    for (const ir::Operator::StreamAsk& a : reader.stream_asks_) {
        if (a.key != key) continue;
        if (fits(a, kernel)) return &a;
        any = &a;
    }
    return any;
}

// The key `reader` asked of the constant `holder` in a role the field reads, or null.
const ir::StreamKey* asked_of(const ir::Operator& reader, const ir::Operator* holder, bool kernel) {
    for (const ir::Operator::StreamAsk& a : reader.stream_asks_)
        if (a.holder == holder && fits(a, kernel)) return &a.key;
    return nullptr;
}

// Why a read by `reader`'s field (its kernel or another operand) may not read the block
// `s`, or "" when it may: a stream of a key it asked for that operand (a constant's or a
// copy of its own), or its own data that it asked no key for. A reader that asked nothing of a constant reads none
// of its streams, its values as they lie included; one that asked a key for its kernel
// reads it by its weight field alone.
std::string wrong_key(const ir::Operator& reader, const LaidStream& s, bool kernel) {
    const ir::Operator::StreamAsk* a = s.key.empty() ? nullptr : asked(reader, s.key, kernel);
    if (a && fits(*a, kernel)) return "";
    // its own data, and a stream of its own it built without asking (a row of ones)
    if (!s.constant && s.of == &reader && !a) return "";
    const std::string lies =
        s.constant ? s.holder + "'s stream " + s.key.text() + " lies"
                   : s.holder + "'s own data" + (s.key.empty() ? std::string() : " (its stream " + s.key.text() + ")") + " lies";
    const std::string reads = kernel ? "its kernel" : "an operand";
    if (a) return lies + ", which it asked for as its " + role_name(a->role) + ", not as " + reads;
    if (!s.constant) return lies;
    if (const ir::StreamKey* key = asked_of(reader, s.of, kernel))
        return lies + ", but it asked for " + key->text() + " as " + reads;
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
        const std::string wrong = wrong_key(op, *at, kernel_field(r));
        if (!wrong.empty()) fail(read_text(op, r) + ", where " + wrong);
        if (r.addr + r.bytes > at->addr + at->bytes)
            fail(read_text(op, r) + ", past the end of " + at->holder + "'s " + block_text(*at) + " at " +
                 hex(at->addr + at->bytes));
    }
}

// An operator's read-only data: each stream of its own (by its key) and the data of its own
// between and behind them (no key).
void add_own_data(ir::Operator& op, std::vector<LaidStream>& out) {
    const int64_t base = space_base(space_of_role(op.ro_type)) | op.ro_addr;
    std::vector<ir::Operator::OwnStream> streams = op.own_streams_;
    std::sort(streams.begin(), streams.end(),
              [](const ir::Operator::OwnStream& a, const ir::Operator::OwnStream& b) { return a.offset < b.offset; });
    int64_t at = 0;
    for (const ir::Operator::OwnStream& s : streams) {
        if (s.offset > at) out.push_back({base + at, s.offset - at, ir::StreamKey{}, op.name_, &op, false});
        out.push_back({base + s.offset, s.bytes, s.key, op.name_, &op, false});
        at = std::max(at, s.offset + s.bytes);
    }
    if (op.ro_size > at) out.push_back({base + at, op.ro_size - at, ir::StreamKey{}, op.name_, &op, false});
}

}  // namespace

std::vector<LaidStream> laid_streams(const std::vector<ir::Operator*>& ops) {
    std::vector<LaidStream> out;
    for (ir::Operator* op : ops) {
        if (op->ref_mode == ir::RefMode::NoRef && in_weights(*op) && op->size_ > 0 && op->data_addr >= 0) {
            const bool values = op->weights_stream_.empty();
            const std::string layout = values ? std::string(lower::values_layout()) : op->weights_stream_;
            LaidStream s{space_base(space_of_role(op->io_type())) | op->data_addr, op->size_,
                         lower::held_key(*op, layout), op->name_, op, true};
            s.values = values;
            out.push_back(std::move(s));
        }
        if (op->ro_size > 0 && op->ro_addr >= 0) add_own_data(*op, out);
        if (op->act_table_size > 0 && op->act_table_addr >= 0)
            out.push_back({BASE_WEIGHT_ADDR | op->act_table_addr, op->act_table_size, ir::StreamKey{}, op->name_, op, false});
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
