// Association groups: lists of operator uids that must share one quantisation value,
// merged into disjoint groups. Plain C++.
#pragma once

#include <algorithm>
#include <cstdint>
#include <set>
#include <vector>

namespace npu {

using UidGroups = std::vector<std::vector<int64_t>>;

namespace detail {

inline bool shares_uid(const std::set<int64_t>& a, const std::set<int64_t>& b) {
    for (int64_t v : a)
        if (b.count(v)) return true;
    return false;
}

// One merging pass: each list joins the first entry it shares a uid with, else is appended.
inline std::vector<std::set<int64_t>> merge_pass(const std::vector<std::set<int64_t>>& sublists) {
    std::vector<std::set<int64_t>> merged;
    for (const auto& first : sublists) {
        auto hit = std::find_if(merged.begin(), merged.end(), [&](const auto& e) { return shares_uid(first, e); });
        if (hit == merged.end()) merged.push_back(first);
        else hit->insert(first.begin(), first.end());
    }
    return merged;
}

}  // namespace detail

// Association lists merged into disjoint groups (each group in ascending order). A merged
// group stands where the earliest list it absorbed stood; an empty list stays an empty group.
inline UidGroups merge_sublists(const UidGroups& lists) {
    std::vector<std::set<int64_t>> sets;
    for (const auto& l : lists) sets.emplace_back(l.begin(), l.end());
    size_t prev_length = static_cast<size_t>(-1);
    while (sets.size() != prev_length) {
        prev_length = sets.size();
        sets = detail::merge_pass(sets);
    }
    UidGroups out;
    for (const auto& s : sets) out.emplace_back(s.begin(), s.end());
    return out;
}

}  // namespace npu
