/*
 * Turns a cursor id into its begin and end time_id values, refusing ids out of range, and formats
 * id table lines.
 */
#include "time_cursors.hpp"

#include <cstdio>

#include "common/errors.hpp"

namespace npu::timeline {

CursorValues cursor_values(int64_t id) {
    if (id < 0 || id > MAX_CURSOR_ID)
        fail("[ERROR] time cursor id " + std::to_string(id) + " is beyond its field (0 to " +
             std::to_string(MAX_CURSOR_ID) + "): one compile frames at most " + std::to_string(MAX_CURSOR_ID) +
             " operators with time cursors; name fewer operators in Config.DEBUG_TIME_OPS or turn "
             "Config.DUMP_OPS_TIME off");
    // Id 5 gives 0x1005 and 0x2005.
    return {BEGIN_CURSOR_BASE + id, END_CURSOR_BASE + id};
}

std::string dump_line(int64_t id, const std::string& name) {
    // Holds the widest int64 (20 characters) plus separator and terminator; the name, of any
    // length, is appended outside it.
    char head[32];
    std::snprintf(head, sizeof head, "%7lld: ", static_cast<long long>(id));
    return head + name;
}

}  // namespace npu::timeline
