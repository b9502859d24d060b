// The time cursors as the compile drivers reach them: plain C++, shared between modules.
// The timeline module registers this type as the base of Timeline, so a driver takes the
// host's timeline object as a TimeCursorInterface (pybind11 shares registered types
// between modules) and frames an operator's words without linking the timeline module.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace npu::timeline {

// The words of the begin and end TIME commands of one cursor pair, in the chained form.
struct CursorWords {
    std::vector<uint32_t> begin, end;
};

class TimeCursorInterface {
public:
    virtual ~TimeCursorInterface() = default;
    // The next cursor pair, registered under `name` once both commands are made (a
    // failure registers nothing).
    virtual CursorWords next_cursor_pair(const std::string& name) = 0;
};

}  // namespace npu::timeline
