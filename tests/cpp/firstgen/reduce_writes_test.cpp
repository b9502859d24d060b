// The native writer's entries of the softmax chains and the reductions, against the native
// library stand-in: each command lands at its cursor as the kind it names, the sizes chain,
// and operands the command cannot compute are refused under the binding's name; a
// reduction's chain and a softmax's row commands as the image holds them.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "firstgen/native_cmdlib/native_writer.hpp"
#include "firstgen/ops/reduce_writes.hpp"
#include "platform/native_cmdlib/image_format.hpp"
#include "test_support.hpp"

using namespace npu;
using namespace npu::native;
using namespace npu::native_image;

namespace {

// Both objects are allocated on the first call and are not deleted, so all test cases share one
// writer and no destructor of theirs runs at program exit.
const NativeWriter& writer() {
    static const Library* library = new Library(NPU_NATIVE_STANDIN);
    static const NativeWriter* w = new NativeWriter(*library);
    return *w;
}

// One writer session in a directory of its own: the constructor opens the three output files
// through init, the destructor ends the session and removes them. It keeps a reference, so the
// writer must outlive it, and as the writer is shared, one Image has to be gone before the next is
// made.
struct Image {
    std::string dir;
    const NativeWriter& w;
    explicit Image(const NativeWriter& writer) : w(writer) {
        // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable
        // array and not a pointer to a literal.
        char pattern[] = "/tmp/npu_reduce_XXXXXX";
        dir = mkdtemp(pattern);
        // path() reads dir, which therefore has to be set before this call.
        w.init(path("cmd"), path("ops"), path("data"), CmdConfig{});
    }
    ~Image() {
        w.exit();
        // The files go first, since std::remove takes away a directory only when it is empty.
        for (const char* name : {"cmd", "ops", "data"}) std::remove(path(name).c_str());
        std::remove(dir.c_str());
    }
    std::string path(const char* name) const { return dir + "/" + name; }
};

CmdVector vec(uint32_t type, int32_t offset, uint32_t length) { return CmdVector{type, offset, length, nullptr}; }
CmdMatrix mat(uint32_t type, int32_t offset, int32_t row, int32_t col) {
    return CmdMatrix{type, offset, row, col, nullptr};
}

Kind kind_of(uint32_t header) { return static_cast<Kind>((header >> KIND_SHIFT) & 0x3F); }

}  // namespace

// Each size that a write returns moves the cursor, and the headers read back from the file are
// then compared with the recorded offsets and kinds. The step counts at the end sit on the limits:
// 124 * 124 = 15376 elements still take two steps, one more takes three, and a single element
// takes none.
TEST_CASE("sums, divisions, shifts, maxima and block reductions chain at their cursors") {
    const NativeWriter& w = writer();
    Image image(w);
    // -1 stands for no command written so far.
    int32_t tail = -1;
    int32_t at = 0;
    std::vector<std::pair<int32_t, Kind>> written;
    // Each command at the cursor, the next one behind it, every one but the first appended.
    auto next = [&](int32_t size, Kind kind) {
        // The write is evaluated as an argument, before this body runs, so tail already holds the
        // start of the new command while `at` has not yet moved past it.
        CHECK(tail == at);
        written.push_back({at, kind});
        at += size;
        return CmdContent{at, 1, &tail};
    };
    CmdContent c{0, 0, &tail};
    c = next(w.sumall(vec(CPU_IN_ADDR, 0, 10), vec(CPU_COMMON_ADDR, 0, 1), 1.0f, c), KIND_SUMALL);
    c = next(w.divscalar(vec(CPU_IN_ADDR, 0, 10), 1.0f, vec(CPU_COMMON_ADDR, 40, 10), c), KIND_DIVSCALAR);
    c = next(w.subscalar(vec(CPU_IN_ADDR, 0, 10), 0.0f, vec(CPU_COMMON_ADDR, 80, 10), c), KIND_SUBSCALAR);
    c = next(w.one_max(vec(CPU_IN_ADDR, 0, 10), vec(CPU_COMMON_ADDR, 120, 1), c), KIND_ONE_MAX);
    // 192 rows go to 24, eight to one, and the 3 columns stay; the max below reduces the columns
    // instead, with the full factor of 124.
    c = next(w.sum(mat(CPU_IN_ADDR, 0, 192, 3), mat(CPU_COMMON_ADDR, 0, 24, 3), c), KIND_SUM);
    c = next(w.mean(mat(CPU_IN_ADDR, 0, 60, 1), mat(CPU_COMMON_ADDR, 0, 6, 1), c), KIND_MEAN);
    c = next(w.max(mat(CPU_IN_ADDR, 0, 8, 124), mat(CPU_COMMON_ADDR, 0, 8, 1), c), KIND_MAX);
    c = next(w.min(mat(CPU_IN_ADDR, 0, 4, 18), mat(CPU_COMMON_ADDR, 0, 1, 18), c), KIND_MIN);
    CHECK(w.flush() == at);
    std::vector<uint32_t> words = read_words(image.path("cmd"));
    for (size_t i = 0; i < written.size(); ++i) {
        CAPTURE(i);
        // Offsets are in bytes and the file is read as 4-byte words, hence the division.
        const uint32_t header = words.at(static_cast<size_t>(written[i].first / 4));
        CHECK(kind_of(header) == written[i].second);
        CHECK(((header & APPEND_BIT) != 0) == (i > 0));
    }
    // The steps of factor at most 124 that take a row to one element.
    for (auto [n, steps] : {std::pair{1, 0}, {124, 1}, {125, 2}, {1000, 2}, {124 * 124, 2}, {124 * 124 + 1, 3}})
        CHECK(w.down_sample_cmd_num(n) == steps);
}

