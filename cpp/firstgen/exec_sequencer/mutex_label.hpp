// Mutex labels of conditional branches: for each acyclic Merge an operator feeds, the
// branch values (-1: its input 0, +1: its input 1) in the order they were added. Two
// operators whose labels hold opposite single values under one Merge never both run.
// Plain C++.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace npu::firstgen {

class MutexLabel {
public:
    using Entry = std::pair<std::string, std::vector<int>>;

    // Adds `value` under `merge` unless it is there already.
    void add(const std::string& merge, int value);
    const std::vector<int>* find(const std::string& merge) const;
    bool empty() const { return entries_.empty(); }
    const std::vector<Entry>& entries() const { return entries_; }
    std::vector<Entry>& entries() { return entries_; }

    // Some Merge under which both labels hold one value each, and the two are opposite.
    bool conflicts(const MutexLabel& other) const;

private:
    std::vector<Entry> entries_;  // in insertion order
};

// The label of a Switch port nobody labelled, from its root predicate's label and its
// sibling port's: under each Merge both hold, the sibling's single value negated where the
// predicate holds both values, the sibling's values where the counts agree; any other
// counts are an internal fault ("[BUG] set lable error").
MutexLabel anti_label(const MutexLabel& root, const MutexLabel& sibling);

// Whether anti_label takes these two: under each Merge both hold, the counts agree or the
// predicate holds both values and the sibling one.
bool labels_meet(const MutexLabel& root, const MutexLabel& sibling);

}  // namespace npu::firstgen
