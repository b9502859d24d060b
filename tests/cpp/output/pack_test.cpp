// The "NPUB" image layout and the C-source text pieces.
#include <cstring>
#include <string>
#include <vector>

#include "output/pack/c_source.hpp"
#include "output/pack/image_layout.hpp"
#include "test_support.hpp"

using namespace npu::pack;

namespace {

// Builds the value from byte 3 down to byte 0, so the byte at offset ends in the low bits: 04 03
// 02 01 reads as 0x01020304. The cast to unsigned char matters where char is signed, since 0xFF
// would otherwise spread its sign over the upper bits. There is no bounds check: offset + 3 must
// lie inside bytes.
uint32_t u32_at(const std::string& bytes, size_t offset) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[offset + static_cast<size_t>(i)]);
    return v;
}

}  // namespace

TEST_CASE("sections are padded to 8 bytes") {
    struct Case {
        size_t in, out;
    };
    // Lengths 0 and 8 are already multiples of 8 and must gain nothing; 1 and 9 go up to the next
    // multiple.
    const Case cases[] = {{0, 0}, {1, 8}, {8, 8}, {9, 16}};
    for (const Case& c : cases) {
        const std::string padded = padded_to_8(std::string(c.in, 'x'));
        CHECK(padded.size() == c.out);
        // The first byte that is not 'x' must sit at the old length, so the content stays in front
        // and the padding follows it. With nothing added the search finds no such byte.
        CHECK(padded.find_first_not_of('x') == (c.in == c.out ? std::string::npos : c.in));
    }
}

TEST_CASE("the image: magic, 13 little-endian fields, then the sections in order") {
    RawImage raw;
    // The explicit length keeps the closing NUL as a sixth byte; without it the constructor would
    // stop at five.
    raw.model_info = padded_to_8(std::string("model\0", 6));
    // The unpadded length travels separately, because the section itself now takes 8 bytes.
    raw.model_info_size = 6;
    raw.mcu_content = padded_to_8("MCU");
    raw.cmd_content = padded_to_8("COMMANDS!");
    raw.weight_content = "";
    raw.tmp_size = 3;
    // Four different bytes, so a wrong byte order changes the value read back.
    raw.data_size = 0x01020304;
    raw.input_size = 5;
    raw.output_size = 6;
    raw.states_size = 7;
    const std::string image = image_bytes(raw);
    // The sections take 8, 8 and 16 bytes after padding, 88 in all with the header. REQUIRE ends
    // the test on a mismatch, before the reads below can run past the image.
    REQUIRE(image.size() == static_cast<size_t>(HEADER_BYTES) + 8 + 8 + 16);
    CHECK(image.compare(0, 4, "NPUB") == 0);
    // After the total size and the unpadded model_info size come offset and size pairs: 64 and 8,
    // 72 and 16, 88 and 0. The empty weight section still gets an offset, which is the end of the
    // image.
    const uint32_t expected[13] = {static_cast<uint32_t>(image.size()), 6, 64, 8, 72, 16, 88, 0, 3, 0x01020304, 5, 6, 7};
    for (size_t i = 0; i < 13; ++i) {
        CAPTURE(i);
        CHECK(u32_at(image, 4 + 4 * i) == expected[i]);
    }
    CHECK(image.compare(56, 5, "model") == 0);
    CHECK(image.compare(64, 3, "MCU") == 0);
    CHECK(image.compare(72, 9, "COMMANDS!") == 0);
    CHECK(static_cast<unsigned char>(image[6]) == 0);  // the size is little-endian: low byte first
    CHECK(static_cast<unsigned char>(image[4]) == image.size() % 256);
}

TEST_CASE("a header field outside 32 bits is refused") {
    // The nearest values outside 0 to 4294967295 on either side. The shift is done in int64_t
    // because shifting a 32-bit int by 32 is undefined.
    for (int64_t bad : {int64_t{-1}, int64_t{1} << 32}) {
        RawImage raw;
        raw.data_size = bad;
        CHECK_FAILS_WITH(image_bytes(raw), npu::ErrorKind::Overflow, "data_size");
    }
}

TEST_CASE("C names, prefixes and string literals") {
    // The slash and the two-byte UTF-8 letter after it give one underscore each, so replacement
    // goes by character and not by byte.
    CHECK(identifier_form("a-b/\xC3\xA9z") == "a_b__z");
    CHECK(identifier_form("10_copy") == "_10_copy");
    CHECK(identifier_form("x.1") == "x_1");
    CHECK(identifier_form("") == "_");
    struct Prefix {
        const char* text;
        bool ok;
    };
    const Prefix prefixes[] = {{"", true}, {"model_", true}, {"_x1", true}, {"1x", false}, {"a b", false}, {"a;", false}};
    for (const Prefix& p : prefixes) CHECK(is_identifier_prefix(p.text) == p.ok);
    // names C reserves: two underscores, or an underscore and a capital letter, first
    const Prefix reserved[] = {{"__q", true}, {"_Net", true}, {"__", true}, {"_x1", false}, {"_", false},
                               {"net__", false}, {"N_", false}, {"", false}};
    for (const Prefix& p : reserved) CHECK(is_reserved_prefix(p.text) == p.ok);
    // Octal escapes stop after three digits, so a digit that follows cannot be drawn into them as
    // it could with a hex escape. The question mark is escaped because two in a row can begin a
    // trigraph.
    CHECK(c_string_body(std::string("a\"b\\c\n?\x01\xff", 9)) == "a\\\"b\\\\c\\n\\?\\001\\377");
    CHECK(c_string_body("\t\r") == "\\t\\r");
}

