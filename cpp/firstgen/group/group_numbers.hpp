// The process-wide numbering of first-generation groups (`Group.INDEX`): every group made
// anywhere in the process, by the host's `Group` or by a planner in C++, takes the next
// number. Plain C++: the `group` module owns the one instance and hands it to the others
// (bind_group.hpp).
#pragma once

#include <cstdint>

namespace npu::firstgen {

class GroupNumbers {
public:
    // The number of the last group made (0 before the first).
    int64_t last() const { return last_; }
    void set_last(int64_t last) { last_ = last; }
    // The number of a group made now.
    int64_t next() { return ++last_; }

private:
    int64_t last_ = 0;
};

}  // namespace npu::firstgen
