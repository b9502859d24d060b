// A graph's records without its constants' packed contents, and the bytes each node that
// changed moved to: `graphdef_rewrite_core` makes it (`GraphRecords.without_contents`) and
// registers its host type; a driver's host edge takes it as it is (pybind11 finds the type
// across modules by its name) and moves its operators' attribute records onto the lighter
// bytes in C++, with no host call per node. Host edge, header-only.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "host/python_host.hpp"
#include "ir/graph_records.hpp"

namespace npu {

struct ContentRelease {
    std::shared_ptr<graphdef::GraphRecords> graph;
    std::map<const std::string*, std::shared_ptr<const std::string>> moved;  // node bytes: before -> after

    // The bytes that the node read in `before` moved to, or null where it stands.
    std::shared_ptr<const std::string> moved_from(const std::string* before) const {
        auto it = before ? moved.find(before) : moved.end();
        return it == moved.end() ? nullptr : it->second;
    }
};

// The release `release` is, or null for any other object.
inline const ContentRelease* content_release_of(py::handle release) {
    if (!py::isinstance<ContentRelease>(release)) return nullptr;
    return &release.cast<const ContentRelease&>();
}

}  // namespace npu
