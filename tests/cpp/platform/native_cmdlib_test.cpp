// The stand-in native command library: its half-precision converters, the image it
// writes (commands, operator records, initial data) and the status of every refusal.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/fp16.hpp"
#include "firstgen/native_cmdlib/native_api.hpp"
#include "platform/native_cmdlib/image.hpp"
#include "platform/native_cmdlib/image_format.hpp"
#include "test_support.hpp"

using namespace npu::native;
using namespace npu::native_image;

// Index matching matters because the inputs hit different rounding cases. 65520 lies halfway
// between 65504, the largest finite half, and 65536, so it becomes infinity (0x7C00). 1e-8 is
// under half the smallest subnormal and becomes 0, while -0.0 keeps its sign bit as 0x8000.
TEST_CASE("the converters write n elements, matched by index, and nothing past them") {
    const std::vector<float> values{1.0f, 7.0f, -2.5f, 65520.0f, 0.0f, 1e-8f, -0.0f, 3.0f, 0.5f, 1024.0f};
    std::vector<uint32_t> src;
    for (float v : values) src.push_back(npu::fp16::float_bits(v));
    // One element more than is converted, preset to 0xABCD. The expected list ends in the same
    // value, so a write past n fails the comparison.
    std::vector<uint16_t> dst(values.size() + 1, 0xABCD);
    const int32_t n = static_cast<int32_t>(values.size());
    REQUIRE(TESSEL_PARA_32_TO_16(src.data(), dst.data(), n, 5) == 0);
    const std::vector<uint16_t> want{0x3C00, 0x4700, 0xC100, 0x7C00, 0x0000, 0x0000, 0x8000, 0x4200, 0x3800, 0x6400, 0xABCD};
    CHECK(dst == want);

    std::vector<uint32_t> back(values.size() + 1, 0xDEADBEEF);
    REQUIRE(TESSEL_PARA_16_TO_32(dst.data(), back.data(), n, 5) == 0);
    CHECK(npu::fp16::bits_float(back[2]) == -2.5f);
    // The overflow is not undone on the way back: 65520 went to half infinity and returns as float
    // infinity, not as 65520.
    CHECK(back[3] == 0x7F800000u);
    CHECK(back[n] == 0xDEADBEEFu);
}

TEST_CASE("conversion refusals write nothing and answer their status") {
    uint32_t src[2] = {0x3F800000u, 0x40000000u};
    uint16_t dst[2] = {7, 7};
    // One call and the status it must answer: -1 for a negative count or a null pointer, -2 for 8
    // exponent bits. The last row is no refusal: with n = 0 null pointers are accepted and the
    // answer is 0.
    struct Case {
        const uint32_t* src;
        uint16_t* dst;
        int32_t n, exp_bits, status;
    };
    const Case cases[] = {
        {src, dst, -1, 5, -1}, {nullptr, dst, 2, 5, -1}, {src, nullptr, 2, 5, -1},
        {src, dst, 2, 8, -2},  {nullptr, nullptr, 0, 5, 0},
    };
    for (const Case& c : cases) {
        CAPTURE(c.n);
        CAPTURE(c.exp_bits);
        CHECK(TESSEL_PARA_32_TO_16(c.src, c.dst, c.n, c.exp_bits) == c.status);
        // The rows share dst, so a write to its first element by an earlier row would show here
        // too.
        CHECK(dst[0] == 7);
    }
    CHECK(TESSEL_PARA_16_TO_32(dst, nullptr, 1, 5) == -1);
}

namespace {

// One image in a directory of its own; flushed and ended by `finish`.
struct ImageFixture {
    // Holds the files cmd, ops and data, which path() names; the destructor deletes them by the
    // same three names.
    std::string dir;
    CmdConfig config{};
    // Offset of the command written last, or -1 while there is none. The library writes it through
    // the pointer that at() puts into each CmdContent.
    int32_t tail = -1;

