// Helpers shared by the core tests.
#pragma once

#include <doctest/doctest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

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

// The 32-bit words of a file the native library wrote, in the host's byte order.
inline std::vector<uint32_t> read_words(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::vector<uint32_t> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), words.size() * 4);
    return words;
}
