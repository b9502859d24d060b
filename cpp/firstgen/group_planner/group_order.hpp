// The planner's open groups in list order, each found by its group number in constant
// time. Plain C++.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace npu::firstgen {

// A sequence of numbered entries that grows at the back and loses entries anywhere. A
// lookup answers the first entry of a number in list order, as a walk from the front
// would, without the walk: each number keeps its entries by the order they were added in.
//
// The entries stay in one array in the order they were added, a removed one marked dead,
// so adding one costs no allocation of its own (a plan adds an entry for each operator it
// assigns); a number's entries are the first one inline and any later ones beside it
// (one number rarely has more than one open group).
template <class T>
class GroupOrder {
public:
    using Handle = size_t;  // the entry's place among those ever added, so list order

    Handle push_back(int64_t number, T value) {
        const Handle h = entries_.size();
        entries_.push_back(Entry{number, std::move(value), true});
        auto [it, added] = by_number_.try_emplace(number, Same{h, {}});
        if (!added) it->second.later.push_back(h);
        ++live_;
        return h;
    }

    // The first entry of `number`; none when no entry has it.
    std::optional<Handle> first(int64_t number) const {
        auto it = by_number_.find(number);
        if (it == by_number_.end()) return std::nullopt;
        return it->second.first;
    }

    void erase(Handle h) {
        Entry& e = entries_[h];
        auto it = by_number_.find(e.number);
        Same& same = it->second;
        if (same.first == h) {
            if (same.later.empty()) {
                by_number_.erase(it);
            } else {
                same.first = same.later.front();
                same.later.erase(same.later.begin());
            }
        } else {
            same.later.erase(std::find(same.later.begin(), same.later.end(), h));
        }
        e.live = false;
        --live_;
    }

    const T& at(Handle h) const { return entries_[h].value; }
    size_t size() const { return live_; }

    // The values in list order.
    template <class F>
    void for_each(F f) const {
        for (const Entry& e : entries_)
            if (e.live) f(e.number, e.value);
    }

private:
    struct Entry {
        int64_t number;
        T value;
        bool live;
    };
    // One number's live entries in the order they were added.
    struct Same {
        Handle first;
        std::vector<Handle> later;
    };

    std::vector<Entry> entries_;
    std::unordered_map<int64_t, Same> by_number_;
    size_t live_ = 0;
};

}  // namespace npu::firstgen
