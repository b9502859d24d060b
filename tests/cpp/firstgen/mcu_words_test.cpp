// The two-input MCU operators' broadcast words and scratch stretch.
#include <vector>

#include "firstgen/ops/mcu_words.hpp"
#include "test_support.hpp"

using namespace npu::firstgen;

TEST_CASE("MCU broadcast words") {
    const int64_t f = 2, a0 = 100, a1 = 200, c = 1000;
    struct Case {
        Dims in0, in1, out;
        std::array<int64_t, 3> words;
        int64_t scratch;
    };
    const std::vector<Case> cases = {
        {{2, 3}, {2, 3}, {2, 3}, {0, a0, a1}, 0},
        {{2, 3}, {3}, {2, 3}, {1, a0, c}, 6 * f},
        {{3}, {2, 3}, {2, 3}, {65536, c, a1}, 6 * f},
        {{1, 3}, {2, 1}, {2, 3}, {65537, c, c + 6 * f}, 12 * f},
        // a scalar is broadcast; a 0 dimension broadcasts like 1
        {{}, {4}, {4}, {65536, c, a1}, 4 * f},
        {{2, 0}, {2, 5}, {2, 5}, {65536, c, a1}, 10 * f},
        // an empty output counts one element
        {{0, 3}, {3}, {0, 3}, {1, a0, c}, f},
    };
    for (const Case& k : cases) {
        CAPTURE(dims_text(k.in0) + " " + dims_text(k.in1));
        const McuBroadcast b = mcu_broadcast(k.in0, k.in1, k.out, f);
        CHECK(b.scratch_bytes == k.scratch);
        CHECK(mcu_words(b, a0, a1, c) == k.words);
    }
}
