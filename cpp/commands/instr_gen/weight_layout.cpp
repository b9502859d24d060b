#include "weight_layout.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/errors.hpp"
#include "common/fp16.hpp"
#include "common/shape_math.hpp"
#include "mac_tiles.hpp"

namespace npu::instr::layout {

namespace {

std::string shape_text(const std::vector<int64_t>& shape) {
    std::string s = "(";
    for (size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
    return s + (shape.size() == 1 ? ",)" : ")");
}

}  // namespace

void check_source_count(int64_t size, const std::vector<int64_t>& shape) {
    int64_t count = 1;
    for (int64_t d : shape) {
        if (d < 0) fail_value("negative dimensions are not allowed in weight_shape " + shape_text(shape));
        count = checked_mul(count, d);
    }
    if (size != count)
        fail_value("cannot reshape array of size " + std::to_string(size) + " into shape " + shape_text(shape));
}


KernelView conv_view(int64_t height, int64_t width, int64_t rows, int64_t cols) {
    KernelView v;
    const int64_t plane = checked_mul(rows, cols);
    for (int64_t i = 0; i < height; ++i)
        for (int64_t j = 0; j < width; ++j) v.position_base.push_back((i * width + j) * plane);
    v.rows = rows;
    v.cols = cols;
    v.row_stride = cols;
    v.col_stride = 1;
    return v;
}

KernelView deconv_view(int64_t height, int64_t width, int64_t co, int64_t ci) {
    // Input channels become the rows and outputs the columns; the kernel turns by 180 degrees.
    KernelView v;
    const int64_t plane = checked_mul(co, ci);
    for (int64_t i = 0; i < height; ++i)
        for (int64_t j = 0; j < width; ++j)
            v.position_base.push_back(((height - 1 - i) * width + (width - 1 - j)) * plane);
    v.rows = ci;
    v.cols = co;
    v.row_stride = 1;
    v.col_stride = ci;
    return v;
}

KernelView matrix_view(int64_t rows, int64_t cols) {
    KernelView v;
    v.position_base.push_back(0);
    v.rows = rows;
    v.cols = cols;
    v.row_stride = cols;
    v.col_stride = 1;
    return v;
}

std::vector<BiasSlot> tile_bias_slots(const KernelView& v, int64_t row_unit, int64_t col_unit, int64_t bias_len) {
    std::vector<BiasSlot> slots;
    if (bias_len <= 0 || v.position_base.empty() || v.rows <= 0 || v.cols <= 0) return slots;
    const mac::TileCount cols = mac::tile_count(v.cols, col_unit);
    const int64_t first_rows = std::min(v.rows, row_unit);  // rows of the first row block
    int64_t after = 0;
    for (int64_t m = 0; m < cols.loop_num; ++m) {
        after += first_rows * (m + 1 < cols.loop_num ? col_unit : cols.last);
        const int64_t begin = m * col_unit;
        const int64_t count = std::max<int64_t>(0, std::min(begin + col_unit, bias_len) - begin);
        slots.push_back({after, begin, count});
    }
    return slots;
}

std::vector<BiasSlot> channel_bias_slots(int64_t channels, int64_t taps, int64_t bias_len) {
    std::vector<BiasSlot> slots;
    if (bias_len <= 0) return slots;
    slots.reserve(static_cast<size_t>(channels));
    for (int64_t r = 0; r < channels; ++r) slots.push_back({(r + 1) * taps, r, 1});
    return slots;
}

int64_t WeightPlan::weight_count() const {
    int64_t n = 1;
    for (int64_t d : shape) n = checked_mul(n, d);
    return n;
}

int64_t WeightPlan::bias_count() const {
    int64_t n = 0;
    for (const BiasSlot& s : slots) n += s.count;
    return n;
}

namespace {

// The fp16 patterns of n values, through their float32 rounding, in bulk.
void encode_run(const float* in, uint16_t* out, size_t n) {
    fp16::encode(reinterpret_cast<const uint32_t*>(in), out, n);
}

void encode_run(const double* in, uint16_t* out, size_t n) {
    constexpr size_t CHUNK = 256;
    float narrow[CHUNK];
    for (size_t i = 0; i < n; i += CHUNK) {
        const size_t k = std::min(CHUNK, n - i);
        for (size_t j = 0; j < k; ++j) narrow[j] = static_cast<float>(in[i + j]);
        encode_run(narrow, out + i, k);
    }
}

#ifdef NPU_FP16_X86
// One pass over a contiguous float32 run: the values copied and their fp16 patterns.
__attribute__((target("avx,f16c"))) void copy_encode_f16c(const float* in, float* out, uint16_t* codes, size_t n) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 x = _mm256_loadu_ps(in + i);
        _mm256_storeu_ps(out + i, x);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(codes + i), _mm256_cvtps_ph(x, _MM_FROUND_TO_NEAREST_INT));
    }
    for (; i < n; ++i) {
        out[i] = in[i];
        codes[i] = fp16::from_float(in[i]);
    }
}
#endif

