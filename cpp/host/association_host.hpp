// The quantisers' association groups as the host hands and takes them: lists of operator
// uids. Host edge: include it only from module.cpp and bind_*.cpp.
#pragma once

#include <string>
#include <unordered_map>

#include "common/association_groups.hpp"
#include "host/python_host.hpp"

namespace npu {

// The groups of a host iterable of uid lists.
inline UidGroups uid_groups_of(py::handle lists) {
    UidGroups out;
    for (py::handle l : py::reinterpret_borrow<py::iterable>(lists)) out.push_back(to_int_vector(l, "uid"));
    return out;
}

// merge_sublists over host uid lists, returned as a host list of lists.
inline py::list host_merge_sublists(py::handle lists) {
    py::list out;
    for (const auto& g : merge_sublists(uid_groups_of(lists))) {
        py::list one;
        for (int64_t uid : g) one.append(uid);
        out.append(one);
    }
    return out;
}

// The first of `groups` (host sequences of uids) that holds `uid`; else a new list of `uid` alone.
inline py::object association_of(py::handle uid, py::handle groups) {
    for (py::handle group : groups) {
        const int found = PySequence_Contains(group.ptr(), uid.ptr());
        if (found < 0) throw py::error_already_set();
        if (found) return py::reinterpret_borrow<py::object>(group);
    }
    py::list alone;
    alone.append(uid);
    return alone;
}

// The first record of each "id" in a host list of records (dicts), as the tuning of a
// group reads them: every record's "id" is read at the first look-up. A missing id is an
// IndexError with the text `missing(id)` gives.
class RecordsById {
public:
    using MissingText = std::string (*)(int64_t id);
    RecordsById(py::list records, MissingText missing) : records_(std::move(records)), missing_(missing) {}
    py::object record(int64_t id) {
        if (!built_) build();
        auto it = first_.find(id);
        if (it == first_.end()) fail_index(missing_(id));
        return records_[it->second];
    }

private:
    void build() {
        for (size_t k = 0; k < records_.size(); ++k) first_.emplace(to_int(item(records_[k], "id"), "id"), k);
        built_ = true;
    }
    py::list records_;
    MissingText missing_;
    std::unordered_map<int64_t, size_t> first_;
    bool built_ = false;
};

}  // namespace npu