    ImageFixture() {
        char pattern[] = "/tmp/npu_native_XXXXXX";
        // mkdtemp replaces the six X in place, so the pattern has to be a writable array and not a
        // string literal. The unique directory keeps the images of different tests apart.
        dir = mkdtemp(pattern);
        REQUIRE(TESSEL_CMD_Init(path("cmd").c_str(), path("ops").c_str(), path("data").c_str(), &config) == 0);
    }
    ~ImageFixture() {
        // The image is ended before its files are deleted, and the files go before the directory,
        // because std::remove takes a directory only when it is empty. Ending it here also lets
        // the next fixture, or a test that wants no image at all, start from a closed library.
        TESSEL_CMD_Exit();
        for (const char* name : {"cmd", "ops", "data"}) std::remove(path(name).c_str());
        std::remove(dir.c_str());
    }
    std::string path(const char* name) const { return dir + "/" + name; }
    // The content points at this fixture's own tail, so it must not be used after the fixture is
    // gone. Contents made by the same fixture share that tail, which is how one command's offset
    // becomes visible to the next check.
    CmdContent at(int32_t offset, int32_t append = 0) { return CmdContent{offset, append, &tail}; }
    // Writes the image out and returns the size in bytes of its command area, counted from offset
    // 0, so a gap before the first command is included. The preset -1 would show if the library
    // left the field alone.
    int32_t flush() {
        CmdFlushInfo info{-1};
        REQUIRE(TESSEL_CMD_Flush(&info) == 0);
        return info.tmp_content_size;
    }
};

// An operand that is only an address: without data, Const refuses such a vector.
CmdVector vec(uint32_t type, int32_t offset, uint32_t length) { return CmdVector{type, offset, length, nullptr}; }
CmdMatrix mat(uint32_t type, int32_t offset, int32_t row, int32_t col, const Element* data = nullptr) {
    return CmdMatrix{type, offset, row, col, data};
}

}  // namespace

TEST_CASE("a command lands at its offset: header, next word, fields in call order; the tail names it") {
    ImageFixture image;
    CmdContent first = image.at(64, 1);
    const CmdVector src = vec(CPU_IN_ADDR, 8, 5), dst = vec(CPU_COMMON_ADDR, 32, 5);
    const int32_t size = TESSEL_CMD_VectorCopy(&src, &dst, &first);
    // Eight words: the header, the next word, then type, offset and length for each of the two
    // vectors. That makes 32 bytes, so the second command starts at 96.
    CHECK(size == 4 * (2 + 6));
    CHECK(image.tail == 64);
    CmdContent second = image.at(64 + size);
    CHECK(TESSEL_CMD_MulScalar(&dst, 0.5f, &src, &second) == 4 * (2 + 7));
    CHECK(image.tail == 64 + size);
    const int32_t next = 64;
    // Writes 64 into the next word of the command that the tail names, here the second one at 96.
    // The first command keeps NO_NEXT_COMMAND.
    CHECK(TESSEL_CMD_UpdateNextCmdOffset(&image.tail, &next) == 0);

    // 64 bytes of gap, 32 for the copy and 36 for the scalar product give 132 bytes, or 33 words.
    CHECK(image.flush() == 64 + size + 36);
    const std::vector<uint32_t> w = read_words(image.path("cmd"));
    REQUIRE(w.size() == static_cast<size_t>((64 + size + 36) / 4));
    // Byte offset 64 is word 16. The header carries the command's length in words, 2 + 6 = 8, and
    // whether it was placed with append 1.
    CHECK(w[16] == header_word(KIND_VECTOR_COPY, 8, true));
    CHECK(static_cast<int32_t>(w[17]) == NO_NEXT_COMMAND);
    CHECK(std::vector<uint32_t>(w.begin() + 18, w.begin() + 24) == std::vector<uint32_t>{3, 8, 5, 1, 32, 5});
    CHECK(w[24] == header_word(KIND_MULSCALAR, 9, false));
    CHECK(w[25] == 64u);  // chained back to the first command
    // The second command begins at word 24 and its fields at 26. The destination takes words 26 to
    // 28, so the scalar, second in the call, is word 29.
    CHECK(w[29] == npu::fp16::float_bits(0.5f));
}

