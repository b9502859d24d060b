// The host objects a builder made that link one another both ways (a graph builder's
// decorations): kept while the builder lives and unlinked by `Unlink` when it goes, so that
// reference counting alone frees them, not a full pass of the host's cycle collector.
#pragma once

#include <vector>

#include "host/python_host.hpp"

namespace npu {

template <void (*Unlink)(py::handle)>
class MadeObjects {
public:
    MadeObjects() = default;
    MadeObjects(const MadeObjects&) = delete;
    MadeObjects& operator=(const MadeObjects&) = delete;
    ~MadeObjects() {
        for (const py::object& o : made_) Unlink(o);
    }

    // Keeps `items`, every object made so far (a later call gives a superset).
    template <class Items>
    void keep(const Items& items) {
        made_.clear();
        for (py::handle o : items) made_.push_back(py::reinterpret_borrow<py::object>(o));
    }

private:
    std::vector<py::object> made_;
};

}  // namespace npu