TEST_CASE("C declarations carry the members in their order and types") {
    CHead head;
    head.total_size = 100;
    head.npu_size = 60;
    head.version = "1.0";
    head.pb_md5 = "abc";
    head.npu_unit = "u";
    head.model_info = "say \"hi\"";
    // The flag marks a departure from the side's usual type: a flagged input is float in p_input,
    // while a flagged output is npu_data_t in p_output.
    const std::vector<CMember> inputs{{"in-0", {1, 4}, false}, {"in1", {2}, true}};
    const std::vector<CMember> outputs{{"out", {3}, false}, {"state", {2, 2}, true}};
    const std::string text = c_declarations("p_", head, inputs, outputs);
    CHECK(text.find("const unsigned int p_total_size = 100;\n") != std::string::npos);
    CHECK(text.find("const char *p_model_info = \"say \\\"hi\\\"\";\n") != std::string::npos);
    CHECK(text.find("struct p_input {\n\tnpu_data_t in_0[1][4];\n\t float in1[2];\n}") != std::string::npos);
    // outputs are float32, a state listed in FP16_OUT_OPS 16-bit and absent from in_out
    CHECK(text.find("struct p_output {\n\tfloat out[3];\n\tnpu_data_t state[2][2];\n}") != std::string::npos);
    // Here in1 is npu_data_t although p_input declares it float: the flag does not change an
    // input's type in this structure.
    CHECK(text.find("struct p_in_out {\n\tnpu_data_t in_0[1][4];\n\tnpu_data_t in1[2];\n\tfloat out[3];\n}") !=
          std::string::npos);
    // the element type and the structures under guards: several models stand in one translation unit
    CHECK(text.find("#ifndef NPU_DATA_T_DEFINED\n#define NPU_DATA_T_DEFINED\ntypedef unsigned short npu_data_t;\n#endif\n") !=
          std::string::npos);
    // This guard carries the prefix, so models with different prefixes each get their structures,
    // while the shared element type is defined once.
    CHECK(text.find("#ifndef p_NPU_MODEL_TYPES\n#define p_NPU_MODEL_TYPES\nstruct p_input {") != std::string::npos);
    // The last flag decides const. The size 0 of p_tmp_content must come out as 1, matching the
    // array definitions.
    const std::string header = c_header("p_", inputs, outputs, {{"p_cmd_content", 12, true}, {"p_tmp_content", 0, false}});
    CHECK(header.find("#ifndef p_NPU_MODEL_H\n#define p_NPU_MODEL_H\n") != std::string::npos);
    CHECK(header.find("extern const unsigned int p_total_size;\n") != std::string::npos);
    CHECK(header.find("extern const char *p_model_info;\n") != std::string::npos);
    CHECK(header.find("struct p_output {\n\tfloat out[3];\n\tnpu_data_t state[2][2];\n}") != std::string::npos);
    CHECK(header.find("extern const unsigned char p_cmd_content[12];\nextern unsigned char p_tmp_content[1];\n\n#endif\n") !=
          std::string::npos);
    // One byte is listed for 16 elements; C fills the other fifteen with zeros.
    CHECK(c_byte_array("w-1", 16, "\n  0x00", true) ==
          "const unsigned char w_1[16] __attribute__ ((aligned(8))) = {\n  0x00\n};\n");
    CHECK(c_uninitialised_array("p_", "data_content", 8) == "unsigned char p_data_content[8] __attribute__ ((aligned(8)));\n");
    // ISO C has no array of no element and no empty initialiser: one zero byte stands for an empty section
    CHECK(c_byte_array("ops_content", 0, "", true) ==
          "const unsigned char ops_content[1] __attribute__ ((aligned(8))) = {\n  0x00\n};\n");
    // An empty body with a nonzero size keeps that size and gets one listed zero.
    CHECK(c_byte_array("weight_content", 16, "", true) ==
          "const unsigned char weight_content[16] __attribute__ ((aligned(8))) = {\n  0x00\n};\n");
    CHECK(c_uninitialised_array("", "tmp_content", 0) == "unsigned char tmp_content[1] __attribute__ ((aligned(8)));\n");
}
