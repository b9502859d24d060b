// The request an operator's commands were last written from: entries under the names of
// the command generator's requests, as the lowering recorded them (what a host reads as
// the operator's `_cmd_attrs`). Plain C++; the per-form writers are the lowering's
// (lowering/request_record.hpp), the host's live view of a record is
// host/request_record_host.hpp.
//
// A record behaves as a dictionary: entries in the order their keys were first written,
// a key written again takes its new value in place. Each value is typed: None, a boolean,
// a 64-bit integer, a double, a text, a list of integers (a shape), or a value field
// (ir::ValueSlot) for the bulk entries ("weight_value", "bias_value": a buffer, shared with
// the operator it came from) and for a host's object of no type above (kept as the field's
// view alone, opaque here).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "ir/value_state.hpp"

namespace npu::ir {

class RequestRecord {
public:
    using None = std::monostate;
    using Value = std::variant<None, bool, int64_t, double, std::string, std::vector<int64_t>, ValueSlot>;
    using Entry = std::pair<std::string, Value>;

    // `v` under `key`: a number, a text, a shape, a buffer or a value field as its type says.
    template <class T>
    void set(std::string_view key, const T& v) {
        put(key, typed(v));
    }
    // `v` under `key`, replacing any value the key had, in its place.
    void put(std::string_view key, Value v) {
        if (Value* held = find_mutable(key)) *held = std::move(v);
        else entries_.emplace_back(std::string(key), std::move(v));
    }

    const std::vector<Entry>& entries() const { return entries_; }
    bool empty() const { return entries_.empty(); }
    size_t size() const { return entries_.size(); }
    // The value under `key`; null when the record has none.
    const Value* find(std::string_view key) const {
        for (const Entry& e : entries_)
            if (e.first == key) return &e.second;
        return nullptr;
    }
    // The value under `key` as a T; null when there is none or it is of another type.
    template <class T>
    const T* get(std::string_view key) const {
        const Value* v = find(key);
        return v ? std::get_if<T>(v) : nullptr;
    }
    bool contains(std::string_view key) const { return find(key) != nullptr; }
    // Removes the entry under `key`; false when there is none.
    bool erase(std::string_view key) {
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (it->first == key) {
                entries_.erase(it);
                return true;
            }
        }
        return false;
    }
    void clear() { entries_.clear(); }
    // Every entry of `other` written here, in its order.
    void merge(const RequestRecord& other) {
        for (const Entry& e : other.entries_) put(e.first, e.second);
    }
    // Calls f(field) for each value field the record holds, in its order (the host edge
    // shows their host objects to its cycle collector, and its clear drops them).
    template <class F>
    void for_each_slot(F&& f) {
        for (Entry& e : entries_)
            if (ValueSlot* slot = std::get_if<ValueSlot>(&e.second)) f(*slot);
    }
    template <class F>
    void for_each_slot(F&& f) const {
        for (const Entry& e : entries_)
            if (const ValueSlot* slot = std::get_if<ValueSlot>(&e.second)) f(*slot);
    }

private:
    Value* find_mutable(std::string_view key) {
        for (Entry& e : entries_)
            if (e.first == key) return &e.second;
        return nullptr;
    }
    template <class T>
    static Value typed(const T& v) {
        if constexpr (std::is_same_v<T, Value>) return v;
        else if constexpr (std::is_same_v<T, None> || std::is_same_v<T, std::nullopt_t>) return None{};
        else if constexpr (std::is_same_v<T, bool>) return Value(std::in_place_type<bool>, v);
        else if constexpr (std::is_integral_v<T>) return Value(std::in_place_type<int64_t>, static_cast<int64_t>(v));
        else if constexpr (std::is_floating_point_v<T>) return Value(std::in_place_type<double>, static_cast<double>(v));
        else if constexpr (std::is_same_v<T, std::vector<int64_t>>) return Value(std::in_place_type<std::vector<int64_t>>, v);
        else if constexpr (std::is_same_v<T, ValueSlot>) return Value(std::in_place_type<ValueSlot>, v);
        else if constexpr (std::is_same_v<T, Bulk> || std::is_same_v<T, std::optional<Bulk>>)
            return Value(std::in_place_type<ValueSlot>, ValueSlot(v));
        else return Value(std::in_place_type<std::string>, std::string(v));
    }

    std::vector<Entry> entries_;
};

}  // namespace npu::ir
