/*
 * Converts a compile-time value's shared buffer into other forms: flat, doubles, one element
 * repeated, binary32 or fp16. The source is never altered. Both float conversions draw their input
 * from in_float_blocks and keep the source's dims.
 */
#include "bulk_value.hpp"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "common/errors.hpp"
#include "common/fp16.hpp"

namespace npu::firstgen {

BulkValue BulkValue::flat() const {
    // Shares the buffer and replaces only the dims, so [2, 3] becomes [6].
    return visit([](const auto& v) { return BulkValue(v, {static_cast<int64_t>(v.size())}); });
}

std::vector<double> BulkValue::doubles() const {
    return visit([](const auto& v) {
        std::vector<double> out;
        out.reserve(v.size());
        for (const auto& x : v) out.push_back(number_of(x));
        return out;
    });
}

BulkValue BulkValue::repeat_first(size_t count) const {
    // Guards the read of v[0] below, so an empty value fails even for a count of 0.
    if (empty()) fail_value("a value without elements has no first element to repeat");
    return visit([count](const auto& v) {
        using T = std::decay_t<decltype(v[0])>;
        return BulkValue(std::vector<T>(count, v[0]));
    });
}

namespace {

// The elements of `value` as binary32 numbers, handed to `take(floats, n)` a block at a
// time, so no whole-size copy is made on the way.
template <class Take>
void in_float_blocks(const BulkValue& value, Take take) {
    constexpr size_t BLOCK = 4096;
    value.visit([&](const auto& v) {
        using T = std::decay_t<decltype(v[0])>;
        if constexpr (std::is_same_v<T, float>) {
            // A float buffer goes out whole in one call, so n can exceed BLOCK.
            if (v.size()) take(v.data(), v.size());
        } else {
            float block[BLOCK];
            // 10000 elements go out as 4096, 4096 and 1808; the block is overwritten each round,
            // so take must use it before returning.
            for (size_t at = 0; at < v.size(); at += BLOCK) {
                const size_t n = std::min(BLOCK, v.size() - at);
                for (size_t i = 0; i < n; ++i) block[i] = static_cast<float>(number_of(v[at + i]));
                take(block, n);
            }
        }
    });
}

}  // namespace

BulkValue fp16_codes(const BulkValue& value) {
    std::vector<uint16_t> codes(value.size());
    size_t at = 0;
    in_float_blocks(value, [&](const float* floats, size_t n) {
        constexpr size_t BLOCK = 4096;
        uint32_t bits[BLOCK];
        // A float source arrives as one run of any length, so it is cut again to fit bits; at
        // counts the elements of earlier calls.
        for (size_t done = 0; done < n; done += BLOCK) {
            const size_t m = std::min(BLOCK, n - done);
            std::memcpy(bits, floats + done, m * sizeof(float));
            fp16::encode(bits, codes.data() + at + done, m);
        }
        at += n;
    });
    return BulkValue(shared_values(std::move(codes)), value.dims());
}

BulkValue float32_form(const BulkValue& value) {
    // Already binary32, so the result shares the buffer.
    if (value.as<float>()) return value;
    std::vector<float> out;
    out.reserve(value.size());
    in_float_blocks(value, [&](const float* floats, size_t n) { out.insert(out.end(), floats, floats + n); });
    return BulkValue(shared_values(std::move(out)), value.dims());
}

}  // namespace npu::firstgen