TEST_CASE("refused calls answer their status and write nothing") {
    ImageFixture image;
    CmdContent content = image.at(0);
    const CmdVector a = vec(CPU_IN_ADDR, 0, 4), b = vec(CPU_IN_ADDR, 8, 4), three = vec(CPU_COMMON_ADDR, 0, 3);
    // The one accepted command, eleven words at bytes 0 to 43. The overlap case needs it, and the
    // final flush must find nothing beyond it.
    REQUIRE(TESSEL_CMD_Add(&a, &b, &a, &content) == 4 * 11);
    // Reset after the accepted Add, so that a refused call that still moved the tail would be
    // caught at the end.
    image.tail = -1;

    const Element weights[6] = {1, 2, 3, 4, 5, 6};
    // MatMul wants the weight's row count to equal the input's column count; here it is 3 against
    // 2.
    const CmdMatrix in = mat(CPU_IN_ADDR, 0, 4, 2), w = mat(NPU_ADDR, -1, 3, 2, weights), out = mat(CPU_OUT_ADDR, 0, 4, 2);
    const CmdMatrix negative = mat(CPU_IN_ADDR, 0, -1, 2);
    // 250 columns down to 2 is a factor of 125, one more than a single down-sampling step may
    // take.
    const CmdMatrix wide_in = mat(CPU_IN_ADDR, 0, 2, 250), narrow_out = mat(CPU_OUT_ADDR, 0, 2, 2);
    const int32_t strides[4] = {1, 1, 1, 1};
    const Element filter[9] = {};
    // A 3 x 3 kernel over 4 x 4 at stride 1 gives 2 x 2 without padding and 4 x 4 with full
    // padding, so the 3 x 3 output below fits neither.
    const CmdArray4D image_in{CPU_IN_ADDR, 0, {1, 1, 4, 4}, nullptr}, kernel{NPU_ADDR, -1, {1, 1, 3, 3}, filter};
    const CmdArray4D wrong_out{CPU_OUT_ADDR, 0, {1, 1, 3, 3}, nullptr};
    MaclaurinPara empty_fit{};
    const CmdArray4D pooled{CPU_OUT_ADDR, 0, {1, 1, 2, 2}, nullptr};
    const CmdBiasInfo small_plane{2, 2, 1, 0};
    const int32_t shape_23[2] = {2, 3}, shape_43[2] = {4, 3}, shape_33[2] = {3, 3}, zero2[2] = {0, 0},
                  step0[2] = {1, 0};
    // The tensors begin, end and no_step carry their numbers in the shape field. The slice output
    // case passes end as the steps too: steps of 2 and 3 over 2 x 3 leave 1 x 1, not the 3 x 3
    // offered.
    const CmdTensor t23{CPU_IN_ADDR, 0, shape_23, 2, nullptr}, t43{CPU_OUT_ADDR, 0, shape_43, 2, nullptr},
        t33{CPU_OUT_ADDR, 0, shape_33, 2, nullptr}, begin{0, 0, zero2, 2, nullptr}, end{0, 0, shape_23, 2, nullptr},
        no_step{0, 0, step0, 2, nullptr};
    // Three rows or columns placed from index 2 would reach index 4, outside a plane of 4.
    const CmdMatrix block = mat(CPU_IN_ADDR, 0, 3, 3), plane = mat(CPU_OUT_ADDR, 0, 4, 4);
    // Offset 2 is no multiple of 4, the cap minus 8 leaves too little room for 44 bytes, and 40
    // falls inside the command already written. Offset 200 is free, so those two cases can fail
    // only for their append value or their missing tail.
    CmdContent misaligned = image.at(2), beyond = image.at(static_cast<int32_t>(NPU_AREA_CAP) - 8),
               overlapping = image.at(40), appended_twice = image.at(200, 2), no_tail{200, 0, nullptr};

    struct Case {
        const char* what;
        int32_t status;
    };
    // The calls run here, in order, while the array is built. Cases that use content aim at offset
    // 0, which is already taken, yet must answer for their operands: arguments are checked before
    // the place is.
    const Case cases[] = {
        {"overlap", TESSEL_CMD_Add(&a, &b, &a, &overlapping)},
        {"misaligned", TESSEL_CMD_Add(&a, &b, &a, &misaligned)},
        {"beyond the cap", TESSEL_CMD_Add(&a, &b, &a, &beyond)},
        {"null content", TESSEL_CMD_Add(&a, &b, &a, nullptr)},
        {"null tail", TESSEL_CMD_Add(&a, &b, &a, &no_tail)},
        {"append 2", TESSEL_CMD_Add(&a, &b, &a, &appended_twice)},
        {"null operand", TESSEL_CMD_Add(&a, nullptr, &a, &content)},
        {"unequal lengths", TESSEL_CMD_Sub(&a, &three, &a, &content)},
        {"weight row is not the input col", TESSEL_CMD_MatMul(&in, &w, &out, &content, nullptr, 1)},
        {"negative extent", TESSEL_CMD_Transpose(&negative, &out, &content)},
        {"column factor 125", TESSEL_CMD_Max(&wide_in, &narrow_out, &content)},
        {"convolution output", TESSEL_CMD_Conv2D(&image_in, &kernel, strides, &wrong_out, &content)},
        {"fit not held", TESSEL_CMD_Maclaurin(&a, &empty_fit, &b, 0, &content)},
        {"firmware directory", TESSEL_CMD_Firmware("/opt/fw/", &content, 0)},
        {"patch", TESSEL_CMD_Patch(nullptr, 0)},
        {"zero row length", TESSEL_CMD_GetDownSampleCmdNum(0)},
        {"pooling placement outside its plane", TESSEL_CMD_Pool(&image_in, strides, strides, &image_in, POOL_MAX,
                                                                &small_plane, &content)},
        {"pooling output", TESSEL_CMD_Pool(&image_in, strides, strides, &pooled, POOL_MAX, &small_plane, &content)},
        {"broadcast of 2 x 3 to 4 x 3", TESSEL_CMD_Broadcast(&t23, &t43, &content)},
        {"slice output", TESSEL_CMD_Slice(&t23, &t33, &begin, &end, &end, &content)},
        {"slice step 0", TESSEL_CMD_Slice(&t23, &t23, &begin, &end, &no_step, &content)},
        {"copy block outside", TESSEL_CMD_MatrixCopy(&block, &plane, 2, 0, &content)},
    };
    // Matched to the cases by position. The static_assert below catches a missing entry but not
    // two swapped ones, so a new case needs its status at the same index.
    const int32_t want[] = {STATUS_OVERLAP, STATUS_OUT_OF_AREA, STATUS_OUT_OF_AREA, STATUS_BAD_ARGUMENT,
                            STATUS_BAD_ARGUMENT, STATUS_BAD_ARGUMENT, STATUS_BAD_ARGUMENT, STATUS_EXTENTS,
                            STATUS_EXTENTS, STATUS_BAD_ARGUMENT, STATUS_EXTENTS, STATUS_EXTENTS,
                            STATUS_FIT_NOT_HELD, STATUS_FIRMWARE_DIR, STATUS_NOT_AVAILABLE, STATUS_BAD_ARGUMENT,
                            STATUS_EXTENTS, STATUS_EXTENTS, STATUS_EXTENTS, STATUS_EXTENTS,
                            STATUS_BAD_ARGUMENT, STATUS_EXTENTS};
    static_assert(std::size(want) == std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        CAPTURE(cases[i].what);
        CHECK(cases[i].status == want[i]);
    }
    CHECK(image.tail == -1);
    // Still the 44 bytes of the first Add.
    CHECK(image.flush() == 44);
}

