// The native writer's entries of the softmax chains and the reductions, against the native
// library stand-in: each command lands at its cursor as the kind it names, the sizes chain,
// and operands the command cannot compute are refused under the binding's name.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "firstgen/native_cmdlib/native_writer.hpp"
#include "platform/native_cmdlib/image_format.hpp"
#include "test_support.hpp"

using namespace npu;
using namespace npu::native;
using namespace npu::native_image;

namespace {

const NativeWriter& writer() {
    static const Library* library = new Library(NPU_NATIVE_STANDIN);
    static const NativeWriter* w = new NativeWriter(*library);
    return *w;
}

struct Image {
    std::string dir;
    const NativeWriter& w;
    explicit Image(const NativeWriter& writer) : w(writer) {
        char pattern[] = "/tmp/npu_reduce_XXXXXX";
        dir = mkdtemp(pattern);
        w.init(path("cmd"), path("ops"), path("data"), CmdConfig{});
    }
    ~Image() {
        w.exit();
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

TEST_CASE("sums, divisions, shifts, maxima and block reductions chain at their cursors") {
    const NativeWriter& w = writer();
    Image image(w);
    int32_t tail = -1;
    int32_t at = 0;
    std::vector<std::pair<int32_t, Kind>> written;
    // Each command at the cursor, the next one behind it, every one but the first appended.
    auto next = [&](int32_t size, Kind kind) {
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
    c = next(w.sum(mat(CPU_IN_ADDR, 0, 192, 3), mat(CPU_COMMON_ADDR, 0, 24, 3), c), KIND_SUM);
    c = next(w.mean(mat(CPU_IN_ADDR, 0, 60, 1), mat(CPU_COMMON_ADDR, 0, 6, 1), c), KIND_MEAN);
    c = next(w.max(mat(CPU_IN_ADDR, 0, 8, 124), mat(CPU_COMMON_ADDR, 0, 8, 1), c), KIND_MAX);
    c = next(w.min(mat(CPU_IN_ADDR, 0, 4, 18), mat(CPU_COMMON_ADDR, 0, 1, 18), c), KIND_MIN);
    CHECK(w.flush() == at);
    std::vector<uint32_t> words = read_words(image.path("cmd"));
    for (size_t i = 0; i < written.size(); ++i) {
        CAPTURE(i);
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
    CHECK_FAILS_WITH(w.sum(mat(CPU_IN_ADDR, 0, 8, 125), mat(CPU_COMMON_ADDR, 0, 8, 1), c), ErrorKind::Assertion,
                     "[BUG] tessel_sum failed with status -7");
    CHECK_FAILS_WITH(w.mean(mat(CPU_IN_ADDR, 0, 7, 4), mat(CPU_COMMON_ADDR, 0, 2, 4), c), ErrorKind::Assertion,
                     "[BUG] tessel_mean failed with status -7");
    CHECK_FAILS_WITH(w.divscalar(vec(CPU_IN_ADDR, 0, 10), 1.0f, vec(CPU_COMMON_ADDR, 0, 9), c), ErrorKind::Assertion,
                     "[BUG] tessel_divscalar failed with status -7");
    CHECK_FAILS_WITH(w.down_sample_cmd_num(0), ErrorKind::Assertion,
                     "[BUG] tessel_get_down_sample_cmd_num failed with status -1");
    CHECK(tail == -1);
    CHECK(w.flush() == 0);
}
