// The planner's open groups in list order, each found by its group number in constant
// time. Plain C++.
#pragma once

#include <cstdint>
#include <iterator>
#include <list>
#include <map>
#include <optional>
#include <unordered_map>
#include <utility>

namespace npu::firstgen {

// A sequence of numbered entries that grows at the back and loses entries anywhere. A
// lookup answers the first entry of a number in list order, as a walk from the front
// would, without the walk: each number keeps its entries by the order they were added in.
template <class T>
class GroupOrder {
    struct Entry;
    using Entries = std::list<Entry>;
    struct Entry {
        int64_t number;
        uint64_t added;  // the entry's place among those ever added, so list order
        T value;
    };

public:
    using Handle = typename Entries::iterator;

    Handle push_back(int64_t number, T value) {
        const uint64_t added = next_++;
        Handle h = entries_.insert(entries_.end(), Entry{number, added, std::move(value)});
        by_number_[number].emplace(added, h);
        return h;
    }

    // The first entry of `number`; none when no entry has it.
    std::optional<Handle> first(int64_t number) {
        auto it = by_number_.find(number);
        if (it == by_number_.end()) return std::nullopt;
        return it->second.begin()->second;
    }

    void erase(Handle h) {
        auto it = by_number_.find(h->number);
        it->second.erase(h->added);
        if (it->second.empty()) by_number_.erase(it);
        entries_.erase(h);
    }

    const T& at(Handle h) const { return h->value; }
    size_t size() const { return entries_.size(); }

    // The values in list order.
    template <class F>
    void for_each(F f) const {
        for (const Entry& e : entries_) f(e.number, e.value);
    }

private:
    Entries entries_;
    std::unordered_map<int64_t, std::map<uint64_t, Handle>> by_number_;
    uint64_t next_ = 0;
};

}  // namespace npu::firstgen