template <class T>
bool copy_encode(const T*, T*, uint16_t*, size_t) { return false; }

template <>
bool copy_encode<float>(const float* in, float* out, uint16_t* codes, size_t n) {
#ifdef NPU_FP16_X86
    if (fp16::has_f16c()) {
        copy_encode_f16c(in, out, codes, n);
        return true;
    }
#endif
    return false;
}

// One tile row of nc values: copied (strided or not) and, with codes, encoded. Without
// `out` (codes alone), a contiguous row is encoded where it lies and a strided one
// gathered into `row_buffer` (nc values) first: each row is encoded as one run either
// way, so the codes are those of the copied values.
template <class T>
void copy_row(const T* row, int64_t col_stride, int64_t nc, T* out, uint16_t* codes, T* row_buffer) {
    if (!out) {
        if (col_stride != 1) {
            for (int64_t c = 0; c < nc; ++c) row_buffer[c] = row[c * col_stride];
            row = row_buffer;
        }
        encode_run(row, codes, static_cast<size_t>(nc));
        return;
    }
    if (col_stride == 1 && codes && copy_encode(row, out, codes, static_cast<size_t>(nc))) return;
    if (col_stride == 1) {
        std::memcpy(out, row, static_cast<size_t>(nc) * sizeof(T));
    } else {
        for (int64_t c = 0; c < nc; ++c) out[c] = row[c * col_stride];
    }
    if (codes) encode_run(out, codes, static_cast<size_t>(nc));
}


// gather_tiles over a source whose row at an element offset `row_at(offset)` gives (the
// offsets taken in increasing order: see reads_in_order).
template <class T, class RowAt>
void gather_tile_rows(RowAt&& row_at, const KernelView& v, int64_t row_unit, int64_t col_unit, T* out,
                      uint16_t* codes, const std::vector<BiasSlot>* gaps) {
    if (v.rows <= 0 || v.cols <= 0) return;
    const mac::TileCount rows = mac::tile_count(v.rows, row_unit);
    const mac::TileCount cols = mac::tile_count(v.cols, col_unit);
    // Each row block is walked source row by source row, each row handing its column
    // blocks to their tiles: the source is read in order, which is faster than reading
    // it tile by tile, down the rows. The tiles' places come first, in stream order.
    std::vector<int64_t> tile_at(static_cast<size_t>(cols.loop_num));
    std::vector<T> row_buffer(out ? 0 : static_cast<size_t>(std::min(v.cols, col_unit)));
    int64_t at = 0;       // the stream's next place
    int64_t written = 0;  // weights placed so far, to place the gaps
    size_t gap = 0;
    for (int64_t base : v.position_base) {
        for (int64_t k = 0; k < rows.loop_num; ++k) {
            const int64_t r0 = k * row_unit;
            const int64_t nr = k + 1 < rows.loop_num ? row_unit : rows.last;
            for (int64_t m = 0; m < cols.loop_num; ++m) {
                const int64_t nc = m + 1 < cols.loop_num ? col_unit : cols.last;
                tile_at[static_cast<size_t>(m)] = at;
                at += nr * nc;
                written += nr * nc;
                for (; gaps && gap < gaps->size() && (*gaps)[gap].after == written; ++gap) at += (*gaps)[gap].count;
            }
            for (int64_t r = r0; r < r0 + nr; ++r) {
                const T* row = row_at(base + r * v.row_stride);
                for (int64_t m = 0; m < cols.loop_num; ++m) {
                    const int64_t nc = m + 1 < cols.loop_num ? col_unit : cols.last;
                    const int64_t place = tile_at[static_cast<size_t>(m)] + (r - r0) * nc;
                    copy_row(row + m * col_unit * v.col_stride, v.col_stride, nc, out ? out + place : nullptr,
                             codes ? codes + place : nullptr, row_buffer.data());
                }
            }
        }
    }
}

