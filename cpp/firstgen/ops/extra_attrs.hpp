// An operator's extra attributes (`_extra_attr`): named values it offers its neighbours and
// the later steps (a convolution's padding and strides for the merge that takes its place,
// a Switch's known branch for the sequencer), kept in the order they were first set. Plain
// C++: each value is one of the few kinds the families store; None is a value of its own
// (an entry set to None is there, and an aliasing operator then answers its target's).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace npu::firstgen {

// A byte string, as a node's text attributes come (the host sees `bytes`).
struct ExtraBytes {
    std::string bytes;
    bool operator==(const ExtraBytes& o) const { return bytes == o.bytes; }
};

// None, a truth value, an integer, a number, a text, a byte string, a list of integers.
using ExtraValue = std::variant<std::monostate, bool, int64_t, double, std::string, ExtraBytes, std::vector<int64_t>>;

inline bool is_none(const ExtraValue& v) { return std::holds_alternative<std::monostate>(v); }

class ExtraAttrs {
public:
    using Entry = std::pair<std::string, ExtraValue>;
    const std::vector<Entry>& entries() const { return entries_; }
    size_t size() const { return entries_.size(); }
    // The value under `name`, or null when there is none.
    const ExtraValue* find(const std::string& name) const {
        for (const Entry& e : entries_)
            if (e.first == name) return &e.second;
        return nullptr;
    }
    // `value` under `name`; a name set before keeps its place.
    void set(const std::string& name, ExtraValue value) {
        for (Entry& e : entries_)
            if (e.first == name) {
                e.second = std::move(value);
                return;
            }
        entries_.emplace_back(name, std::move(value));
    }
    bool erase(const std::string& name) {
        for (auto it = entries_.begin(); it != entries_.end(); ++it)
            if (it->first == name) {
                entries_.erase(it);
                return true;
            }
        return false;
    }
    void clear() { entries_.clear(); }

private:
    std::vector<Entry> entries_;  // an operator holds a handful: a search is the cheapest index
};

}  // namespace npu::firstgen
