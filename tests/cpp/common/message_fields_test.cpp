// A serialized message handed over as runs of whole top-level fields: the runs join to the
// input, each but a malformed or cut-short tail is whole fields, a field larger than the
// run size stands alone, and no buffer is larger than the input that is left.
#include <cstdint>
#include <string>
#include <vector>

#include "common/message_fields.hpp"
#include "test_support.hpp"
#include "wire_writer.hpp"

namespace {

using npu::test::field;
using npu::test::varint;

struct Runs {
    std::vector<std::string> runs;
    std::size_t largest_buffer = 0;
    std::size_t most_left = 0;  // the input left when the largest buffer was asked for
};

// The runs of `input`, a message of `total` bytes (default: the input's size).
Runs runs_of(const std::string& input, std::size_t run_bytes, uint64_t total = ~uint64_t(0)) {
    Runs r;
    std::size_t pos = 0;
    std::string open_buffer;
    auto read = [&](char* out, std::size_t n) {
        const std::size_t got = std::min(n, input.size() - pos);
        std::copy(input.data() + pos, input.data() + pos + got, out);
        pos += got;
        return got;
    };
    auto open = [&](std::size_t n) {
        if (n > r.largest_buffer) {
            r.largest_buffer = n;
            r.most_left = input.size() - pos;
        }
        open_buffer.assign(n, '\xee');
        return &open_buffer[0];
    };
    auto close = [&](std::size_t filled) {
        REQUIRE(filled <= open_buffer.size());
        r.runs.push_back(open_buffer.substr(0, filled));
    };
    npu::wire::read_field_runs(total == ~uint64_t(0) ? input.size() : total, run_bytes, read, open, close);
    return r;
}

// Whether `bytes` is whole fields, read by the header rule alone.
bool whole_fields(const std::string& bytes) {
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        const auto* p = reinterpret_cast<const unsigned char*>(bytes.data()) + pos;
        const npu::wire::FieldHeader h = npu::wire::field_header(p, bytes.size() - pos);
        if (!h.whole || h.size + h.body > bytes.size() - pos) return false;
        pos += h.size + h.body;
    }
    return true;
}

std::string joined(const std::vector<std::string>& runs) {
    std::string out;
    for (const std::string& r : runs) out += r;
    return out;
}

// Fields of every wire type a reader steps over, one of them larger than the run size.
const std::string MESSAGE = field(1, 2, std::string(30, 'a')) + field(3, 0, varint(300)) + field(2, 1, "12345678") +
                            field(1, 2, std::string(200, 'b')) + field(4, 5, "1234") +
                            field(1, 2, std::string(5, 'c')) + field(15, 2, "") + field(1, 2, std::string(40, 'd'));

}  // namespace

TEST_CASE("runs of whole fields join to the message") {
    for (std::size_t run_bytes : {std::size_t(0), std::size_t(16), std::size_t(64), std::size_t(1) << 20}) {
        CAPTURE(run_bytes);
        const Runs r = runs_of(MESSAGE, run_bytes);
        CHECK(joined(r.runs) == MESSAGE);
        for (const std::string& run : r.runs) {
            CHECK(whole_fields(run));
            // several fields together only up to the run size
            const auto* p = reinterpret_cast<const unsigned char*>(run.data());
            const npu::wire::FieldHeader first = npu::wire::field_header(p, run.size());
            if (first.size + first.body < run.size()) CHECK(run.size() <= run_bytes);
        }
    }
    // the 200-byte field is a run of its own under a smaller run size
    const Runs r = runs_of(MESSAGE, 64);
    CHECK(std::count(r.runs.begin(), r.runs.end(), field(1, 2, std::string(200, 'b'))) == 1);
    CHECK(runs_of(MESSAGE, std::size_t(1) << 20).runs.size() == 1);
    CHECK(runs_of("", 64).runs.empty());
}

TEST_CASE("a message cut anywhere: whole runs, then the rest as it stands") {
    for (std::size_t run_bytes : {std::size_t(16), std::size_t(64)}) {
        for (std::size_t cut = 1; cut < MESSAGE.size(); ++cut) {
            CAPTURE(run_bytes);
            CAPTURE(cut);
            const std::string input = MESSAGE.substr(0, cut);
            const Runs r = runs_of(input, run_bytes);
            REQUIRE(!r.runs.empty());
            CHECK(joined(r.runs) == input);
            for (std::size_t k = 0; k + 1 < r.runs.size(); ++k) CHECK(whole_fields(r.runs[k]));
            CHECK(r.largest_buffer <= input.size());
        }
    }
}

TEST_CASE("headers no reader steps over leave the rest to the parser") {
    const std::string good = field(1, 2, "abc");
    struct Case {
        std::string what;
        std::string bad;
    };
    const Case cases[] = {
        {"field number 0", std::string("\x02\x01x", 3)},
        {"a group", field(2, 3, "") + field(2, 4, "")},
        {"wire type 6", std::string("\x0e", 1) + "zz"},
        {"a varint of eleven bytes", std::string("\x08", 1) + std::string(10, '\xff') + "\x01"},
        {"a length past the end", varint(1 << 3 | 2) + varint(uint64_t(1) << 60) + "short"},
    };
    for (const Case& c : cases) {
        CAPTURE(c.what);
        const std::string input = good + c.bad + good;
        const Runs r = runs_of(input, 4);
        REQUIRE(r.runs.size() == 2);
        CHECK(r.runs[0] == good);
        CHECK(r.runs[1] == c.bad + good);
        CHECK(r.largest_buffer <= input.size());
    }
}

TEST_CASE("an input that ends before its stated size hands over what it gave") {
    // the reader stops short: the runs hold what was read, the cut field last
    const std::string input = MESSAGE.substr(0, 60);
    const Runs r = runs_of(input, 16, MESSAGE.size());
    CHECK(joined(r.runs) == input);
}