TEST_CASE("without an image every entry refuses; Init forgets what the last image held") {
    int32_t tail = -1;
    CmdContent content{0, 0, &tail};
    const CmdVector v = vec(CPU_IN_ADDR, 0, 1);
    const MaclaurinParaHead head{7, 1.0f};
    CmdFlushInfo info{};
    // Depends on no image being open here, which holds because each fixture ends its own image.
    CHECK(TESSEL_CMD_VectorCopy(&v, &v, &content) == STATUS_NO_IMAGE);
    CHECK(TESSEL_CMD_HasMaclaurinPara(&head) == STATUS_NO_IMAGE);
    CHECK(TESSEL_CMD_Flush(&info) == STATUS_NO_IMAGE);
    CHECK(TESSEL_CMD_Exit() == STATUS_NO_IMAGE);
    CHECK(TESSEL_CMD_Init(nullptr, "b", "c", nullptr) == STATUS_BAD_ARGUMENT);
    CHECK(tail == -1);

    // Both rounds store the same fit. The second must again start with the answer 0, which it gets
    // only if the fit went away with the first image.
    for (int round = 0; round < 2; ++round) {
        ImageFixture image;
        CHECK(TESSEL_CMD_HasMaclaurinPara(&head) == 0);
        MaclaurinPara fit{};
        // The type id and the index are what the head asks by; the values set below are the fit
        // itself.
        fit.type_id = 7;
        fit.index = 1.0f;
        fit.span[3] = 0x3C00;
        fit.p_value[1] = 1.0f;
        fit.rank = 2;
        CmdContent at = image.at(0);
        CHECK(TESSEL_CMD_Maclaurin(&v, &fit, &v, 0, &at) > 0);
        CHECK(TESSEL_CMD_HasMaclaurinPara(&head) == 1);
        // Names the fit by type id and index alone, with no values. It is accepted because the
        // call before stored the full fit; the same kind of empty fit is refused when nothing is
        // held.
        MaclaurinPara held{};
        held.type_id = 7;
        held.index = 1.0f;
        CmdContent next = image.at(512);
        CHECK(TESSEL_CMD_Maclaurin(&v, &held, &v, 0, &next) > 0);
    }
}