// The bias places of a codes-only stream: each value's fp16 pattern.
template <class T>
void bias_codes(const WeightPlan& plan, const T* bias, uint16_t* codes) {
    int64_t placed = 0;
    for (const BiasSlot& s : plan.slots) {
        for (int64_t i = 0; i < s.count; ++i)
            codes[s.after + placed + i] = fp16::from_float(static_cast<float>(bias[s.begin + i]));
        placed += s.count;
    }
}

}  // namespace

template <class T>
void gather_tiles(const T* src, const KernelView& v, int64_t row_unit, int64_t col_unit, T* out, uint16_t* codes,
                  const std::vector<BiasSlot>* gaps) {
    gather_tile_rows([src](int64_t offset) { return src + offset; }, v, row_unit, col_unit, out, codes, gaps);
}

bool reads_in_order(const WeightPlan& plan) {
    const KernelView& v = plan.view;
    if (plan.order != WeightPlan::Order::Tiles || v.col_stride != 1 || v.row_stride != v.cols) return false;
    const int64_t plane = checked_mul(v.rows, v.cols);
    for (size_t i = 0; i < v.position_base.size(); ++i)
        if (v.position_base[i] != static_cast<int64_t>(i) * plane) return false;
    return true;
}

void lay_out_codes_in_order(const std::function<const float*(int64_t)>& next_row, const WeightPlan& plan,
                            const float* bias, uint16_t* codes) {
    if (!reads_in_order(plan)) fail("[BUG] a layout from rows read in order needs a plan that reads them so");
    const int64_t cols = plan.view.cols;
    int64_t expected = 0;
    auto row_at = [&](int64_t offset) {
        if (offset != expected) fail("[BUG] a layout read its source rows out of order");
        expected += cols;
        return next_row(cols);
    };
    gather_tile_rows<float>(row_at, plan.view, plan.row_unit, plan.col_unit, static_cast<float*>(nullptr), codes,
                            &plan.slots);
    bias_codes(plan, bias, codes);
}

namespace {

// The depthwise transpose is done in blocks of channels, so that reads and writes both
// stay near each other.
constexpr int64_t CHANNEL_BLOCK = 64;

// Channels [r0, r1) of the [taps][channels] source, each channel's taps `row` apart in `out`.
template <class T>
void gather_channel_block(const T* src, int64_t taps, int64_t channels, int64_t r0, int64_t r1, T* out, int64_t row) {
    for (int64_t t = 0; t < taps; ++t)
        for (int64_t r = r0; r < r1; ++r) out[(r - r0) * row + t] = src[t * channels + r];
}

// The fp16 codes of gather_channels' weights (the gaps left alone): each block of
// channels gathered into a small buffer and each channel's taps encoded as one run, as
// they are from the gathered values.
template <class T>
void channel_codes(const T* src, int64_t taps, int64_t channels, uint16_t* codes, int64_t gap) {
    std::vector<T> block(static_cast<size_t>(CHANNEL_BLOCK * taps));
    for (int64_t r0 = 0; r0 < channels; r0 += CHANNEL_BLOCK) {
        const int64_t r1 = std::min(channels, r0 + CHANNEL_BLOCK);
        gather_channel_block(src, taps, channels, r0, r1, block.data(), taps);
        for (int64_t r = r0; r < r1; ++r)
            encode_run(block.data() + (r - r0) * taps, codes + r * (taps + gap), static_cast<size_t>(taps));
    }
}

}  // namespace

template <class T>
void gather_channels(const T* src, int64_t taps, int64_t channels, T* out, int64_t gap) {
    const int64_t row = taps + gap;
    for (int64_t r0 = 0; r0 < channels; r0 += CHANNEL_BLOCK)
        gather_channel_block(src, taps, channels, r0, std::min(channels, r0 + CHANNEL_BLOCK), out + r0 * row, row);
}

template <class T>
void lay_out(const T* src, const WeightPlan& plan, const T* bias, T* out, uint16_t* half_codes) {
    if (plan.order == WeightPlan::Order::Tiles) {
        gather_tiles(src, plan.view, plan.row_unit, plan.col_unit, out, half_codes, &plan.slots);
    } else {
        const int64_t gap = plan.slots.empty() ? 0 : 1;
        gather_channels(src, plan.taps, plan.channels, out, gap);
        if (half_codes) {
            // Weights only: the codes of the bias places are the caller's.
            const int64_t row = plan.taps + gap;
            for (int64_t r = 0; r < plan.channels; ++r) encode_run(out + r * row, half_codes + r * row, static_cast<size_t>(plan.taps));
        }
    }
    // The bias values at their places.
    int64_t placed = 0;
    for (const BiasSlot& s : plan.slots) {
        std::copy(bias + s.begin, bias + s.begin + s.count, out + s.after + placed);
        placed += s.count;
    }
}

