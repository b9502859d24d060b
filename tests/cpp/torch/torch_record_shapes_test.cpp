// The shapes recorded without running torch: each plain case gives torch's shape (the
// figures are torch's own for these operands), and every case outside the plain rule
// answers nothing, for torch to answer or refuse.
#include <limits>
#include <optional>
#include <vector>

#include "test_support.hpp"
#include "torch/torch_layers/record_shapes.hpp"

using namespace npu::torch_ops::record_shapes;

namespace {

struct ConvCase {
    Shape data, weight;
    std::optional<Shape> bias;
    Convolution c;
    std::optional<Shape> want;
};

}  // namespace

TEST_CASE("broadcast shapes as torch gives them, and nothing where torch refuses or a dimension is empty") {
    CHECK(broadcast({1, 1, 48}, {1, 1, 48}) == Shape{1, 1, 48});
    CHECK(broadcast({3, 4}, {}) == Shape{3, 4});
    CHECK(broadcast({1, 3, 4}, {3, 1}) == Shape{1, 3, 4});
    CHECK(broadcast({4, 1}, {1, 4, 5}) == Shape{1, 4, 5});
    CHECK(broadcast({2, 1, 5}, {3, 1}) == Shape{2, 3, 5});
    CHECK(!broadcast({3, 4}, {2, 4}));
    CHECK(!broadcast({0, 4}, {1, 4}));
    CHECK(!broadcast({3, 4}, {-1, 4}));
}

TEST_CASE("convolution shapes as torch gives them; nothing outside the plain rule") {
    const int64_t big = std::numeric_limits<int64_t>::max();
    const std::vector<ConvCase> cases = {
        // a decomposed GRU's product: [1, 16, 1, 1] by a [48, 16, 1, 1] kernel
        {{1, 16, 1, 1}, {48, 16, 1, 1}, std::nullopt, {{1, 1}, {0, 0}, {1, 1}, 1}, Shape{1, 48, 1, 1}},
        {{2, 3, 7, 6}, {8, 3, 3, 3}, Shape{8}, {{2, 2}, {1, 1}, {1, 1}, 1}, Shape{2, 8, 4, 3}},
        {{1, 4, 9, 9}, {4, 1, 3, 3}, std::nullopt, {{1, 1}, {2, 2}, {2, 2}, 4}, Shape{1, 4, 9, 9}},  // dilated depthwise
        {{1, 6, 10}, {4, 3, 3}, std::nullopt, {{3}, {0}, {1}, 2}, Shape{1, 4, 3}},                  // conv1d, two groups
        {{1, 3, 2, 2}, {8, 3, 3, 3}, std::nullopt, {{1, 1}, {0, 0}, {1, 1}, 1}, std::nullopt},      // window past the data
        {{1, 4, 5, 5}, {8, 3, 3, 3}, std::nullopt, {{1, 1}, {1, 1}, {1, 1}, 1}, std::nullopt},      // channels differ
        {{1, 4, 5, 5}, {6, 1, 3, 3}, std::nullopt, {{1, 1}, {1, 1}, {1, 1}, 4}, std::nullopt},      // outputs no whole groups
        {{1, 3, 5, 5}, {8, 3, 3, 3}, Shape{4}, {{1, 1}, {1, 1}, {1, 1}, 1}, std::nullopt},          // bias of another count
        {{1, 3, 5, 5}, {8, 3, 3, 3}, std::nullopt, {{1}, {1, 1}, {1, 1}, 1}, std::nullopt},         // a stride for one dimension
        {{1, 3, 5, 5}, {8, 3, 3, 3}, std::nullopt, {{0, 1}, {1, 1}, {1, 1}, 1}, std::nullopt},      // stride 0
        {{1, 3, 5, 5}, {8, 3, 3, 3}, std::nullopt, {{1, 1}, {-1, 1}, {1, 1}, 1}, std::nullopt},     // negative padding
        {{0, 3, 5, 5}, {8, 3, 3, 3}, std::nullopt, {{1, 1}, {1, 1}, {1, 1}, 1}, std::nullopt},      // an empty batch
        {{1, 3, 5, 5}, {8, 3, 3, 3}, std::nullopt, {{1, 1}, {big, 1}, {1, 1}, 1}, std::nullopt},    // padding past 64 bits
        {{1, 3, 5, 5}, {8, 3, 3, 3}, std::nullopt, {{1, 1}, {1, 1}, {big, 1}, 1}, std::nullopt},    // dilation past 64 bits
        {{1, 3, 5, 5}, {8, 3, 3}, std::nullopt, {{1}, {1}, {1}, 1}, std::nullopt},                  // ranks differ
        {{1, 4, 5, 5, 5}, {8, 4, 3, 3, 3}, std::nullopt, {{1, 1, 1}, {0, 0, 0}, {1, 1, 1}, 1}, std::nullopt},  // 3-D
    };
    for (const ConvCase& k : cases) CHECK(convolution(k.data, k.weight, k.bias, k.c) == k.want);
}
