// Half-precision conversion of 10 million values: the bulk kernel the compiler uses
// (F16C where present) against its own scalar loop, and against memcpy of the same bytes
// (the memory traffic any conversion needs at least).
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "bench_support.hpp"
#include "common/fp16.hpp"

int main() {
    constexpr size_t N = 10'000'000;
    std::mt19937 rng(0);
    std::normal_distribution<float> dist(0.0f, 100.0f);
    std::vector<uint32_t> in(N);
    for (auto& x : in) x = npu::fp16::float_bits(dist(rng));
    std::vector<uint16_t> halves(N), scalar(N);
    std::vector<uint32_t> back(N), copy(N);

    const double encode = bench::best_seconds(5, [&] { npu::fp16::encode(in.data(), halves.data(), N); });
    const double encode_scalar = bench::best_seconds(5, [&] {
        for (size_t i = 0; i < N; ++i) scalar[i] = npu::fp16::from_float_bits(in[i]);
    });
    const double copy_in = bench::best_seconds(5, [&] { std::memcpy(copy.data(), in.data(), N * 4); });
    const double decode = bench::best_seconds(5, [&] { npu::fp16::decode(halves.data(), back.data(), N); });
    const double decode_scalar = bench::best_seconds(5, [&] {
        for (size_t i = 0; i < N; ++i) back[i] = npu::fp16::to_float_bits(halves[i]);
    });
    if (std::memcmp(halves.data(), scalar.data(), N * 2) != 0) {
        std::printf("bulk and scalar encodings differ\n");
        return 1;
    }
    bench::sink += back[N / 2] + copy[N / 3];

    std::printf("fp16 conversion, %zu values\n", N);
    bench::report("encode (bulk kernel)", encode, "scalar loop", encode_scalar);
    bench::report("encode (bulk kernel)", encode, "memcpy of the input", copy_in);
    bench::report("decode (bulk kernel)", decode, "scalar loop", decode_scalar);
    bench::report("decode (bulk kernel)", decode, "memcpy of the input", copy_in);
    return 0;
}
