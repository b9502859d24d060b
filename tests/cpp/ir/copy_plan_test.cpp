// Copy plans: whatever the rows, every request fits the copy command and together they
// copy each element of each row exactly once, from its place to its place.
#include <cstdint>
#include <map>
#include <vector>

#include "common/shape_math.hpp"
#include "ir/copy_plan.hpp"
#include "test_support.hpp"

using namespace npu::ir::copy_plan;

namespace {

// dst element -> src element, for every element the blocks copy; `twice` counts the
// destination elements copied more than once.
std::map<int64_t, int64_t> replay(const std::vector<Block>& blocks, int64_t& twice) {
    std::map<int64_t, int64_t> copied;
    twice = 0;
    auto put = [&](int64_t dst, int64_t src) {
        if (!copied.emplace(dst, src).second) ++twice;
    };
    for (const Block& b : blocks) {
        const int64_t channels = b.shape.back();
        if (b.data_width == 1 && b.out_width == 1) {  // pixels one after another, strides per pixel
            const int64_t pixels = npu::count_at_least_one(std::vector<int64_t>(b.shape.begin(), b.shape.end() - 1));
            for (int64_t p = 0; p < pixels; ++p)
                for (int64_t c = 0; c < channels; ++c)
                    put(b.dst_offset + p * b.out_channel + c, b.src_offset + p * b.data_channel + c);
        } else {  // [.., h, w, c] with a row stride of width x channel stride
            const int64_t width = b.shape[b.shape.size() - 2];
            const int64_t height = npu::count_at_least_one(std::vector<int64_t>(b.shape.begin(), b.shape.end() - 2));
            for (int64_t h = 0; h < height; ++h)
                for (int64_t w = 0; w < width; ++w)
                    for (int64_t c = 0; c < channels; ++c)
                        put(b.dst_offset + (h * b.out_width + w) * b.out_channel + c,
                            b.src_offset + (h * b.data_width + w) * b.data_channel + c);
        }
    }
    return copied;
}

}  // namespace

TEST_CASE("copy plans fit the command and copy every element once") {
    const Rows cases[] = {
        {1, 100, 100, 100},                     // fits as it stands
        {3, 70000, 70000, 70000},               // gapless rows: one long row beyond the channel stride
        {2, 70000, 140000, 70000},              // a gap in the source
        {5000, 8, 16, 8},                       // more rows than one command takes
        {1, 65537, 65537, 65537},               // a prime length: pixels and a last pixel of the rest
        {2, 4099 * 17, 4099 * 17 + 3, 4099 * 17},  // pitches that share no cut with the row: row by row
        {4097, 3, 70001, 5},                    // row pitch beyond the channel stride, many rows
    };
    for (const Rows& r : cases) {
        CAPTURE(r.rows);
        CAPTURE(r.length);
        CAPTURE(r.src_pitch);
        CAPTURE(r.dst_pitch);
        const std::vector<Block> blocks = plan(r, row_block(r));
        REQUIRE(!blocks.empty());
        for (const Block& b : blocks) CHECK(fits(b));
        int64_t twice = 0;
        const std::map<int64_t, int64_t> copied = replay(blocks, twice);
        CHECK(twice == 0);
        CHECK(copied.size() == static_cast<size_t>(r.rows * r.length));
        bool every_element_from_its_place = true;
        for (int64_t i = 0; i < r.rows && every_element_from_its_place; ++i)
            for (int64_t k = 0; k < r.length; ++k) {
                auto it = copied.find(i * r.dst_pitch + k);
                if (it == copied.end() || it->second != i * r.src_pitch + k) {
                    every_element_from_its_place = false;
                    break;
                }
            }
        CHECK(every_element_from_its_place);
    }
}

TEST_CASE("nothing to copy plans nothing") {
    CHECK(plan(Rows{0, 5, 5, 5}, Block{}).empty());
    CHECK(plan(Rows{3, 0, 5, 5}, Block{}).empty());
}