TEST_CASE("operands the command does not compute are refused under the binding's name") {
    const NativeWriter& w = writer();
    Image image(w);
    int32_t tail = -1;
    CmdContent c{0, 0, &tail};
    // 125 columns to one is a factor of 125, one above the limit of 124.
    CHECK_FAILS_WITH(w.sum(mat(CPU_IN_ADDR, 0, 8, 125), mat(CPU_COMMON_ADDR, 0, 8, 1), c), ErrorKind::Assertion,
                     "[BUG] tessel_sum failed with status -7");
    // 7 rows cannot be split evenly into 2.
    CHECK_FAILS_WITH(w.mean(mat(CPU_IN_ADDR, 0, 7, 4), mat(CPU_COMMON_ADDR, 0, 2, 4), c), ErrorKind::Assertion,
                     "[BUG] tessel_mean failed with status -7");
    // The output has to be as long as the input; here it is one element short.
    CHECK_FAILS_WITH(w.divscalar(vec(CPU_IN_ADDR, 0, 10), 1.0f, vec(CPU_COMMON_ADDR, 0, 9), c), ErrorKind::Assertion,
                     "[BUG] tessel_divscalar failed with status -7");
    CHECK_FAILS_WITH(w.down_sample_cmd_num(0), ErrorKind::Assertion,
                     "[BUG] tessel_get_down_sample_cmd_num failed with status -1");
    // A refused command moves neither the tail nor the end of the stream.
    CHECK(tail == -1);
    CHECK(w.flush() == 0);
}

namespace {

// The words of the command at byte `at` of the NPU area, its header and next word dropped.
std::vector<uint32_t> fields_at(const std::vector<uint32_t>& words, int64_t at) {
    const uint32_t header = words.at(static_cast<size_t>(at / 4));
    // The count includes the header and the word behind it, so a division's seven fields come from
    // a count of 9, a command of 36 bytes.
    const size_t count = header & WORD_COUNT_MASK;
    return std::vector<uint32_t>(words.begin() + at / 4 + 2, words.begin() + at / 4 + static_cast<std::ptrdiff_t>(count));
}

// Copies the bit pattern rather than converting the value, because the image holds floats as raw
// words: 8.0f becomes 0x41000000.
uint32_t bits(float f) {
    uint32_t b;
    std::memcpy(&b, &f, 4);
    return b;
}

}  // namespace

