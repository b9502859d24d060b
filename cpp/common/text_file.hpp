// The one reader of the text files a user gives the compile (a feature file), on the
// compiler's side: UTF-8, a byte order mark before the text taken as UTF-8 takes it (not as
// a character of the text), a byte that is no UTF-8 refused in one line naming the file
// and its offset, the line ends "\n", "\r\n" and "\r" all read as "\n". The settings file's
// reader (config.read_text) reads by the same rules. Plain C++.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.hpp"

namespace npu {

// The offset of the first byte of `s` that starts no well-formed UTF-8 sequence, as a
// strict decoder finds it (no overlong form, no surrogate, nothing past U+10FFFF, no
// sequence cut short); npos where all of `s` is UTF-8.
inline size_t first_non_utf8(std::string_view s) {
    auto in = [](unsigned char c, unsigned lo, unsigned hi) { return c >= lo && c <= hi; };
    size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        size_t length = 0;
        unsigned second_lo = 0x80, second_hi = 0xBF;
        if (c < 0x80) length = 1;
        else if (in(c, 0xC2, 0xDF)) length = 2;
        else if (in(c, 0xE0, 0xEF)) length = 3, second_lo = c == 0xE0 ? 0xA0 : 0x80, second_hi = c == 0xED ? 0x9F : 0xBF;
        else if (in(c, 0xF0, 0xF4)) length = 4, second_lo = c == 0xF0 ? 0x90 : 0x80, second_hi = c == 0xF4 ? 0x8F : 0xBF;
        else return i;
        if (i + length > s.size()) return i;
        for (size_t k = 1; k < length; ++k)
            if (!in(static_cast<unsigned char>(s[i + k]), k == 1 ? second_lo : 0x80, k == 1 ? second_hi : 0xBF)) return i;
        i += length;
    }
    return std::string_view::npos;
}

// The lines of `text` (a byte order mark taken off), each with its line end as "\n".
inline std::vector<std::string> text_lines_of(std::string_view text) {
    std::vector<std::string> lines;
    std::string line;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c != '\n' && c != '\r') {
            line += c;
            continue;
        }
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        line += '\n';
        lines.push_back(std::move(line));
        line.clear();
    }
    if (!line.empty()) lines.push_back(std::move(line));
    return lines;
}

// The lines of the text file at `path` that the user gave as `what` ("feature file"); a
// file that cannot be read, or that is no UTF-8 text, is refused (ValueError) in one line
// naming it (as `shown`, the path itself unless given) and why.
inline std::vector<std::string> user_text_file_lines(const std::string& path, const std::string& what,
                                                     const std::string& shown = "") {
    const std::string& named = shown.empty() ? path : shown;
    auto refuse_read = [&](int error) {
        fail_value("[ERROR] cannot read " + what + " " + named + ": " + std::strerror(error));
    };
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) refuse_read(errno);
    std::string data;
    char block[1 << 16];
    size_t n = 0;
    while ((n = std::fread(block, 1, sizeof block, f)) > 0) data.append(block, n);
    const int error = std::ferror(f) ? errno : 0;
    std::fclose(f);
    if (error) refuse_read(error);
    static constexpr std::string_view BOM = "\xef\xbb\xbf";
    const size_t start = std::string_view(data).substr(0, BOM.size()) == BOM ? BOM.size() : 0;
    const std::string_view text = std::string_view(data).substr(start);
    if (const size_t bad = first_non_utf8(text); bad != std::string_view::npos) {
        char byte[8];
        std::snprintf(byte, sizeof byte, "0x%02x", static_cast<unsigned char>(text[bad]));
        fail_value("[ERROR] " + what + " " + named + " is not UTF-8 text: byte " + byte + " at offset " +
                   std::to_string(start + bad));
    }
    return text_lines_of(text);
}

}  // namespace npu