template <class T>
void lay_out_codes(const T* src, const WeightPlan& plan, const T* bias, uint16_t* codes) {
    if (plan.order == WeightPlan::Order::Tiles)
        gather_tiles(src, plan.view, plan.row_unit, plan.col_unit, static_cast<T*>(nullptr), codes, &plan.slots);
    else
        channel_codes(src, plan.taps, plan.channels, codes, plan.slots.empty() ? 0 : 1);
    bias_codes(plan, bias, codes);
}

CodeRule code_rule(bool has_scale, double scale, const std::string& format) {
    if (!has_scale) return {CodeRule::Kind::Half, 0.0, 16};
    if (scale == 0.0) return {CodeRule::Kind::Truncate, 0.0, 64};
    if (format == "fp16") return {CodeRule::Kind::Half, scale, 16};
    if (format == "int8") return {CodeRule::Kind::Quantise, scale, 8};
    if (format == "int16") return {CodeRule::Kind::Quantise, scale, 16};
    fail("[BUG] convert_from_float32 data_format " + format + " not supported");
}

template <class T, class Code>
void encode_codes(const T* values, size_t n, const CodeRule& rule, Code* out) {
    switch (rule.kind) {
        case CodeRule::Kind::Half:
            for (size_t i = 0; i < n; ++i) out[i] = static_cast<Code>(fp16::from_float(static_cast<float>(values[i])));
            return;
        case CodeRule::Kind::Truncate:
            for (size_t i = 0; i < n; ++i) {
                const double v = static_cast<double>(values[i]);
                if (!(std::fabs(v) < 9.2233720368547758e18))
                    fail_overflow("cannot convert the weight value " + std::to_string(v) + " to an integer code");
                out[i] = static_cast<Code>(static_cast<int64_t>(v));
            }
            return;
        case CodeRule::Kind::Quantise: {
            const double upper = std::ldexp(1.0, rule.bits - 1) - 1.0;
            const double lower = -std::ldexp(1.0, rule.bits - 1);
            // Adding and taking away 1.5 x 2^52 rounds a double of magnitude below 2^51 to
            // an integer, ties to even, in the default rounding mode; the clamped quotient
            // is far below that. Written so, the loop has no call and vectorises.
            constexpr double ROUND = 6755399441055744.0;
            const double scale = rule.scale;
            for (size_t i = 0; i < n; ++i) {
                double q = static_cast<double>(values[i]) / scale;
                q = q < upper ? q : upper;  // also NaN
                q = q > lower ? q : lower;
                out[i] = static_cast<Code>(static_cast<int32_t>((q + ROUND) - ROUND));  // |q| <= 2^15
            }
            return;
        }
    }
}

template void gather_tiles<double>(const double*, const KernelView&, int64_t, int64_t, double*, uint16_t*,
                                   const std::vector<BiasSlot>*);
template void gather_tiles<float>(const float*, const KernelView&, int64_t, int64_t, float*, uint16_t*,
                                  const std::vector<BiasSlot>*);
template void gather_channels<double>(const double*, int64_t, int64_t, double*, int64_t);
template void gather_channels<float>(const float*, int64_t, int64_t, float*, int64_t);
template void lay_out<double>(const double*, const WeightPlan&, const double*, double*, uint16_t*);
template void lay_out<float>(const float*, const WeightPlan&, const float*, float*, uint16_t*);
template void lay_out_codes<double>(const double*, const WeightPlan&, const double*, uint16_t*);
template void lay_out_codes<float>(const float*, const WeightPlan&, const float*, uint16_t*);
template void encode_codes<double, uint16_t>(const double*, size_t, const CodeRule&, uint16_t*);
template void encode_codes<double, int16_t>(const double*, size_t, const CodeRule&, int16_t*);
template void encode_codes<double, int64_t>(const double*, size_t, const CodeRule&, int64_t*);
template void encode_codes<float, uint16_t>(const float*, size_t, const CodeRule&, uint16_t*);
template void encode_codes<float, int16_t>(const float*, size_t, const CodeRule&, int16_t*);
template void encode_codes<float, int64_t>(const float*, size_t, const CodeRule&, int64_t*);

}  // namespace npu::instr::layout
