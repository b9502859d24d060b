#include "stream_keys.hpp"

#include <algorithm>
#include <utility>

#include "common/fp16.hpp"
#include "common/shape_math.hpp"
#include "lowering/lowering.hpp"

namespace npu::lower {
namespace {

ir::Operator::StreamAsk* find_ask(ir::Operator& reader, const ir::Operator* holder) {
    for (ir::Operator::StreamAsk& a : reader.stream_asks_)
        if (a.holder == holder) return &a;
    return nullptr;
}

// A bias that a layout laid into a filter's stream and emptied: its values come back from
// those kept before the layout.
void restore_values(ir::Operator& owner) {
    const ir::ValueSlot& kept = std::as_const(owner.value_state).unlaid();
    const ir::ValueSlot& now = owner.value_state.value;
    if (now.get() && now.get()->count() > 0) return;
    if (!kept.get()) fail("[BUG] " + owner.name_ + " holds no values for its readers' commands");
    owner.assign_value(ir::Bulk(*kept.get()));
}

// The byte offset of a view into its value owner's stream (0 for the owner itself).
int64_t view_offset(ir::Operator& constant) {
    ir::Operator& owner = stream_holder(constant);
    if (&owner == &constant || owner.data_addr < 0) return 0;
    return input_address(constant) - input_address(owner);
}

// A command written again reads what it read before: one record per read.
int64_t recorded(ir::Operator& reader, int64_t addr, int64_t bytes, const std::string& key) {
    std::vector<ir::Operator::StreamRead>& reads = reader.stream_reads_;
    for (const ir::Operator::StreamRead& r : reads)
        if (r.addr == addr && r.key == key) return addr;
    reads.push_back({addr, bytes, key});
    return addr;
}

}  // namespace

void ask(ir::Operator& reader, ir::Operator& constant, std::string key) {
    const ir::Operator* holder = &stream_holder(constant);
    if (ir::Operator::StreamAsk* a = find_ask(reader, holder)) {
        a->key = std::move(key);
        return;
    }
    reader.stream_asks_.push_back({holder, std::move(key)});
}

const std::string& asked_key(const ir::Operator& reader, ir::Operator& constant) {
    const ir::Operator* holder = &stream_holder(constant);
    for (const ir::Operator::StreamAsk& a : reader.stream_asks_)
        if (a.holder == holder) return a.key;
    fail("[BUG] " + reader.name_ + " reads " + constant.name_ + " by no key it asked for");
}

void take_own_stream(ir::Operator& reader, WeightStore& store, const std::string& key, std::vector<float> values) {
    WeightStream stream;
    stream.codes.resize(values.size());
    std::transform(values.begin(), values.end(), stream.codes.begin(), [](float v) { return fp16::from_float(v); });
    stream.values = std::move(values);
    store.take_copy(reader, std::move(stream));
    reader.own_stream_key_ = key;
}

StreamUse claim_values(ir::Operator& reader, ir::Operator& constant, WeightStore& store) {
    ir::Operator& owner = stream_holder(constant);
    const std::string key = held_key(constant, values_layout());
    ask(reader, constant, key);
    if (owner.weights_stream_.empty()) {
        const bool first = !owner.values_claimed_;
        if (first) {
            if (owner.weights_processed_) restore_values(owner);
            else store.keep_unlaid(owner, nullptr);  // a later layout of another key copies them
            owner.values_claimed_ = true;
        }
        return first ? StreamUse::LaysOut : StreamUse::Shares;
    }
    // Another layout holds the constant's stream: the values it had before, as they lie.
    const WeightValues before = store.unlaid_values(constant);
    take_own_stream(reader, store, key, std::vector<float>(before.data, before.data + before.count));
    return StreamUse::OwnCopy;
}

StreamUse claim_built(ir::Operator& reader, ir::Operator& constant, const std::string& layout) {
    ir::Operator& owner = stream_holder(constant);
    const std::string key = held_key(constant, layout);
    ask(reader, constant, key);
    if (owner.values_claimed_) return StreamUse::OwnCopy;
    if (owner.weights_stream_.empty() && !owner.weights_processed_) {
        owner.weights_processed_ = true;
        owner.weights_stream_ = layout;
        return StreamUse::LaysOut;
    }
    return owner.weights_stream_ == layout ? StreamUse::Shares : StreamUse::OwnCopy;
}

int64_t read_own_stream(ir::Operator& reader, int64_t bytes, int64_t byte_offset) {
    if (reader.own_stream_key_.empty()) fail("[BUG] " + reader.name_ + " reads a stream of its own that it has not");
    return recorded(reader, read_only_address(reader, byte_offset), bytes, reader.own_stream_key_);
}


int64_t read_stream(WeightStore& store, ir::Operator& reader, ir::Operator& constant, int64_t bytes, int64_t byte_offset) {
    const std::string& key = asked_key(reader, constant);
    const bool own = store.has_own_stream(reader) && reader.own_stream_key_ == key;
    const int64_t addr = own ? read_only_address(reader, checked_add(view_offset(constant), byte_offset))
                             : input_address(constant, byte_offset);
    return recorded(reader, addr, bytes, key);
}

int64_t read_constant_stream(ir::Operator& reader, ir::Operator& constant, int64_t bytes) {
    // A reader whose weights step asked nothing (constants a fold made for it alone) reads
    // the values as they lie, and the pack step holds the stream there to that key.
    if (!find_ask(reader, &stream_holder(constant))) ask(reader, constant, held_key(constant, values_layout()));
    return recorded(reader, input_address(constant), bytes, asked_key(reader, constant));
}

bool is_constant_stream(ir::Operator& input) {
    // Compile-time contents, read where they lie: the constants' role may not be given yet.
    const ir::IoRole role = input.io_role();
    return role == ir::IoRole::Const || role == ir::IoRole::ConstCache ||
           (role == ir::IoRole::None && input.is_content_prepared());
}

void claim_operands(ir::Operator& reader, const std::vector<ir::Operator*>& read, WeightStore& store) {
    for (ir::Operator* input : read)
        if (input && is_constant_stream(*input)) claim_values(reader, *input, store);
}

int64_t operand_address(WeightStore& store, ir::Operator& reader, ir::Operator& input) {
    if (!find_ask(reader, &stream_holder(input))) return input_address(input);
    return read_stream(store, reader, input);
}

int64_t stream_address(WeightStore& store, ir::Operator& reader, ir::Operator& weight) {
    return read_stream(store, reader, weight);
}

}  // namespace npu::lower
