// Time cursors: the values of the two TIME commands that bracket one operator's
// command words, and the lines of the cursor-id table.
//
// A cursor's 16-bit time_id holds the cursor id in its low twelve bits; bit 12
// marks a begin cursor and bit 13 an end cursor. Ids above 4095 would reach into
// the marker bits (id 4097's begin value is id 1's end value), so they are refused.
#pragma once

#include <cstdint>
#include <string>

namespace npu::timeline {

inline constexpr int64_t BEGIN_CURSOR_BASE = 0x1000;
inline constexpr int64_t END_CURSOR_BASE = 0x2000;
inline constexpr int64_t FIRST_CURSOR_ID = 1;
inline constexpr int64_t MAX_CURSOR_ID = BEGIN_CURSOR_BASE - 1;

inline constexpr const char* DUMP_HEADER = "TIME_ID: OP_NAME";

struct CursorValues {
    int64_t begin;
    int64_t end;
};

// The time_id values of the pair with cursor id `id`; fails with "[ERROR] " for
// an id outside 0 to MAX_CURSOR_ID.
CursorValues cursor_values(int64_t id);

// One line of the id table: the id right-aligned in seven columns, ": ", the name.
std::string dump_line(int64_t id, const std::string& name);

}  // namespace npu::timeline
