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

// merge_sublists over host lists of members, returned as a host list of lists. A member is
// any host value that hashes and compares (an operator uid, in practice): members are
// numbered by a host dict in the order they first appear, equal ones alike, and each group
// gives its members back in that order.
inline py::list host_merge_sublists(py::handle lists) {
    py::dict number;
    py::list members;
    UidGroups numbered;
    for (py::handle l : py::reinterpret_borrow<py::iterable>(lists)) {
        std::vector<int64_t> group;
        for (py::handle m : py::reinterpret_borrow<py::iterable>(l)) {
            py::object member = py::reinterpret_borrow<py::object>(m);
            if (!number.contains(member)) {
                number[member] = py::int_(members.size());
                members.append(member);
            }
            group.push_back(number[member].cast<int64_t>());
        }
        numbered.push_back(std::move(group));
    }
    py::list out;
    for (const auto& g : merge_sublists(numbered)) {
        py::list one;
        for (int64_t k : g) one.append(members[static_cast<size_t>(k)]);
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