TEST_CASE("operator records: vacancies reported, filled only inside written records") {
    ImageFixture image;
    const int32_t shape[2] = {2, 3};
    // A record without inputs or attributes but with two dimensions. It fills eleven words, the
    // dimensions being the last two, so the second record starts at byte 44.
    const CmdCommonOp first{0, 11, 0, nullptr, 0, 2, shape, 0, nullptr, 0, CPU_IN_ADDR};
    VacancyInfo first_info{};
    CHECK(TESSEL_CMD_GetVacancyInfo(&first_info) == STATUS_BAD_ARGUMENT);  // no record yet
    REQUIRE(TESSEL_CMD_WriteOP(&first) == 0);
    REQUIRE(TESSEL_CMD_GetVacancyInfo(&first_info) == 0);
    CHECK(first_info.op_offset == 0);
    CHECK(first_info.op_input_ops_index[0] == 0);

    const int32_t inputs[2] = {0, 0};
    const uint32_t attr[2] = {5, 6};
    // Two inputs and 8 bytes of attributes. Its input slots start at byte 88 and its attributes at
    // 96, and it ends at 104: eleven words, two slots and two attribute words.
    const CmdCommonOp second{1, 12, 2, inputs, 64, 0, nullptr, 8, attr, 128, CPU_OUT_ADDR};
    VacancyInfo info{};
    REQUIRE(TESSEL_CMD_WriteOP(&second) == 0);
    REQUIRE(TESSEL_CMD_GetVacancyInfo(&info) == 0);
    CHECK(info.op_offset == 4 * 11);
    CHECK(info.op_input_ops_base_offset == info.op_offset + 4 * 11);
    CHECK(info.op_attr_offset == info.op_input_ops_base_offset + 4 * 2);
    // One mark for each input slot that waits for a record's offset, and 0 after the last input.
    CHECK((info.op_input_ops_index[0] == 1 && info.op_input_ops_index[1] == 1 && info.op_input_ops_index[2] == 0));

    // Entry 0 keeps address 0 and is passed over, so slot 0 stays vacant although two inputs are
    // announced. Entry 1 puts the first record's offset into the slot at byte 92, and the 99
    // replaces the second attribute word, which was 6.
    VacancyData fill{};
    fill.op_input_ops_num = 2;
    fill.op_offset_addr[1] = info.op_input_ops_base_offset + 4;
    fill.op_input_ops_offset[1] = first_info.op_offset;
    fill.op_attr_offset = info.op_attr_offset + 4;
    fill.op_attr[0] = 99;
    fill.op_attr_size = 4;
    REQUIRE(TESSEL_CMD_FillVacancyData(&fill) == 0);

    // The slot entry is valid and only the attribute address is wrong. Had the refused call
    // written its slot first, 1234 would stand in slot 1 where 0 is checked below, so a fill must
    // be checked whole before it is written.
    VacancyData outside = fill;
    outside.op_attr_offset = info.op_attr_offset + 8;  // past the record's words
    outside.op_input_ops_offset[1] = 1234;
    CHECK(TESSEL_CMD_FillVacancyData(&outside) == STATUS_BAD_ARGUMENT);
    outside = fill;
    outside.op_offset_addr[0] = first_info.op_offset + 4;  // a header word, not a slot
    CHECK(TESSEL_CMD_FillVacancyData(&outside) == STATUS_BAD_ARGUMENT);

    image.flush();
    const std::vector<uint32_t> ops = read_words(image.path("ops"));
    REQUIRE(ops.size() == 11 + 15);
    CHECK(ops[0] == 11u);
    CHECK(std::vector<uint32_t>(ops.begin() + 9, ops.begin() + 11) == std::vector<uint32_t>{2, 3});
    const size_t s = info.op_input_ops_base_offset / 4;
    CHECK(ops[s] == 0xFFFFFFFFu);           // slot 0 stays vacant
    CHECK(ops[s + 1] == 0u);                // slot 1 names the first record
    CHECK(ops[s + 2] == 5u);
    CHECK(ops[s + 3] == 99u);
}