// Axis 2 goes first: the 576 elements are divided by 8, then 192 = 4 * 6 * 8 rows are summed to
// 24. Axis 0 follows: the 72 left are divided by 4, then 4 rows of 18 = 6 * 3 are summed to one.
TEST_CASE("a listed Mean of [4, 6, 8, 3] over [0, 2]: divide, sum, divide, sum through the scratch") {
    const NativeWriter& w = writer();
    Image image(w);
    int32_t tail = -1;
    // F is the bytes per element and C the byte where the scratch starts. Each intermediate result
    // lies behind the one before it: at 100, at 100 + 576 * 2 = 1252 and at 100 + 648 * 2 = 1396.
    constexpr int64_t F = 2, C = 100;
    const firstgen::reduce::Plan plan = firstgen::reduce::plan({4, 6, 8, 3}, {0, 2}, true, F, "m");
    firstgen::CommandCursor cmds(w, 0, 0, &tail);
    firstgen::write_reduce_chain(cmds, plan, firstgen::reduce_command("Mean", true), {CPU_IN_ADDR, 0},
                                 {CPU_OUT_ADDR, 0}, C);
    CHECK(w.flush() == cmds.written());
    const std::vector<uint32_t> words = read_words(image.path("cmd"));
    const std::vector<std::pair<Kind, std::vector<uint32_t>>> expected = {
        {KIND_DIVSCALAR, {CPU_IN_ADDR, 0, 576, bits(8.0f), CPU_COMMON_ADDR, C, 576}},
        {KIND_SUM, {CPU_COMMON_ADDR, C, 192, 3, CPU_COMMON_ADDR, C + 576 * F, 24, 3}},
        {KIND_DIVSCALAR, {CPU_COMMON_ADDR, C + 576 * F, 72, bits(4.0f), CPU_COMMON_ADDR, C + 648 * F, 72}},
        {KIND_SUM, {CPU_COMMON_ADDR, C + 648 * F, 4, 18, CPU_OUT_ADDR, 0, 1, 18}},
    };
    int64_t at = 0;
    for (size_t i = 0; i < expected.size(); ++i) {
        CAPTURE(i);
        const uint32_t header = words.at(static_cast<size_t>(at / 4));
        CHECK(kind_of(header) == expected[i].first);
        CHECK(((header & APPEND_BIT) != 0) == (i > 0));
        CHECK(fields_at(words, at) == expected[i].second);
        at += 4 * (header & WORD_COUNT_MASK);
    }
    CHECK(at == cmds.written());
    // The tail is the start of the last command, so going back from the end by that command's own
    // size must lead to it.
    CHECK(tail == at - 4 * static_cast<int64_t>(words.at(static_cast<size_t>(tail / 4)) & WORD_COUNT_MASK));
    // every type names its block reduction; an unknown one is an internal fault
    CHECK(firstgen::reduce_command("Mean", false) == firstgen::ReduceCommand::Mean);
    // Over zeros and ones the maximum is 1 once any element is 1, and the minimum is 1 only if all
    // are.
    CHECK(firstgen::reduce_command("Any", false) == firstgen::ReduceCommand::Max);
    CHECK(firstgen::reduce_command("All", true) == firstgen::ReduceCommand::Min);
    CHECK_FAILS_WITH(firstgen::reduce_command("Prod", false), ErrorKind::Assertion,
                     "[BUG] Reduce operators do not support the Prod operation!");
}

TEST_CASE("a softmax's row divisions: one command a row, only the first not appended") {
    const NativeWriter& w = writer();
    Image image(w);
    int32_t tail = -1;
    constexpr int64_t F = 4;
    const firstgen::softmax::Rows rows = firstgen::softmax::rows_of({2, 3, 10}, "sm");
    // The stream starts at byte 64 with the tail at -1. The third argument is 1 here and 0 in the
    // Mean chain, yet in both the first command carries no append bit.
    firstgen::CommandCursor cmds(w, 64, 1, &tail);
    // The shape [2, 3, 10] gives 2 * 3 = 6 rows of 10 elements. The result is the size of one
    // row's command, the same for each row, so row i starts at 64 + i * one.
    const int32_t one = firstgen::write_row_commands(cmds, firstgen::softmax::row_divisions(rows, 400, 800, F),
                                                     firstgen::RowOp::DivScalar, CPU_COMMON_ADDR, CPU_OUT_ADDR, 1.0f);
    CHECK(one > 0);
    CHECK(cmds.written() == 6 * one);
    CHECK(tail == 64 + 5 * one);
    // flush counts from the start of the area, including the 64 bytes in front of the first
    // command, while written() counts from the cursor's start.
    CHECK(w.flush() == 64 + 6 * one);
    const std::vector<uint32_t> words = read_words(image.path("cmd"));
    for (int64_t i = 0; i < 6; ++i) {
        CAPTURE(i);
        const int64_t at = 64 + i * one;
        const uint32_t header = words.at(static_cast<size_t>(at / 4));
        CHECK(kind_of(header) == KIND_DIVSCALAR);
        CHECK(((header & APPEND_BIT) != 0) == (i > 0));
        // A row is 10 * 4 = 40 bytes, so the last one reads at 400 + 200 = 600 and writes at 800 +
        // 200 = 1000.
        CHECK(fields_at(words, at) == std::vector<uint32_t>{CPU_COMMON_ADDR, static_cast<uint32_t>(400 + 40 * i), 10,
                                                            bits(1.0f), CPU_OUT_ADDR,
                                                            static_cast<uint32_t>(800 + 40 * i), 10});
    }
}
