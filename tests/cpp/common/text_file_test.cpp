// The reader of a user's text files: UTF-8 as a strict decoder reads it, a byte order mark
// taken off, every line end read as "\n", and its refusals naming the file and the offset.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "common/text_file.hpp"
#include "test_support.hpp"

using namespace npu;

namespace {

// Puts the bytes in a file under TMPDIR, or /tmp when that is unset, and returns its path; the
// caller removes the file.
std::string written(const std::string& name, const std::string& bytes) {
    const std::string path = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/" + name;
    // Binary mode keeps the line ends as given. The unnamed stream closes at the end of the
    // statement, so the bytes are on file before the path is returned.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

}  // namespace

TEST_CASE("a user's text file is read as UTF-8, a byte order mark taken off, every line end as \\n") {
    using Lines = std::vector<std::string>;
    // "\r\n" counts as one line end, not two, and a last line without an end gets none added.
    CHECK(text_lines_of("a,1\r\nb,2\rc,3\nd") == Lines{"a,1\n", "b,2\n", "c,3\n", "d"});
    CHECK(text_lines_of("\n\n") == Lines{"\n", "\n"});
    CHECK(text_lines_of("").empty());
    // The literal is split after \xbf because a hex escape would otherwise take in the letters
    // "caf" as further digits.
    const std::string path = written("npu_text_file_bom.csv", "\xef\xbb\xbf" "caf\xc3\xa9,1\r\n");
    CHECK(user_text_file_lines(path, "feature file") == Lines{"caf\xc3\xa9,1\n"});
    std::remove(path.c_str());
}

TEST_CASE("a byte that is no UTF-8 is refused naming the file and its offset, as a strict decoder finds it") {
    struct Case {
        const char* what;
        std::string text;
        size_t offset;  // npos: UTF-8
    };
    // The offset is where the bad sequence starts, not the byte that breaks it: in "\xe2\x82x" the
    // x stands at 2 but the answer is 0. The surrogate row encodes U+D800, and the row past the
    // limit encodes U+110000.
    const Case cases[] = {
        {"ASCII", "1,2,3\n", std::string::npos},
        {"two, three and four bytes", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", std::string::npos},
        {"the last code point", "\xf4\x8f\xbf\xbf", std::string::npos},
        {"Latin-1", "caf\xe9", 3},
        {"a lone continuation byte", "a\x80", 1},
        {"an overlong form", "\xc0\xaf", 0},
        {"an overlong three-byte form", "x\xe0\x80\xaf", 1},
        {"a surrogate", "\xed\xa0\x80", 0},
        {"past U+10FFFF", "\xf4\x90\x80\x80", 0},
        {"a sequence cut short", "ab\xe2\x82", 2},
        {"a bad second continuation", "\xe2\x82x", 0},
    };
    for (const Case& c : cases) {
        CAPTURE(c.what);
        CHECK(first_non_utf8(c.text) == c.offset);
    }
    // the offset counts the byte order mark
    const std::string path = written("npu_text_file_latin1.csv", "\xef\xbb\xbf" "1,2\n\xff");
    // Three bytes of mark and four of "1,2\n" put 0xff at offset 7.
    CHECK_THROWS_WITH(user_text_file_lines(path, "feature file"),
                      ("[ERROR] feature file " + path + " is not UTF-8 text: byte 0xff at offset 7").c_str());
    std::remove(path.c_str());
    CHECK_THROWS_WITH(user_text_file_lines("/nonexistent/f.csv", "feature file"),
                      "[ERROR] cannot read feature file /nonexistent/f.csv: No such file or directory");
    // The optional third argument replaces the path in the message.
    CHECK_THROWS_WITH(user_text_file_lines("/", "feature file", "shown.csv"),
                      "[ERROR] cannot read feature file shown.csv: Is a directory");
}
