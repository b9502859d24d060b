// IEEE 754 binary16 ("fp16") bit patterns: conversion from and to binary32,
// rounding to nearest with ties to even. Bulk conversions use the F16C
// instructions where the processor has them; the scalar path gives the same bits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define NPU_FP16_X86 1
#endif

namespace npu {
namespace fp16 {

inline uint32_t float_bits(float f) {
    uint32_t x;
    std::memcpy(&x, &f, sizeof x);
    return x;
}

inline float bits_float(uint32_t x) {
    float f;
    std::memcpy(&f, &x, sizeof f);
    return f;
}

// binary32 encoding -> binary16 pattern.
inline uint16_t from_float_bits(uint32_t x) {
    const uint32_t sign = (x >> 16) & 0x8000u;
    const uint32_t abs = x & 0x7FFFFFFFu;
    if (abs >= 0x7F800000u) {  // infinity, or NaN kept quiet with its upper payload bits
        return static_cast<uint16_t>(sign | (abs > 0x7F800000u ? 0x7E00u | ((abs >> 13) & 0x3FFu) : 0x7C00u));
    }
    if (abs < 0x38800000u) {  // below the smallest normal half: subnormal or zero
        if (abs < 0x33000000u) return static_cast<uint16_t>(sign);  // at most 2^-25: rounds to zero
        const uint32_t exponent = abs >> 23;
        const uint32_t mantissa = (abs & 0x7FFFFFu) | 0x800000u;
        const uint32_t shift = 126u - exponent;  // 14 .. 24
        uint32_t q = mantissa >> shift;
        const uint32_t rest = mantissa & ((1u << shift) - 1u);
        const uint32_t halfway = 1u << (shift - 1u);
        if (rest > halfway || (rest == halfway && (q & 1u))) ++q;
        return static_cast<uint16_t>(sign | q);
    }
    uint32_t h = (abs - 0x38000000u) >> 13;  // rebias the exponent from 127 to 15
    const uint32_t rest = abs & 0x1FFFu;
    if (rest > 0x1000u || (rest == 0x1000u && (h & 1u))) ++h;
    if (h > 0x7C00u) h = 0x7C00u;  // beyond the largest half: infinity
    return static_cast<uint16_t>(sign | h);
}

inline uint16_t from_float(float f) { return from_float_bits(float_bits(f)); }

// binary16 pattern -> binary32 encoding (exact for every number).
inline uint32_t to_float_bits(uint16_t h) {
    const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
    const uint32_t exponent = (h >> 10) & 0x1Fu;
    const uint32_t mantissa = h & 0x3FFu;
    if (exponent == 0) {
        if (mantissa == 0) return sign;
        // subnormal: mantissa * 2^-24, exact in binary32
        return sign | float_bits(static_cast<float>(mantissa) * 5.9604644775390625e-8f);
    }
    if (exponent == 31) {  // infinity; NaN comes back quiet with its payload, as the F16C instructions give it
        return sign | 0x7F800000u | (mantissa ? 0x400000u | (mantissa << 13) : 0u);
    }
    return sign | ((exponent + 112u) << 23) | (mantissa << 13);
}

inline float to_float(uint16_t h) { return bits_float(to_float_bits(h)); }

#ifdef NPU_FP16_X86
__attribute__((target("avx,f16c"))) inline void encode_f16c(const uint32_t* in, uint16_t* out, size_t n) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        __m256 v = _mm256_loadu_ps(reinterpret_cast<const float*>(in + i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT));
    }
    for (; i < n; ++i) out[i] = from_float_bits(in[i]);
}

__attribute__((target("avx,f16c"))) inline void decode_f16c(const uint16_t* in, uint32_t* out, size_t n) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        _mm256_storeu_ps(reinterpret_cast<float*>(out + i), _mm256_cvtph_ps(v));
    }
    for (; i < n; ++i) out[i] = to_float_bits(in[i]);
}

inline bool has_f16c() {
    static const bool yes = __builtin_cpu_supports("avx") && __builtin_cpu_supports("f16c");
    return yes;
}
#endif

// n binary32 encodings -> n binary16 patterns.
inline void encode(const uint32_t* in, uint16_t* out, size_t n) {
#ifdef NPU_FP16_X86
    if (has_f16c()) return encode_f16c(in, out, n);
#endif
    for (size_t i = 0; i < n; ++i) out[i] = from_float_bits(in[i]);
}

// n binary16 patterns -> n binary32 encodings.
inline void decode(const uint16_t* in, uint32_t* out, size_t n) {
#ifdef NPU_FP16_X86
    if (has_f16c()) return decode_f16c(in, out, n);
#endif
    for (size_t i = 0; i < n; ++i) out[i] = to_float_bits(in[i]);
}

}  // namespace fp16
}  // namespace npu
