// Text from outside (a name a user gave, a message of a framework) as a one-line message
// shows it between quote characters. Plain C++.
#pragma once

#include <cstdio>
#include <string>

namespace npu {

// `s` as it stands between `quote` characters: anything unprintable, the quote and the
// backslash escaped as \xNN, and long texts cut, so no name can break the one-line message.
inline std::string escaped(const std::string& s, char quote) {
    std::string out;
    const size_t limit = 200;
    for (size_t i = 0; i < s.size() && i < limit; ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c < 0x7f && c != static_cast<unsigned char>(quote) && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        }
    }
    if (s.size() > limit) out += "...";
    return out;
}

// `s` between single quotes, escaped: a node's name inside a message.
inline std::string single_quoted(const std::string& s) { return "'" + escaped(s, '\'') + "'"; }

// The cause a refusal of an input that must be a constant gives, after the input's quoted
// name (RUN_TIME_PLURAL after a name of several values: "its axes 'a'").
inline constexpr const char* RUN_TIME = " is computed when the model runs, not known when it compiles";
inline constexpr const char* RUN_TIME_PLURAL = " are computed when the model runs, not known when it compiles";

}  // namespace npu
