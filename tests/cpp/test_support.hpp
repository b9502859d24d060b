// Helpers shared by the core tests.
#pragma once

#include <doctest/doctest.h>

#include <cstdint>
#include <string>

#include "common/errors.hpp"

// Runs `expr` and checks that it fails with an npu::Error of `kind` whose message
// contains `fragment`.
#define CHECK_FAILS_WITH(expr, expected_kind, fragment)                                              \
    do {                                                                                    \
        bool npu_failed_ = false;                                                           \
        try {                                                                               \
            (void)(expr);                                                                   \
        } catch (const ::npu::Error& e) {                                                   \
            npu_failed_ = true;                                                             \
            CHECK(e.kind() == (expected_kind));                                                      \
            CHECK_MESSAGE(std::string(e.what()).find(fragment) != std::string::npos, std::string(e.what())); \
        }                                                                                   \
        CHECK_MESSAGE(npu_failed_, #expr " did not fail");                                  \
    } while (0)

// A small deterministic generator (64-bit LCG, upper bits), so runs repeat exactly.
struct Lcg {
    uint64_t state;
    explicit Lcg(uint64_t seed) : state(seed) {}
    uint32_t next() {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<uint32_t>(state >> 32);
    }
};
