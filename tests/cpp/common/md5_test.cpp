// The model file's digest: RFC 1321's test suite, and a stream taken in pieces of every
// size across block boundaries against the same bytes taken whole.
#include <algorithm>
#include <string>

#include "common/md5.hpp"
#include "test_support.hpp"

namespace {

// Digests a string in a single update, which serves both cases below: the first compares it with
// published digests, and the second then uses it as the reference for streams fed in pieces. An
// Md5 object is made afresh for each digest.
std::string md5_of(const std::string& s) {
    npu::Md5 md5;
    md5.update(s.data(), s.size());
    return md5.hexdigest();
}

}  // namespace

TEST_CASE("MD5 of RFC 1321's test suite") {
    const std::pair<const char*, const char*> cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"}};
    for (const auto& [text, digest] : cases) CHECK_MESSAGE(md5_of(text) == digest, text);
}

TEST_CASE("MD5 of a stream in pieces is that of its bytes whole") {
    std::string bytes;
    // 131 is odd, so the values repeat only after 256 bytes and neighbouring 64-byte blocks
    // differ.
    for (int i = 0; i < 1000; ++i) bytes += static_cast<char>((i * 131 + 7) & 0xFF);
    // Padding adds at least 9 bytes, so 55 just fills one 64-byte block (55 + 9 = 64) while 56
    // spills into a second; 119 and 120 do the same one block later.
    for (std::size_t length : {55u, 56u, 63u, 64u, 65u, 119u, 120u, 128u, 1000u}) {
        const std::string whole = md5_of(bytes.substr(0, length));
        for (std::size_t piece : {1u, 3u, 63u, 64u, 65u, 200u}) {
            npu::Md5 md5;
            for (std::size_t at = 0; at < length; at += piece)
                md5.update(bytes.data() + at, std::min(piece, length - at));
            CHECK_MESSAGE(md5.hexdigest() == whole, length << " bytes in pieces of " << piece);
        }
    }
}