TEST_CASE("initial data is recorded per address type; a second write over it is refused") {
    ImageFixture image;
    const Element values[3] = {0x3C00, 0x4000, 0x4200};
    // The first constant covers bytes 16 to 21, so one at 20 collides with its third value. The
    // same offset under another address type is a different area and is accepted.
    const CmdVector constant{CPU_COMMON_ADDR, 16, 3, values}, again{CPU_COMMON_ADDR, 20, 1, values},
        other_area{CPU_OUT_ADDR, 16, 3, values}, no_data{CPU_COMMON_ADDR, 64, 1, nullptr};
    CHECK(TESSEL_CMD_Const(&constant) == 0);
    CHECK(TESSEL_CMD_Const(&again) == STATUS_OVERLAP);
    CHECK(TESSEL_CMD_Const(&other_area) == 0);
    CHECK(TESSEL_CMD_Const(&no_data) == STATUS_BAD_ARGUMENT);
    image.flush();
    const std::vector<uint32_t> data = read_words(image.path("data"));
    // Each entry is type, byte offset, element count, then the halves two to a word with the
    // earlier one in the low bits: 0x3C00 and 0x4000 give 0x40003C00. An odd last element has
    // zeros above it.
    CHECK(data == std::vector<uint32_t>{1, 16, 3, 0x40003C00u, 0x4200, 4, 16, 3, 0x40003C00u, 0x4200});
}

TEST_CASE("initial data larger than the image's storage chunks is written whole and in call order") {
    // Element counts about the chunk boundaries: odd and even, one entry spanning several chunks.
    const int64_t chunk = static_cast<int64_t>(WordChunks::CHUNK_WORDS);
    // With three leading words each, the entries take chunk + 1, 4, 2 * chunk + 5, 4 and exactly
    // chunk words.
    const int64_t lengths[] = {2 * chunk - 5, 1, 4 * chunk + 3, 2, 2 * chunk - 6};
    ImageFixture image;
    std::vector<uint32_t> expected;
    int32_t offset = 0;
    uint16_t next = 1;
    for (const int64_t length : lengths) {
        // These values are gone at the end of each round, before the flush, so Const has to have
        // taken a copy.
        std::vector<Element> values(static_cast<size_t>(length));
        for (Element& v : values) v = next++;
        const CmdVector constant{CPU_COMMON_ADDR, offset, static_cast<uint32_t>(length), values.data()};
        REQUIRE(TESSEL_CMD_Const(&constant) == 0);
        expected.insert(expected.end(), {CPU_COMMON_ADDR, static_cast<uint32_t>(offset), static_cast<uint32_t>(length)});
        for (int64_t i = 0; i < length; i += 2)
            expected.push_back(values[i] | (i + 1 < length ? uint32_t{values[i + 1]} << 16 : 0u));
        // Offsets count bytes, two to an element. After an odd length the next constant starts at
        // an offset that is no multiple of 4, which is accepted here, unlike for commands.
        offset += static_cast<int32_t>(2 * length);
    }
    image.flush();
    const std::vector<uint32_t> data = read_words(image.path("data"));
    REQUIRE(data.size() == expected.size());
    CHECK(data == expected);
}

TEST_CASE("down-sampling steps of factor at most 124 that take a row to one element") {
    // The steps multiply: 125 is one too many for a single step, 124 * 124 = 15376 still fits two,
    // and 15377 needs a third. A row of one element needs none, and a negative length is refused.
    const int32_t cases[][2] = {{1, 0}, {2, 1}, {124, 1}, {125, 2}, {124 * 124, 2}, {124 * 124 + 1, 3}, {-5, -1}};
    for (const auto& c : cases) {
        CAPTURE(c[0]);
        CHECK(TESSEL_CMD_GetDownSampleCmdNum(c[0]) == c[1]);
    }
}

TEST_CASE("firmware blocks: public 256 bytes, private 128, naming their id") {
    ImageFixture image;
    // The private block starts where the public one ends, so the image is 256 + 128 = 384 bytes.
    CmdContent pub = image.at(0), priv = image.at(256, 1);
    CHECK(TESSEL_CMD_Firmware("/pkg/d100/gen_cmd/fw/", &pub, 0) == PUBLIC_FIRMWARE_BYTES);
    CHECK(TESSEL_CMD_Firmware("/pkg/d100/gen_cmd/fw/", &priv, 15016) == PRIVATE_FIRMWARE_BYTES);
    CHECK(image.tail == 256);
    CHECK(image.flush() == 384);
    const std::vector<uint32_t> w = read_words(image.path("cmd"));
    CHECK(w[0] == header_word(KIND_FIRMWARE, 64, false));
    CHECK(w[2] == 0u);
    // Byte 256 is word 64. The third word of a block, here word 66, is its id.
    CHECK(w[64] == header_word(KIND_FIRMWARE, 32, true));
    CHECK(w[66] == 15016u);
}
