#include "stream_keys.hpp"

#include <algorithm>
#include <utility>

#include "common/address_spaces.hpp"
#include "common/fp16.hpp"
#include "common/shape_math.hpp"
#include "lowering/lowering.hpp"

namespace npu::lower {
namespace {

// Where a stream of its own starts behind another in the read-only data: each starts on a
// boundary that every command kind reads from.
constexpr int64_t OWN_STREAM_ALIGN = 64;

const ir::Operator::StreamAsk* find_ask(const ir::Operator& reader, const ir::Operator* holder, OperandRole role) {
    for (const ir::Operator::StreamAsk& a : reader.stream_asks_)
        if (a.holder == holder && a.role == role) return &a;
    return nullptr;
}

// The one key `reader` asked of `holder` in whatever role (the same key asked in several
// roles is one key), or null when it asked none; keys of several roles are a read that
// names no role.
const ir::Operator::StreamAsk* only_ask(const ir::Operator& reader, const ir::Operator* holder) {
    const ir::Operator::StreamAsk* found = nullptr;
    for (const ir::Operator::StreamAsk& a : reader.stream_asks_) {
        if (a.holder != holder) continue;
        if (found && found->key != a.key)
            fail("[BUG] " + reader.name_ + " reads " + holder->name_ + " as its " + role_name(found->role) + " and its " +
                 role_name(a.role) + ", and a read of it names no role");
        if (!found) found = &a;
    }
    return found;
}

// The address of a constant's block, `byte_offset` into it: known here alone, so that no
// reader reaches a constant's bytes but by its key.
int64_t block_address(ir::Operator& constant, int64_t byte_offset = 0) {
    return placed_address(space_of_role(constant.io_type()), constant.data_addr, byte_offset);
}

// A bias that a layout laid into a filter's stream and emptied: its values come back from
// those kept before the layout.
void restore_values(ir::Operator& owner) {
    const ir::ValueSlot& kept = std::as_const(owner.value_state).unlaid();
    const ir::ValueSlot& now = owner.value_state.value();
    if (now.get() && now.get()->count() > 0) return;
    if (!kept.get()) fail("[BUG] " + owner.name_ + " holds no values for its readers' commands");
    laid_values(owner.value_owner(), *kept.get());
}

// The byte offset of a view into its root's stream (0 for the root itself).
int64_t view_offset(ir::Operator& constant) {
    ir::Operator& owner = stream_holder(constant);
    if (&owner == &constant || owner.data_addr < 0) return 0;
    return block_address(constant) - block_address(owner);
}

// A command written again reads what it read before: one record per read.
int64_t recorded(ir::Operator& reader, int64_t addr, int64_t bytes, const StreamKey& key) {
    std::vector<ir::Operator::StreamRead>& reads = reader.stream_reads_;
    for (const ir::Operator::StreamRead& r : reads)
        if (r.addr == addr && r.key == key) return addr;
    reads.push_back({addr, bytes, key});
    return addr;
}

// The place of the reader's own stream of `key`, `bytes` long: where one of that key lies
// already (a weights step run again), else behind the last.
ir::Operator::OwnStream& own_place(ir::Operator& reader, const StreamKey& key, int64_t bytes) {
    for (ir::Operator::OwnStream& s : reader.own_streams_)
        if (s.key == key) {
            s.bytes = bytes;
            return s;
        }
    int64_t end = 0;
    for (const ir::Operator::OwnStream& s : reader.own_streams_) end = std::max(end, checked_add(s.offset, s.bytes));
    reader.own_streams_.push_back({key, ceil_align(end, OWN_STREAM_ALIGN), bytes});
    return reader.own_streams_.back();
}

// A tensor computed at run time: its role follows its reference chain, the offset is its own.
int64_t run_time_address(ir::Operator& input, int64_t byte_offset) {
    return placed_address(space_of_role(input.io_type()), input.data_addr, byte_offset);
}

}  // namespace

StreamKey layout_key(ir::Operator& weight, const std::string& layout) {
    StreamKey key = held_key(weight, layout);
    if (!partial_view(weight)) return key;
    ir::Operator& root = stream_holder(weight);
    int64_t first = 0;
    for (ir::Operator* op = &weight; op && op != &root; op = op->alias_target()) first = checked_add(first, op->ref_addr_offset);
    key.first = first;
    key.bytes = weight.value_owner().size_;
    return key;
}

void ask(ir::Operator& reader, ir::Operator& constant, StreamKey key, OperandRole role) {
    const ir::Operator* holder = &stream_holder(constant);
    for (ir::Operator::StreamAsk& a : reader.stream_asks_)
        if (a.holder == holder && a.role == role) {
            a.key = std::move(key);
            return;
        }
    reader.stream_asks_.push_back({holder, role, std::move(key)});
}

bool asked(const ir::Operator& reader, ir::Operator& constant) {
    const ir::Operator* holder = &stream_holder(constant);
    for (const ir::Operator::StreamAsk& a : reader.stream_asks_)
        if (a.holder == holder) return true;
    return false;
}

bool asked(const ir::Operator& reader, ir::Operator& constant, OperandRole role) {
    return find_ask(reader, &stream_holder(constant), role) != nullptr;
}

const StreamKey& asked_key(const ir::Operator& reader, ir::Operator& constant, OperandRole role) {
    if (const ir::Operator::StreamAsk* a = find_ask(reader, &stream_holder(constant), role)) return a->key;
    fail("[BUG] " + reader.name_ + " reads " + constant.name_ + " as its " + role_name(role) +
         " by no key it asked for");
}

const StreamKey& asked_key(const ir::Operator& reader, ir::Operator& constant) {
    if (const ir::Operator::StreamAsk* a = only_ask(reader, &stream_holder(constant))) return a->key;
    fail("[BUG] " + reader.name_ + " reads " + constant.name_ + " by no key it asked for");
}

const ir::Operator::OwnStream* own_stream(const ir::Operator& reader, const StreamKey& key) {
    for (const ir::Operator::OwnStream& s : reader.own_streams_)
        if (s.key == key) return &s;
    return nullptr;
}

bool reads_own_copy(const ir::Operator& reader, ir::Operator& constant, OperandRole role) {
    const ir::Operator::StreamAsk* a = find_ask(reader, &stream_holder(constant), role);
    return a && own_stream(reader, a->key);
}

int64_t take_own_laid(ir::Operator& reader, WeightStore& store, const StreamKey& key, WeightStream stream) {
    const int64_t bytes = checked_mul(static_cast<int64_t>(stream.codes.size()), ir::F16_BYTES);
    const int64_t at = own_place(reader, key, bytes).offset;
    store.take_copy(reader, std::move(stream), at);
    return at;
}

int64_t take_own_stream(ir::Operator& reader, WeightStore& store, const StreamKey& key, std::vector<float> values) {
    WeightStream stream;
    stream.codes.resize(values.size());
    std::transform(values.begin(), values.end(), stream.codes.begin(), [](float v) { return fp16::from_float(v); });
    stream.values = std::move(values);
    return take_own_laid(reader, store, key, std::move(stream));
}

void note_own_codes(ir::Operator& reader, const StreamKey& key, int64_t bytes) {
    reader.own_streams_.clear();
    reader.own_streams_.push_back({key, 0, bytes});
}

StreamUse claim_values(ir::Operator& reader, ir::Operator& constant, WeightStore& store, OperandRole role) {
    ir::Operator& owner = stream_holder(constant);
    const StreamKey key = held_key(constant, values_layout());
    ask(reader, constant, key, role);
    if (owner.weights_stream_.empty()) {
        const bool first = !owner.values_claimed_;
        if (first) {
            if (owner.weights_processed_) restore_values(owner);
            else store.keep_unlaid(owner, nullptr);  // a later layout of another key copies them
            owner.values_claimed_ = true;
        }
        return first ? StreamUse::LaysOut : StreamUse::Shares;
    }
    // Another layout holds the constant's stream: the values its root had before, as they
    // lie in the root's block (a view is read at its offset into them).
    const WeightValues before = store.unlaid_values(owner);
    take_own_stream(reader, store, key, std::vector<float>(before.data, before.data + before.count));
    return StreamUse::OwnCopy;
}

StreamUse claim_built(ir::Operator& reader, ir::Operator& constant, const std::string& layout, WeightStore& store,
                      OperandRole role) {
    ir::Operator& owner = stream_holder(constant);
    ask(reader, constant, held_key(constant, layout), role);
    if (owner.values_claimed_) return StreamUse::OwnCopy;
    if (owner.weights_stream_.empty() && !owner.weights_processed_) {
        store.keep_unlaid(owner, nullptr);  // a later reader of another key copies them
        owner.weights_processed_ = true;
        owner.weights_stream_ = layout;
        return StreamUse::LaysOut;
    }
    return owner.weights_stream_ == layout ? StreamUse::Shares : StreamUse::OwnCopy;
}

bool read_by_another_kind(const ir::Operator& reader, ir::Operator& constant) {
    for (ir::Operator* read : {&constant, &stream_holder(constant)})
        for (const ir::Operator* other : read->output_operators())
            if (other != &reader && other->type_ != reader.type_) return true;
    return false;
}

int64_t read_own_stream(ir::Operator& reader, const StreamKey& key, int64_t bytes, int64_t byte_offset) {
    const ir::Operator::OwnStream* own = own_stream(reader, key);
    if (!own) fail("[BUG] " + reader.name_ + " reads a stream of its own that it has not: " + key.text());
    return recorded(reader, read_only_address(reader, checked_add(own->offset, byte_offset)), bytes, key);
}

namespace {

int64_t read_by_key(ir::Operator& reader, ir::Operator& constant, const StreamKey& key, int64_t bytes,
                    int64_t byte_offset) {
    // A copy of the whole root is read at the view's offset into it; a copy of a range
    // (a partial view's layout) from its start.
    if (const ir::Operator::OwnStream* own = own_stream(reader, key)) {
        const int64_t at = key.whole() ? view_offset(constant) : 0;
        return recorded(reader, read_only_address(reader, checked_add(own->offset, checked_add(at, byte_offset))), bytes,
                        key);
    }
    return recorded(reader, block_address(constant, byte_offset), bytes, key);
}

}  // namespace

int64_t read_stream(ir::Operator& reader, ir::Operator& constant, OperandRole role, int64_t bytes,
                    int64_t byte_offset) {
    return read_by_key(reader, constant, asked_key(reader, constant, role), bytes, byte_offset);
}

int64_t read_stream(ir::Operator& reader, ir::Operator& constant, int64_t bytes, int64_t byte_offset) {
    return read_by_key(reader, constant, asked_key(reader, constant), bytes, byte_offset);
}

int64_t read_stream(WeightStore&, ir::Operator& reader, ir::Operator& constant, int64_t bytes, int64_t byte_offset) {
    return read_stream(reader, constant, bytes, byte_offset);
}

int64_t read_constant_stream(ir::Operator& reader, ir::Operator& constant, int64_t bytes, OperandRole role) {
    // A reader whose weights step asked nothing (constants a fold made for it alone) reads
    // the values as they lie, and the pack step holds the stream there to that key.
    if (!asked(reader, constant, role)) ask(reader, constant, held_key(constant, values_layout()), role);
    return read_stream(reader, constant, role, bytes);
}

double viewed_scalar(ir::Operator& constant, WeightStore& store) {
    ir::Operator& owner = stream_holder(constant);
    const WeightValues values = store.unlaid_values(owner);
    const int64_t at = view_offset(constant) / ir::F16_BYTES;
    if (at < 0 || at >= values.count)
        fail("[BUG] " + constant.name_ + " lies outside the values of " + owner.name_);
    return values.data[at];
}

bool is_constant_stream(ir::Operator& input) {
    // Compile-time contents, read where they lie: the constants' role may not be given yet.
    const ir::IoRole role = input.io_role();
    return role == ir::IoRole::Const || role == ir::IoRole::ConstCache ||
           (role == ir::IoRole::None && input.is_content_prepared());
}

void claim_operands(ir::Operator& reader, const std::vector<ir::Operator*>& read, WeightStore& store,
                    OperandRole role) {
    for (ir::Operator* input : read)
        if (input && is_constant_stream(*input)) claim_values(reader, *input, store, role);
}

int64_t operand_address(ir::Operator& reader, ir::Operator& input, int64_t byte_offset, int64_t bytes,
                        OperandRole role) {
    if (!is_constant_stream(input)) return run_time_address(input, byte_offset);
    if (!asked(reader, input))
        fail("[BUG] " + reader.name_ + " reads the constant " + input.name_ + " but asked no stream key of it");
    if (!asked(reader, input, role))
        fail("[BUG] " + reader.name_ + " reads the constant " + input.name_ + " as its " + role_name(role) +
             " but asked no stream key of it in that role");
    return read_stream(reader, input, role, bytes, byte_offset);
}

void claim_read_inputs(ir::Operator& reader, WeightStore& store) {
    if (writes_nothing(reader)) return;
    claim_operands(reader, reader.input_operators(), store);
}

int64_t operand_address(WeightStore&, ir::Operator& reader, ir::Operator& input) {
    return operand_address(reader, input);
}

int64_t stream_address(WeightStore&, ir::Operator& reader, ir::Operator& weight) {
    return read_stream(reader, weight, OperandRole::Kernel);
}

}  // namespace npu::lower
