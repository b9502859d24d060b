/*
 * Keeps each label as a short list searched from the front, one entry per Merge, and compares two
 * labels Merge by Merge. The caller in the sequence analysis asks labels_meet first, because
 * anti_label fails on the counts that labels_meet refuses.
 */
#include "mutex_label.hpp"

#include <algorithm>

#include "common/errors.hpp"

namespace npu::firstgen {

void MutexLabel::add(const std::string& merge, int value) {
    for (Entry& e : entries_)
        if (e.first == merge) {
            if (std::find(e.second.begin(), e.second.end(), value) == e.second.end()) e.second.push_back(value);
            return;
        }
    entries_.push_back({merge, {value}});
}

const std::vector<int>* MutexLabel::find(const std::string& merge) const {
    for (const Entry& e : entries_)
        if (e.first == merge) return &e.second;
    return nullptr;
}

bool MutexLabel::conflicts(const MutexLabel& other) const {
    for (const Entry& e : entries_) {
        const std::vector<int>* theirs = other.find(e.first);
        // Branch values are -1 and +1, so a zero sum means opposite branches. An operator holding
        // both values, {-1, 1}, feeds both branches and excludes neither.
        if (theirs && e.second.size() == 1 && theirs->size() == 1 && e.second[0] + (*theirs)[0] == 0) return true;
    }
    return false;
}

bool labels_meet(const MutexLabel& root, const MutexLabel& sibling) {
    for (const MutexLabel::Entry& e : root.entries()) {
        const std::vector<int>* theirs = sibling.find(e.first);
        // The test is one-sided: 2 values against 1 pass, 1 against 2 do not. A Merge missing from
        // the sibling is ignored.
        if (theirs && !(e.second.size() == 2 && theirs->size() == 1) && e.second.size() != theirs->size()) return false;
    }
    return true;
}

MutexLabel anti_label(const MutexLabel& root, const MutexLabel& sibling) {
    MutexLabel out;
    for (const MutexLabel::Entry& e : root.entries()) {
        const std::vector<int>* theirs = sibling.find(e.first);
        if (!theirs) continue;
        // Predicate {-1, 1} with sibling {1} gives the port {-1}.
        if (e.second.size() == 2 && theirs->size() == 1) out.entries().push_back({e.first, {-(*theirs)[0]}});
        else if (e.second.size() == theirs->size()) out.entries().push_back({e.first, *theirs});
        else fail("[BUG] set lable error");
    }
    return out;
}

}  // namespace npu::firstgen
