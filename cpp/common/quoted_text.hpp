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

}  // namespace npu
