// A list field that most objects never fill: made empty at its first host read, so that
// an object that never has one holds none. Each list is an object the host's cycle
// collector scans at every full collection; three empty ones per operator made the bulk of
// what a compile's one collection walked.
#pragma once

#include "host/python_host.hpp"

namespace npu {

class LazyList {
public:
    // The field as the host shares it: the same list at every read, made at the first.
    py::object host() {
        if (!value_) value_ = py::list();
        return value_;
    }
    // The field for a C++ reader that only reads it: an empty list when none was made.
    py::object read() const { return value_ ? value_ : py::list(); }
    void set(py::object v) { value_ = std::move(v); }
    // The held object (null until made), for the collector's traverse and clear.
    py::object& slot() { return value_; }

private:
    py::object value_;
};

}  // namespace npu
