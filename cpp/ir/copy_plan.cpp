#include "copy_plan.hpp"

#include <algorithm>
#include <numeric>

#include "common/errors.hpp"
#include "common/shape_math.hpp"

namespace npu::ir::copy_plan {
namespace {

// The copy command folds contiguous pixels into height x width itself.
bool folds(int64_t pixels, int64_t* width) {
    if (pixels < MAX_PLANE) {
        *width = pixels;
        return true;
    }
    for (int64_t w = MAX_PLANE; w >= 2; --w)
        if (pixels % w == 0 && pixels / w < MAX_PLANE) {
            *width = w;
            return true;
        }
    return false;
}

int64_t commands_of(int64_t channel) { return (channel + UNIT_CHANNEL - 1) / UNIT_CHANNEL; }

// The pixel size (channels) of a row cut: divides the row and, with several rows, both
// pitches; fits the channel stride; leaves at most 4095 pixels per row. Fewest commands
// first (a command covers 64 channels of every pixel), then the widest pixels.
int64_t pixel_size(const Rows& r) {
    const int64_t g = r.rows > 1 ? std::gcd(r.length, std::gcd(r.src_pitch, r.dst_pitch)) : r.length;
    int64_t best = 0;
    for (int64_t b = 1; b * b <= g; ++b) {
        if (g % b != 0) continue;
        for (int64_t c : {b, g / b}) {
            if (c > MAX_C_STRIDE || r.length / c > MAX_PLANE) continue;
            if (best == 0 || commands_of(c) < commands_of(best) ||
                (commands_of(c) == commands_of(best) && c > best))
                best = c;
        }
    }
    return best;
}

// Blocks copying one row of `length` elements: pixels of a size that divides the row
// where one exists, else a run of 64-channel-aligned pixels and the rest as one pixel;
// rows beyond one command's row stride go in segments.
void cut_row(std::vector<Block>& out, int64_t length, int64_t src, int64_t dst) {
    constexpr int64_t MAX_SEGMENT = MAX_PLANE * 64 * 64;  // 4095 pixels of 4096 channels
    auto add = [&](int64_t pixels, int64_t channels, int64_t at) {
        Block b;
        b.shape = {1, pixels, channels};
        b.data_channel = b.out_channel = channels;
        b.data_width = b.out_width = pixels;
        b.src_offset = checked_add(src, at);
        b.dst_offset = checked_add(dst, at);
        if (!fits(b)) fail("[BUG] a copy block of " + std::to_string(pixels) + " x " + std::to_string(channels) +
                           " elements does not fit the copy command");
        out.push_back(std::move(b));
    };
    for (int64_t at = 0; at < length;) {
        const int64_t segment = std::min(length - at, MAX_SEGMENT);
        const int64_t c = pixel_size(Rows{1, segment, segment, segment});
        if (c != 0) {
            add(segment / c, c, at);
        } else {
            const int64_t least = (segment + MAX_PLANE - 1) / MAX_PLANE;
            const int64_t channels = (least + UNIT_CHANNEL - 1) / UNIT_CHANNEL * UNIT_CHANNEL;
            const int64_t main = segment - segment % channels;
            add(main / channels, channels, at);
            if (segment > main) add(1, segment - main, at + main);
        }
        at += segment;
    }
}

}  // namespace

bool fits(const Block& b) {
    if (b.shape.empty() || b.data_channel > MAX_C_STRIDE || b.out_channel > MAX_C_STRIDE) return false;
    if (b.data_channel < 0 || b.out_channel < 0) return false;
    int64_t width = 0, data_wc = 0, out_wc = 0;
    if (b.data_width == 1 && b.out_width == 1) {
        const std::vector<int64_t> pixels(b.shape.begin(), b.shape.end() - 1);
        if (!folds(count_at_least_one(pixels), &width)) return false;
        data_wc = width * b.data_channel;
        out_wc = width * b.out_channel;
    } else {
        if (b.shape.size() < 2) return false;
        width = b.shape[b.shape.size() - 2];
        const int64_t height = count_at_least_one(std::vector<int64_t>(b.shape.begin(), b.shape.end() - 2));
        if (width > MAX_PLANE || height > MAX_PLANE) return false;
        data_wc = b.data_width * b.data_channel;
        out_wc = b.out_width * b.out_channel;
    }
    return data_wc <= MAX_WC_STRIDE && out_wc <= MAX_WC_STRIDE;
}

Block row_block(const Rows& r) {
    Block b;
    b.shape = {1, r.rows, r.length};
    b.data_channel = r.src_pitch;
    b.out_channel = r.dst_pitch;
    return b;
}

std::vector<Block> plan(const Rows& given, const Block& preferred) {
    if (given.rows <= 0 || given.length <= 0) return {};
    if (fits(preferred)) return {preferred};
    Rows r = given;
    // Rows that follow each other without a gap on both sides are one long row.
    if (r.rows > 1 && r.src_pitch == r.length && r.dst_pitch == r.length) {
        r.length = checked_mul(r.length, r.rows);
        r.rows = 1;
    }
    // One cut for all rows: pixels that divide the row and both pitches.
    const int64_t c = r.src_pitch <= MAX_WC_STRIDE && r.dst_pitch <= MAX_WC_STRIDE ? pixel_size(r) : 0;
    std::vector<Block> out;
    if (c != 0 && (r.rows > 1 || r.length <= MAX_WC_STRIDE)) {
        const int64_t pixels = r.length / c;
        for (int64_t first = 0; first < r.rows; first += MAX_PLANE) {
            const int64_t count = std::min(MAX_PLANE, r.rows - first);
            Block b;
            b.shape = {count, pixels, c};
            b.data_channel = b.out_channel = c;
            // Within one row the pixels follow each other; a single row needs no row pitch.
            b.data_width = count > 1 ? r.src_pitch / c : pixels;
            b.out_width = count > 1 ? r.dst_pitch / c : pixels;
            b.src_offset = checked_mul(first, r.src_pitch);
            b.dst_offset = checked_mul(first, r.dst_pitch);
            if (fits(b)) {
                out.push_back(std::move(b));
                continue;
            }
            out.clear();
            break;
        }
        if (!out.empty()) return out;
    }
    // Otherwise row by row.
    for (int64_t row = 0; row < r.rows; ++row)
        cut_row(out, r.length, checked_mul(row, r.src_pitch), checked_mul(row, r.dst_pitch));
    return out;
}

}  // namespace npu::ir::copy_plan
