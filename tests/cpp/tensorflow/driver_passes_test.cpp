// The drivers' parcel bytes: command words, typed weight blocks back to back, the stamp.
#include "tensorflow/driver_passes/parcel_bytes.hpp"
#include "test_support.hpp"

using namespace npu::driver;

TEST_CASE("command words are unsigned 32-bit little-endian") {
    std::string out;
    append_words(out, {0x70000000, 0x20003}, "op");
    // The length 8 is given because the bytes contain zeros, at which a plain C string would end.
    // 0x20003 becomes 03 00 02 00, lowest byte first.
    CHECK(out == std::string("\x00\x00\x00\x70\x03\x00\x02\x00", 8));
    CHECK_FAILS_WITH(append_words(out, {-1}, "op"), npu::ErrorKind::Overflow, "[BUG] command word -1 of op");
}

TEST_CASE("weight blocks by format, each at the running offset or the next multiple of 4") {
    std::string out;
    // All blocks go into the same `out`, so each address depends on the blocks before it.
    CHECK(append_block(out, {"a", 0, "fp16", {1, 0xFFFF, 3}}, "const"));
    CHECK(out.size() == 6);
    CHECK(append_block(out, {"b", 8, "int8", {-1, 2, -3}}, "const"));  // two zero bytes of rounding
    CHECK(out == std::string("\x01\x00\xff\xff\x03\x00\x00\x00\xff\x02\xfd", 11));
    CHECK(append_block(out, {"c", 11, "int16", {-2}}, "ro"));  // at the running offset
    CHECK(out.size() == 13);
    // Skipped before its address matters: 99 fits no offset here, yet there is no error.
    CHECK_FALSE(append_block(out, {"d", 99, "fp32", {1}}, "const"));  // no element form: skipped
    // The offset is 13 and its rounded form 16, so 12 is refused, and so is 20 below.
    CHECK_FAILS_WITH(append_block(out, {"e", 12, "fp16", {1}}, "const"), npu::ErrorKind::Assertion,
                     "[BUG] e const addr error");
    CHECK_FAILS_WITH(append_block(out, {"f", 20, "fp16", {1}}, "ro"), npu::ErrorKind::Assertion,
                     "[BUG] f ro addr error");
    // Address 16 is accepted, which leaves the value as the fault: 127 is the largest signed byte.
    CHECK_FAILS_WITH(append_block(out, {"g", 16, "int8", {128}}, "const"), npu::ErrorKind::Overflow,
                     "does not fit a signed 8-bit element");
}

TEST_CASE("the packing stamp") {
    // Single digits are padded to two, so the stamp keeps a fixed width.
    CHECK(packing_time(2026, 1, 2, 3, 4, 5) == "(20260102030405)");
}
