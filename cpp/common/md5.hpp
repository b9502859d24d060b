// MD5 (RFC 1321) of a byte stream taken in pieces: the model file's digest that a parcel
// carries. The compile's own, so that no digest pulls in a host library: Python's hashlib
// maps OpenSSL's libcrypto (3.4 MiB resident) for the one digest of a compile.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace npu {

class Md5 {
public:
    // Takes `n` more bytes of the stream.
    void update(const void* data, std::size_t n) {
        const auto* p = static_cast<const unsigned char*>(data);
        std::size_t have = static_cast<std::size_t>(length_ % 64);
        length_ += n;
        if (have) {
            const std::size_t take = n < 64 - have ? n : 64 - have;
            std::memcpy(block_.data() + have, p, take);
            p += take;
            n -= take;
            if (have + take < 64) return;
            compress(block_.data());
        }
        for (; n >= 64; p += 64, n -= 64) compress(p);
        if (n) std::memcpy(block_.data(), p, n);
    }

    // The digest of the bytes taken, as 32 lower-case hex digits; the stream is done with.
    std::string hexdigest() {
        const uint64_t bits = length_ * 8;
        static const unsigned char pad[64] = {0x80};
        const std::size_t have = static_cast<std::size_t>(length_ % 64);
        update(pad, have < 56 ? 56 - have : 120 - have);
        unsigned char tail[8];
        for (int i = 0; i < 8; ++i) tail[i] = static_cast<unsigned char>(bits >> (8 * i));
        update(tail, 8);
        static const char hex[] = "0123456789abcdef";
        std::string out;
        for (uint32_t word : state_)
            for (int i = 0; i < 4; ++i) {
                const unsigned byte = (word >> (8 * i)) & 0xFFu;
                out += hex[byte >> 4];
                out += hex[byte & 0xFu];
            }
        return out;
    }

private:
    __attribute__((always_inline)) static uint32_t rotl(uint32_t x, int s) { return (x << s) | (x >> (32 - s)); }

    void compress(const unsigned char* block) {
        static const uint32_t K[64] = {
            0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
            0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
            0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
            0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
            0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
            0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
            0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
            0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
        static const int S[16] = {7, 12, 17, 22, 5, 9, 14, 20, 4, 11, 16, 23, 6, 10, 15, 21};
        uint32_t m[16];
#pragma GCC unroll 16
        for (int i = 0; i < 16; ++i)
            m[i] = uint32_t(block[4 * i]) | uint32_t(block[4 * i + 1]) << 8 | uint32_t(block[4 * i + 2]) << 16 |
                   uint32_t(block[4 * i + 3]) << 24;
        uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
        // The four rounds of sixteen steps, each a loop of its own so that the step's
        // function and word order are fixed within it, unrolled and inlined: the modules
        // are built for size, and as loops of calls a digest took 3.5x OpenSSL's time.
        auto step = [&](uint32_t f, int i, int g) __attribute__((always_inline)) {
            const uint32_t rotated = rotl(a + f + K[i] + m[g], S[(i / 16) * 4 + i % 4]);
            a = d;
            d = c;
            c = b;
            b += rotated;
        };
#pragma GCC unroll 16
        for (int i = 0; i < 16; ++i) step((b & c) | (~b & d), i, i);
#pragma GCC unroll 16
        for (int i = 16; i < 32; ++i) step((d & b) | (~d & c), i, (5 * i + 1) % 16);
#pragma GCC unroll 16
        for (int i = 32; i < 48; ++i) step(b ^ c ^ d, i, (3 * i + 5) % 16);
#pragma GCC unroll 16
        for (int i = 48; i < 64; ++i) step(c ^ (b | ~d), i, (7 * i) % 16);
        state_[0] += a;
        state_[1] += b;
        state_[2] += c;
        state_[3] += d;
    }

    std::array<uint32_t, 4> state_{0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
    std::array<unsigned char, 64> block_{};
    uint64_t length_ = 0;
};

}  // namespace npu
