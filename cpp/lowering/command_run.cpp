/*
 * Joins generated command words to an operator and keeps their memory traffic beside them. A
 * lowering asks the run for its next address, checks that address and the shapes, appends words to
 * the stream and counts the traffic. The finished run then replaces the operator's commands or
 * extends them. Address and traffic sums go through checked arithmetic.
 */
#include "lowering.hpp"

#include "commands/instr_gen/request_limits.hpp"
#include "common/errors.hpp"
#include "common/shape_math.hpp"

namespace npu::lower {

// Depends on the words already in the stream, so it must be asked before a command's own words are
// appended. With an offset of 64 and 10 words present, the next command lies at offset 64 + 40 =
// 104 of the CMD space.
int64_t CommandRun::next_cmd_addr() const {
    const int64_t words = static_cast<int64_t>(stream_.words().size());
    return space_address("CMD", checked_add(cmd_offset_, checked_mul(words, 4)));
}

void add_traffic(instr::traffic::Traffic& into, const instr::traffic::Traffic& more) {
    for (size_t i = 0; i < instr::traffic::SPACES.size(); ++i) {
        into.read[i] = checked_add(into.read[i], more.read[i]);
        into.write[i] = checked_add(into.write[i], more.write[i]);
    }
}

void CommandRun::count(const instr::traffic::Traffic& t) { add_traffic(traffic_, t); }

void append_commands(ir::Operator& op, const CommandRun& run) {
    const instr::CommandStream& s = run.stream();
    op.cmd_words.insert(op.cmd_words.end(), s.words().begin(), s.words().end());
    op.cmd_kinds.reserve(op.cmd_kinds.size() + s.kinds().size());
    for (const instr::CommandKind* kind : s.kinds()) op.cmd_kinds.emplace_back(kind->name);
}

void store_commands(ir::Operator& op, const CommandRun& run) {
    op.cmd_words.clear();
    op.cmd_kinds.clear();
    append_commands(op, run);
}

void store_run(ir::Operator& op, const CommandRun& run) {
    store_commands(op, run);
    op.cmd_kinds_listed = true;
    // An operator kind may have no traffic slot, and the pointer is then null and the traffic is
    // dropped.
    if (instr::traffic::Traffic* t = op.command_traffic_slot()) *t = run.traffic();
}

void append_run(ir::Operator& op, const CommandRun& run) {
    append_commands(op, run);
    op.cmd_kinds_listed = true;
    // Adds where store_run assigns, because the operator's earlier commands stay and their traffic
    // must stay counted.
    if (instr::traffic::Traffic* t = op.command_traffic_slot()) add_traffic(*t, run.traffic());
}

void clear_commands(ir::Operator& op) {
    op.cmd_kinds.clear();
    op.cmd_words.clear();
    if (instr::traffic::Traffic* t = op.command_traffic_slot()) *t = {};
}

CommandRun continued_run(const ir::Operator& op) {
    // The new run starts right behind the operator's words: a command address of 256 with 6 words
    // gives 280. Its result belongs with append_run, since storing it would drop the words its
    // addresses count from.
    return CommandRun(checked_add(op.cmd_addr, checked_mul(static_cast<int64_t>(op.cmd_words.size()), 4)));
}

int64_t placed_address(const char* space, int64_t offset, int64_t byte_offset) {
    if (offset < 0)
        fail("[BUG] an address in " + std::string(space) + " is asked for before the memory plan placed it");
    // OR equals a sum only while the base and the offset share no set bits, so an offset must stay
    // below the space's base bits.
    return space_base(space) | checked_add(offset, byte_offset);
}

namespace {

std::string where(const char* kind, const char* key) {
    return std::string("[ERROR] gen_op_cmd ") + kind + ": " + key + " ";
}

std::string list_text(const Shape& dims) {
    std::string s = "[";
    for (size_t i = 0; i < dims.size(); ++i) s += (i ? ", " : "") + std::to_string(dims[i]);
    return s + "]";
}

}  // namespace

void check_command_address(const char* kind, int64_t cmd_addr) {
    if (cmd_addr < 0)
        fail(where(kind, "cmd_addr") + std::to_string(cmd_addr) +
             " is negative: a command lies at an address of 0 or more");
}

void check_dimensions(const char* kind, const char* key, const Shape& dims) {
    for (int64_t d : dims) {
        if (d < 0) fail(where(kind, key) + list_text(dims) + " has a negative dimension");
        if (!instr::limits::dimension_fits(d)) fail(where(kind, key) + list_text(dims) + " has a dimension of 2^32 or more");
    }
}

}  // namespace npu::lower
