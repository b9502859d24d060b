// The command generator's core: the field packer, the op tilers, the weight layouts and
// their codes, the rescale factors, pruning, compression and the word building of the
// kinds whose builders are plain C++ (element-wise, squared difference, copy, MCU, TIME),
// and the reads each command's words make, decoded back from the words the builders wrote.
//
// Expected words are written out by hand from the layouts' bit ranges; the weight layouts
// are checked against a direct index computation of the tile order.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "common/fp16.hpp"
#include "commands/instr_gen/command_chain.hpp"
#include "commands/instr_gen/command_reads.hpp"
#include "commands/instr_gen/command_stream.hpp"
#include "commands/instr_gen/conv_cmd.hpp"
#include "commands/instr_gen/copy_cmd.hpp"
#include "commands/instr_gen/depthwise_cmd.hpp"
#include "commands/instr_gen/element_wise_cmd.hpp"
#include "commands/instr_gen/field_table.hpp"
#include "commands/instr_gen/mac_params.hpp"
#include "commands/instr_gen/matmul_cmd.hpp"
#include "commands/instr_gen/mcu_time_cmd.hpp"
#include "commands/instr_gen/op_kinds.hpp"
#include "commands/instr_gen/op_tiler.hpp"
#include "commands/instr_gen/op_words.hpp"
#include "commands/instr_gen/prune.hpp"
#include "commands/instr_gen/reduce_cmd.hpp"
#include "commands/instr_gen/rescale.hpp"
#include "commands/instr_gen/tables_data_move.hpp"
#include "commands/instr_gen/tables_mac.hpp"
#include "commands/instr_gen/tables_op.hpp"
#include "commands/instr_gen/traffic.hpp"
#include "commands/instr_gen/transpose_cmd.hpp"
#include "commands/instr_gen/weight_compression.hpp"
#include "commands/instr_gen/weight_layout.hpp"
#include "commands/instr_gen/weight_order.hpp"
#include "test_support.hpp"

using namespace npu;
using namespace npu::instr;

namespace {

// Copies the bits instead of converting the value, so 1.0f becomes 0x3F800000. memcpy is used
// because reading a float through a uint32_t pointer breaks the aliasing rules.
uint32_t f32(float x) {
    uint32_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    return bits;
}

// Fields resolved when compiling: a name missing from the table would not compile.
constexpr const Field& CONV_K = field_of(tables::CONV2D, "k");
constexpr const Field& DS_PADDING_TOP = field_of(tables::DS_CONV2D, "padding_top");
// The positions are checked while compiling, so moving a field in the table stops the build. The
// deconv words further down show this one in use: word 9 is 0x21421234, and bits 23:20 hold k = 4.
static_assert(CONV_K.word == 9 && CONV_K.end == 23 && CONV_K.begin == 20);
static_assert(DS_PADDING_TOP.word == 12 && DS_PADDING_TOP.end == 3 && DS_PADDING_TOP.begin == 0);

}  // namespace

TEST_CASE("the packer writes a field's bits only and refuses what does not fit") {
    const Field& mode = field_of(tables::ELEMENT_WISE, "tensor_tensor_proc_mode");  // word 6, 14:13
    uint32_t words[17] = {};
    // Starting from all ones outside the field makes a stray write visible. Writing 3 must give
    // all ones, and writing 1 afterwards must clear bit 14, so the packer has to erase the old
    // bits before it sets the new.
    words[6] = 0xFFFF9FFFu;  // every bit set but the field's
    pack(words, mode, 3);
    CHECK(words[6] == 0xFFFFFFFFu);
    pack(words, mode, 1);
    CHECK(words[6] == 0xFFFFBFFFu);

    struct Case {
        int64_t value;
        const char* message;
    };
    // The message prints the bit range with its end excluded, so (15, 13) means bits 14:13, which
    // hold 0 to 3. A negative value is printed as its sign and magnitude; the smallest int64_t is
    // listed because its magnitude does not fit an int64_t.
    const Case refused[] = {
        {4, "[BUG] tensor_tensor_proc_mode cmd set overflow! value 0x4, bit (15, 13)"},
        {-1, "[BUG] tensor_tensor_proc_mode cmd set overflow! value 0x-1, bit (15, 13)"},
        {int64_t{1} << 40, "value 0x10000000000"},
        {std::numeric_limits<int64_t>::min(), "value 0x-8000000000000000"},
    };
    for (const Case& c : refused) {
        const uint32_t before = words[6];
        CHECK_FAILS_WITH(pack(words, mode, c.value), ErrorKind::Assertion, c.message);
        CHECK(words[6] == before);  // unchanged after a refusal
    }
    // A 32-bit field takes every 32-bit value and nothing beyond.
    const Field& next = field_of(tables::ELEMENT_WISE, "next_cmd_addr");
    pack(words, next, 0xFFFFFFFFll);
    CHECK(words[1] == 0xFFFFFFFFu);
    // One past the largest 32-bit value must be refused and not cut to 0. A full-width field is
    // the edge case for the mask, since shifting a 32-bit number by 32 is undefined in C++.
    CHECK_FAILS_WITH(pack(words, next, int64_t{1} << 32), ErrorKind::Assertion, "bit (32, 0)");
    // The run-time lookup answers null for a name the table lacks, so its result has to be tested
    // before use.
    CHECK(find_field(tables::ELEMENT_WISE, "para") == nullptr);
}

TEST_CASE("every field of every table lies inside its word and overlaps no other") {
    const FieldTable* tables_[] = {&tables::MATMUL, &tables::CONV2D,       &tables::DS_CONV2D, &tables::TRANSPOSE,
                                   &tables::ELEMENT_WISE, &tables::ACTIVE, &tables::COPY,      &tables::POOL,
                                   &tables::REDUCE,       &tables::FILL,   &tables::BN};
    for (const FieldTable* t : tables_) {
        // One mask per word, started afresh for each table because every command kind has its own
        // layout. Seventeen is the word count of the op commands, the longest built in these
        // tests.
        uint32_t used[17] = {};
        for (const Field& f : *t) {
            INFO(std::string(t->attr) << "." << std::string(f.name));
            CHECK(f.begin >= 0);
            CHECK(f.end <= 31);
            CHECK(f.end >= f.begin);
            // A bit already claimed by an earlier field of the table fails here. Without this,
            // packing one field would silently overwrite another.
            CHECK((used[f.word] & f.mask()) == 0u);
            used[f.word] |= f.mask();
        }
    }
}

TEST_CASE("flat tiling: full rows, one partial row, the rest; bounded") {
    struct Case {
        int64_t length;
        std::vector<tiling::Block> blocks;
    };
    // A pixel is 64 elements and a row at most 4095 pixels. For 262180 elements the first block
    // takes 4095 x 64 = 262080; of the remaining 100, one whole pixel takes 64 and the last block
    // 36. An empty tensor gives no block at all.
    const Case cases[] = {
        {1000, {{0, 0, 1, 15, 64, 64}, {1, 960, 1, 1, 40, 40}}},
        {262180, {{0, 0, 1, 4095, 64, 64}, {1, 262080, 1, 1, 64, 64}, {2, 262144, 1, 1, 36, 36}}},
        {0, {}},
        {64, {{0, 0, 1, 1, 64, 64}}},
    };
    for (const Case& c : cases) {
        INFO("length " << c.length);
        const auto got = tiling::flat_blocks(c.length, 64, tiling::UNIT_WIDTH, tiling::UNIT_HEIGHT);
        REQUIRE(got.size() == c.blocks.size());
        // The sizes are added up beside the block-by-block comparison, so a table row that itself
        // left elements out would fail as well.
        int64_t covered = 0;
        for (size_t i = 0; i < got.size(); ++i) {
            CHECK(got[i].index == c.blocks[i].index);
            CHECK(got[i].offset == c.blocks[i].offset);
            CHECK(got[i].height == c.blocks[i].height);
            CHECK(got[i].width == c.blocks[i].width);
            CHECK(got[i].channel == c.blocks[i].channel);
            covered += got[i].height * got[i].width * got[i].channel;
        }
        CHECK(covered == c.length);
    }
    // The limit is 4095 x 4095 x 64 = 1073217600 elements, and this length is one more.
    CHECK_FAILS_WITH(tiling::flat_blocks(1073217601, 64, 4095, 4095), ErrorKind::Assertion, "");
    CHECK_FAILS_WITH(tiling::flat_blocks(-1, 64, 4095, 4095), ErrorKind::Assertion, "is negative");
    CHECK_FAILS_WITH(tiling::flat_blocks(10, 0, 4095, 4095), ErrorKind::Assertion, "is not positive");
}

TEST_CASE("channel tiling: groups, the last group, and runs too long to chain") {
    // 130 channels in groups of 64 make groups at 0, 64 and 128, the last with 2 channels. The
    // offset counts channels, since the pixels keep all their channels side by side.
    const auto blocks = tiling::channel_blocks(3, 5, 130, 64, 4095, 4095);
    REQUIRE(blocks.size() == 3);
    CHECK(blocks[2].offset == 128);
    CHECK(blocks[2].cur_channel == 2);
    // The last group can be had without building the list, and it has to agree with the list's
    // final entry.
    const tiling::Block last = tiling::last_channel_block(3, 5, 130, 64);
    CHECK(last.index == 2);
    CHECK(last.offset == 128);
    CHECK(last.cur_channel == 2);
    CHECK(tiling::channel_group_count(128, 64) == 2);
    CHECK(tiling::channel_group_count(0, 64) == 0);
    CHECK_FAILS_WITH(tiling::channel_blocks(4096, 1, 8, 64, 4095, 4095), ErrorKind::Assertion, "");
    // 2^40 channels in groups of one would ask for 2^40 commands, so the count is refused instead
    // of turned into blocks.
    CHECK_FAILS_WITH(tiling::channel_blocks(1, 1, int64_t{1} << 40, 1, 4095, 4095), ErrorKind::Assertion,
                     "more than one run chains");
    // A group size of zero is reported here as a division by zero, while flat_blocks reports its
    // zero unit as a failed assertion. Callers that sort errors by kind see the two differently.
    CHECK_FAILS_WITH(tiling::channel_group_count(10, 0), ErrorKind::ZeroDivision, "division by zero");
}

TEST_CASE("height x width split of a pixel count") {
    struct Case {
        int64_t num, height, width;
    };
    // The split must be exact, with both sides at most 4095, and it takes the smallest height that
    // works. For 1000000 the height must be at least 245; 245 to 249 do not divide it, so 250 x
    // 4000 is the answer. 4099 is prime and wider than a row, so it has none.
    const Case cases[] = {{4096, 2, 2048}, {8190, 2, 4095}, {1000000, 250, 4000}, {4094, 1, 4094}, {4095, 1, 4095}};
    for (const Case& c : cases) {
        const auto hw = tiling::require_height_width(c.num, 4095, 4095);
        CHECK(hw.first == c.height);
        CHECK(hw.second == c.width);
    }
    CHECK_FAILS_WITH(tiling::require_height_width(4099, 4095, 4095), ErrorKind::Assertion,
                     "[ERROR] op tensor of 4099 pixels can't be split");
}

TEST_CASE("element-wise words, written out by hand") {
    // Sub of int8 (code 1) and int16 (code 2) into fp16 (code 0), 40 elements: one command.
    ElementWiseRequest r{0x100, 0x10000000, 0x10000400, 0x40000000, 40, tensor_tensor_mode("Sub"),
                         "int8", "int16", "fp16", 0.5, 0.25, 2.0};
    CommandStream out;
    build_element_wise(out, r);
    // Word 0 is type 1 with both cache-clear bits, 0x300. Word 1 is the next command's address,
    // 0x100 + 17 x 4 = 0x144, filled in even for the last command. Word 7 packs height 1 at bit
    // 20, width 1 at bit 8 and 40 channels. Words 13 to 15 are the scales 2.0, 0.5 and 0.25 as
    // float32 bits.
    const std::vector<uint32_t> want = {0x00000301, 0x00000144, 0x10000000, 0x10000400, 0x00000000, 0x40000000,
                                        0x0C002005, 0x00100128, 0x00280028, 0x00000028, 0x00000028, 0x00000000,
                                        0x00000000, 0x40000000, 0x3F000000, 0x3E800000, 0x00000000};
    CHECK(out.words() == want);
    REQUIRE(out.size() == 1);
    CHECK(out.kinds()[0]->name == "op");

    // 100 elements: a tile of 64 and one of 36; the second clears no cache and moves on by 64 elements.
    r.length = 100;
    CommandStream two;
    build_element_wise(two, r);
    REQUIRE(two.size() == 2);
    // Each op command is 17 words, so the second begins at word 17. Its addresses move by 64
    // elements times the element size of each format, which differs between the three tensors.
    const uint32_t* second = two.words().data() + 17;
    CHECK(second[0] == 0x00000001u);
    CHECK(second[1] == 0x100u + 2 * 68);
    CHECK(second[2] == 0x10000000u + 64 * 1);  // int8: 1 byte per element
    CHECK(second[3] == 0x10000400u + 64 * 2);  // int16
    CHECK(second[5] == 0x40000000u + 64 * 2);  // fp16
    CHECK(second[7] == ((1u << 20) | (1u << 8) | 36u));

    CHECK_FAILS_WITH(tensor_tensor_mode("Pow"), ErrorKind::Assertion, "[BUG] calc_type Pow not supported");
    r.data0_format = "int4";
    CommandStream refused;
    CHECK_FAILS_WITH(build_element_wise(refused, r), ErrorKind::Assertion, "[BUG] in0_format int4 not supported");
    // A refused format leaves the stream as it was, so a caller that catches the error has no
    // half-built command in it.
    CHECK(refused.size() == 0);
}

TEST_CASE("squared difference: a subtraction into scratch, then its square") {
    SquaredDifferenceRequest q{0x100, 0x10000000, 0x10000400, 0x10008000, 0x40000000, 40,
                               "fp16", "fp16", "fp16", 0.5, 0.25, 4.0};
    CommandStream out;
    build_squared_difference(out, q);
    REQUIRE(out.size() == 2);
    // The first command writes the difference to the scratch at 0x10008000; the second reads that
    // address as both of its inputs, and so squares it. The scratch must not be reused before the
    // second command has run.
    const uint32_t* sub = out.words().data();
    const uint32_t* mul = sub + 17;
    CHECK(sub[5] == 0x10008000u);
    CHECK(sub[6] == 0x00002005u);  // Sub (1 at 14:13), proc 5
    CHECK(sub[13] == f32(1.0f));
    CHECK(mul[1] == 0x100u + 2 * 68);
    CHECK(mul[2] == 0x10008000u);
    CHECK(mul[3] == 0x10008000u);
    CHECK(mul[6] == 0x00004005u);  // Mul (2)
    // With an fp16 output the scratch keeps scale 1, and out_scale enters in the multiplication
    // alone, as 1 / 4.0 = 0.25.
    CHECK(mul[13] == f32(0.25f));
    // An integer output keeps the scratch at sqrt(out_scale / Q) so that its square lands at out_scale.
    q.out_format = "int8";
    // With Q = 127 for int8, the scratch scale is sqrt(127 x 4 / 127) = 2, the value expected in
    // word 14 of the multiplication.
    q.out_scale = 127.0 * 4.0;
    CommandStream scaled;
    build_squared_difference(scaled, q);
    CHECK(scaled.words()[17 + 14] == f32(2.0f));
    q.out_scale = 0.0;
    CommandStream zero;
    CHECK_FAILS_WITH(build_squared_difference(zero, q), ErrorKind::ZeroDivision, "division by zero");
}

TEST_CASE("copy words, written out by hand, and runs checked before they are built") {
    copy::CopyRequest r;
    r.cmd_addr = 256;
    r.data_addr = 0;
    r.out_addr = 512;
    r.data_format = r.out_format = "int8";
    r.shape = {2, 3, 80};
    r.data_channel_bias_width = 80;
    r.out_channel_bias_width = 160;
    r.data_width_bias_width = r.out_width_bias_width = 1;
    copy::CopyParams p{f32(1.0f), f32(0.5f), 64};
    CommandStream out;
    // The words carry the 2 x 3 pixels as one row of six, 0x00100640 in word 7, because neither
    // side has a gap between its rows. The 80 channels are cut into 64 and 16, and the second
    // command starts 64 bytes further on in both source and destination.
    copy::append_copy_cmds(out, r, copy::copy_geometry(r), p);
    const std::vector<uint32_t> want = {
        0x00000101, 0x00000144, 0x00000000, 0x00000000, 0x00000000, 0x00000200, 0x28000002, 0x00100640, 0x005000A0,
        0x000001E0, 0x000003C0, 0x00000000, 0x00000000, 0x3F000000, 0x3F800000, 0x00000000, 0x00000000,
        0x00000001, 0x00000188, 0x00000040, 0x00000000, 0x00000000, 0x00000240, 0x28000002, 0x00100610, 0x005000A0,
        0x000001E0, 0x000003C0, 0x00000000, 0x00000000, 0x3F000000, 0x3F800000, 0x00000000, 0x00000000};
    CHECK(out.words() == want);

    // A channel stride too wide for its field fails at once, before any command of the run is built.
    r.shape = {2, 3, int64_t{1} << 31};
    r.data_channel_bias_width = r.out_channel_bias_width = int64_t{1} << 31;
    CommandStream huge;
    CHECK_FAILS_WITH(copy::append_copy_cmds(huge, r, copy::copy_geometry(r), p), ErrorKind::Assertion,
                     "[BUG] in_wc_stride cmd set overflow!");
    CHECK(huge.size() == 0);
    // A request left at its defaults has an empty shape, which is reported as an index error and
    // not read past its end.
    CHECK_FAILS_WITH(copy::copy_geometry(copy::CopyRequest{}), ErrorKind::Index, "no dimension");
}

TEST_CASE("MCU and TIME words") {
    CommandStream out;
    build_mcu_cmd(out, 64, 256, 7);
    build_time_cmd(out, 0x20000000, 4097);
    // An MCU command is four words and a TIME command three, so their next addresses are 64 + 16 =
    // 80 and 0x20000000 + 12. Both are shorter than an op command, so positions in a mixed stream
    // cannot be found with a fixed step.
    const std::vector<uint32_t> want = {0x102, 80, 256, 7, 0x3, 0x2000000C, 4097};
    CHECK(out.words() == want);
    CommandStream refused;
    // 65536 is the first time id that needs more than 16 bits. For the MCU command it is the
    // derived next address that overflows: 0xFFFFFFF0 + 16 is 2^32.
    CHECK_FAILS_WITH(build_time_cmd(refused, 0, 65536), ErrorKind::Assertion, "[BUG] time_id cmd set overflow!");
    CHECK_FAILS_WITH(build_mcu_cmd(refused, 0xFFFFFFF0, 0, 1), ErrorKind::Assertion, "next_cmd_addr cmd set overflow!");
}

TEST_CASE("MAC-array words, written out by hand") {
    const mac::Geometry g{32, 32, 32};
    // deconv 3x2 kernel, 16 -> 32 channels, batch 2; dilation 2/1, stride 2/1, padding 1/2/3/4;
    // s = 0.125 -> k 4, scale_a_q 255; bias d = 4 -> bias_k 2, scale_b_q 128.
    ConvRequest c;
    c.cmd_addr = 256;
    c.data_addr = 0x10000000;
    c.weight_addr = 0x60000000;
    c.out_addr = 0x10001000;
    c.use_bias = true;
    c.bias_scale = 4.0;
    c.data_shape = {2, 8, 6, 16};
    c.weight_shape = {3, 2, 32, 16};
    c.out_shape = {2, 16, 12, 32};
    // The order is dilation, stride, then padding top, bottom, left and right, with height before
    // width in the first two pairs.
    const int64_t geometry[8] = {2, 1, 2, 1, 1, 2, 3, 4};
    std::copy(geometry, geometry + 8, c.geometry);
    c.data_format = c.weight_format = c.out_format = "int8";
    c.data_scale = 0.5;
    c.weight_scale = 0.25;
    c.out_scale = 1.0;
    CommandStream deconv;
    build_conv(deconv, c, true, g, false);
    // The factor is 0.5 x 0.25 / 1.0 = 0.125. Word 11 holds both mantissas, 0x00FF for the output
    // and 0x0080 for the bias, and word 5 the channels, 16 in and 32 out. Twelve words put the
    // next command at 256 + 48 = 0x130.
    CHECK(deconv.words() == std::vector<uint32_t>{0x00000144, 0x00000130, 0x10000000, 0x60000000, 0x10001000,
                                                  0x00100020, 0x01011020, 0x00080006, 0x02872132, 0x21421234,
                                                  0x0010000C, 0x00FF0080});
    // The same request as conv2d: in and out channels swap places in the weight shape.
    CommandStream conv;
    build_conv(conv, c, false, g, false);
    // The low byte is the kind's id, 0x41 for conv2d and 0x44 for deconv. Word 5 now reads 32 in
    // and 16 out, as conv2d takes the third weight dimension for its input channels.
    CHECK(conv.words()[0] == 0x141u);
    CHECK(conv.words()[5] == 0x00200010u);
    c.weight_format = "fp16";
    CommandStream refused;
    // The two kinds word this refusal differently, weight_format for conv2d and weight format for
    // deconv, so a change that merges the checks has to keep both texts.
    CHECK_FAILS_WITH(build_conv(refused, c, false, g, false), ErrorKind::Assertion, "[BUG] weight_format fp16 not supported");
    CHECK_FAILS_WITH(build_conv(refused, c, true, g, false), ErrorKind::Assertion, "[BUG] weight format fp16 not supported");

    // ds_conv2d: 8 channels x 2 kernels of 3x3 over 6 x 5, stride 2/1, padding 1/2/3/4.
    DsRequest d;
    d.cmd_addr = 256;
    d.data_addr = 0x10000000;
    d.weight_addr = 0x60000000;
    d.out_addr = 0x10001000;
    d.batch = 1;
    d.channel = 8;
    d.data_height = 6;
    d.data_width = 5;
    d.out_channel = 16;
    d.out_height = 3;
    d.out_width = 5;
    d.weight_shape = {3, 3, 8, 2};
    d.stride_height = 2;
    d.stride_width = 1;
    d.padding_top = 1;
    d.padding_bottom = 2;
    d.padding_left = 3;
    d.padding_right = 4;
    d.data_format = d.weight_format = d.out_format = "int8";
    d.data_scale = 0.5;
    d.weight_scale = 0.25;
    d.out_scale = 1.0;
    CommandStream ds;
    build_ds_conv2d(ds, d, 32, 32, 8);
    // The low half of word 5, 0x090C, is the padded input: 6 + 1 + 2 = 9 rows by 5 + 3 + 4 = 12
    // columns. Fourteen words put the next address at 256 + 56 = 0x138.
    CHECK(ds.words() == std::vector<uint32_t>{0x00000142, 0x00000138, 0x10000000, 0x60000000, 0x10001000, 0x2020090C,
                                              0x0F1E040A, 0x1E1E0F1E, 0x0009000C, 0x07010008, 0x00030005, 0x40023321,
                                              0x01014321, 0x00FF0000});
    // The kernels per channel follow from out_channel / channel, here 2048 / 8 = 256, and not from
    // the weight shape, which still says 2.
    d.out_channel = 8 * 256;
    CommandStream wide;
    CHECK_FAILS_WITH(build_ds_conv2d(wide, d, 32, 32, 8), ErrorKind::Assertion, "[ERROR] multi_channel 256 not supported");
    CHECK(wide.size() == 0);

    TransposeRequest t{64, 256, 512, 3, 12, 20, "int16"};
    CommandStream tr;
    build_transpose(tr, t, TransposeUnits{8, 8, 16});
    // Twelve rows cut by 8 make two tiles, the last of 4; twenty columns cut by 16 also make two,
    // the last of 4. Word 4 holds the two counts, word 5 the batch of 3 and the two remainders.
    // Seven words move the address from 64 to 92.
    CHECK(tr.words() == std::vector<uint32_t>{0x143, 92, 256, 512, 0x00020002, 0x00030404, 0x000C0014});
    t.data_format = "fp16";
    CHECK_FAILS_WITH(build_transpose(tr, t, TransposeUnits{8, 8, 16}), ErrorKind::Assertion, "[BUG] data_format fp16 not supported");
}

TEST_CASE("activation, pooling and fill words, written out by hand") {
    // Selu (active_mode 4, proc 0) of int16 into int8, one input: clr_cache0 only; para, para2
    // and para3 the fp16 SELU constants 1.0507, 1.7581, -1.7581.
    ActiveRequest a;
    a.mode = find_active_mode("Selu");
    // The lookup returns a pointer that may be null, so it is tested before the builder uses it.
    REQUIRE(a.mode != nullptr);
    a.cmd_addr = 0x100;
    a.out_addr = 0x40000000;
    a.length = 40;
    a.data0_addr = 0x10000000;
    a.data0_format = "int16";
    a.out_format = "int8";
    a.data0_scale = 0.5;
    a.out_scale = 2.0;
    CommandStream active;
    build_active(active, a);
    // Word 11 holds the first constant as fp16, 0x3C34. Word 12 packs the other two, 0x3F08 and
    // 0xBF08, which differ in the sign bit alone.
    CHECK(active.words() == std::vector<uint32_t>{0x00000101, 0x00000144, 0x10000000, 0x00000000, 0x00000000,
                                                  0x40000000, 0x30000040, 0x00100128, 0x00280028, 0x00000028,
                                                  0x00000028, 0x00003C34, 0x3F08BF08, 0x40000000, 0x3F000000,
                                                  0x00000000, 0x00000000});
    // Names are matched with their case, and an unknown one gives null instead of an error.
    CHECK(find_active_mode("relu") == nullptr);

    // AvgPool (pool_mode 1, proc 1) of 2 x 3 windows over 4 rows of 6 pixels of 16 channels.
    PoolRequest p{0x100, 0x10000000, 0x40000000, "int16", "int8", 2.0, 0.5, 4, 6, 16, 1, 2, 3, 0x3555, 16, 16, 6, 3};
    CommandStream pool;
    build_pool(pool, p, 64);
    // Word 7 is the block read, 4 rows of 6 pixels of 16 channels. Words 9 and 10 are the row
    // strides in elements: 6 x 16 = 96 for the input and 3 x 16 = 48 for the output. Word 11 packs
    // the 2 x 3 window above the 0x3555 parameter.
    CHECK(pool.words() == std::vector<uint32_t>{0x00000101, 0x00000144, 0x10000000, 0x00000000, 0x00000000, 0x40000000,
                                                0x48400001, 0x00400610, 0x00100010, 0x00000060, 0x00000030, 0x00233555,
                                                0x00000000, 0x40000000, 0x3F000000, 0x00000000, 0x00000000});
    // A height of 4096 is one above the largest a command takes. The refusal names both height and
    // width, although the width is fine.
    p.height = 4096;
    CHECK_FAILS_WITH(build_pool(pool, p, 64), ErrorKind::Assertion, "[ERROR] height 4096 or width 6 error");

    // Fill (proc 2): the parameter input, fp16 para 0, int8 output.
    FillRequest f{0x100, 0x40000000, 40, "int8"};
    CommandStream fill;
    // Fill has no tensor to read, so the address of the parameter input, 0xFFFFFFFE, stands where
    // the others have their data address.
    build_fill(fill, f, 0xFFFFFFFE);
    CHECK(fill.words() == std::vector<uint32_t>{0x00000101, 0x00000144, 0xFFFFFFFE, 0x00000000, 0x00000000, 0x40000000,
                                                0x20000002, 0x00100128, 0x00280028, 0x00000028, 0x00000028, 0x00000000,
                                                0x00000000, 0x00000000, 0x00000000, 0x00000000, 0x00000000});
}

TEST_CASE("tensor-with-scalar and fp32 conversion words, written out by hand") {
    // Minimum (mode 8 at 18:15, proc 6) of int16 into int8, the scalar 0x3C00 in para.
    ScalarRequest r{0x100, 0x10000000, 0x40000000, 40, tensor_scalar_mode("Minimum"), 0x3C00, "int16", "int8", 0.5, 2.0};
    CommandStream scalar;
    build_tensor_scalar(scalar, r);
    // Mode 8 starting at bit 15 gives 0x00040000, and proc 6 fills the low bits. The scalar is
    // passed as an fp16 code, 0x3C00 being 1.0, and goes into word 11 unchanged.
    CHECK(scalar.words() == std::vector<uint32_t>{0x00000101, 0x00000144, 0x10000000, 0x00000000, 0x00000000,
                                                  0x40000000, 0x30040006, 0x00100128, 0x00280028, 0x00000028,
                                                  0x00000028, 0x00003C00, 0x00000000, 0x40000000, 0x3F000000,
                                                  0x00000000, 0x00000000});
    // RDiv (mode 3, proc 5): input 0 the parameter input, fp16 and without scale; the tensor is input 1.
    r.mode = reversed_scalar_mode("RDiv");
    r.scalar = 0x4000;
    CommandStream reversed;
    build_reversed_scalar(reversed, r, 0xFFFFFFFE);
    // With the scalar as first operand the command has two inputs, so both caches are cleared,
    // 0x301 against 0x101 above. The tensor's address moves to word 3 and its scale to word 15,
    // and the scale of the parameter input in word 14 stays 0.
    CHECK(reversed.words() == std::vector<uint32_t>{0x00000301, 0x00000144, 0xFFFFFFFE, 0x10000000, 0x00000000,
                                                    0x40000000, 0x24006005, 0x00100128, 0x00280028, 0x00000028,
                                                    0x00000028, 0x00004000, 0x00000000, 0x40000000, 0x00000000,
                                                    0x3F000000, 0x00000000});
    CHECK_FAILS_WITH(tensor_scalar_mode("Square"), ErrorKind::Assertion, "");
    CHECK_FAILS_WITH(reversed_scalar_mode("Mul"), ErrorKind::Assertion, "");

    // Fp32ToInt8 (format_proc_mode 2 at 21:19, proc 7) and Fp16ToFp32 (mode 1 at 19:19, no scales), 20 elements.
    ConversionRequest c{0x100, 0x10000000, 0x40000000, 20, 2.0, 0.5};
    CommandStream to_int8, to_fp32;
    // Both conversions get the same request. Fp32ToInt8 carries 2.0 and 0.5 in words 13 and 14;
    // Fp16ToFp32 leaves both at zero, whatever the request says.
    build_f32_conversion(to_int8, F32Conversion::Fp32ToInt8, c);
    build_f32_conversion(to_fp32, F32Conversion::Fp16ToFp32, c);
    CHECK(to_int8.words() == std::vector<uint32_t>{0x00000101, 0x00000144, 0x10000000, 0x00000000, 0x00000000,
                                                   0x40000000, 0x00100007, 0x00100114, 0x00140014, 0x00000014,
                                                   0x00000014, 0x00000000, 0x00000000, 0x40000000, 0x3F000000,
                                                   0x00000000, 0x00000000});
    CHECK(to_fp32.words() == std::vector<uint32_t>{0x00000101, 0x00000144, 0x10000000, 0x00000000, 0x00000000,
                                                   0x40000000, 0x00080007, 0x00100114, 0x00140014, 0x00000014,
                                                   0x00000014, 0x00000000, 0x00000000, 0x00000000, 0x00000000,
                                                   0x00000000, 0x00000000});
    // 40 fp32 elements take two commands of 32 and 8; the second moves on by 32 x 4 bytes in, 32 x 1 out.
    c.length = 40;
    CommandStream two;
    build_f32_conversion(two, F32Conversion::Fp32ToInt8, c);
    REQUIRE(two.size() == 2);
    CHECK(two.words()[17 + 2] == 0x10000000u + 32 * 4);
    CHECK(two.words()[17 + 5] == 0x40000000u + 32 * 1);
}

TEST_CASE("batch-norm words, written out by hand") {
    // Three inputs (proc 8, header layout B): 10 pixels of 40 channels, one group.
    auto operand = [](const char* format_field, const char* scale_field, int64_t addr, const char* format, double scale) {
        return Operand{"", "", "", "", format_field, scale_field, addr, format, scale};
    };
    ChannelRequest r;
    r.cmd_addr = 0x100;
    r.shape = {10, 40};
    r.inputs = {operand("in0_format", "in0_scale", 0x10000000, "int8", 0.5),
                operand("in1_format", "in1_scale", 0x10000400, "fp16", 0.25),
                operand("in2_format", "in2_scale", 0x10000800, "int16", 0.125)};
    r.output.addr = 0x40000000;
    r.output.format = "int16";
    r.output.scale = 2.0;
    CommandStream bn;
    build_batch_norm(bn, r, 64);
    // Word 7 packs 10 pixels (0x0A) of 40 channels, and words 9 and 10 are their product, 400.
    // Scales fill words 13 to 16, output first and then the inputs in order, so a third input
    // takes the last word of the command.
    CHECK(bn.words() == std::vector<uint32_t>{0x00000301, 0x00000144, 0x10000000, 0x10000400, 0x10000800, 0x40000000,
                                              0x49000008, 0x00100A28, 0x00280028, 0x00000190, 0x00000190, 0x00000000,
                                              0x00000000, 0x40000000, 0x3F000000, 0x3E800000, 0x3E000000});
    // The vector kind has no place for a third input.
    CommandStream refused;
    CHECK_FAILS_WITH(build_tensor_vector(refused, r, 64), ErrorKind::Assertion, "has no place for input 2");
    // Dropping the third operand turns the same request into a valid tensor-with-vector one, which
    // needs a mode as well.
    r.inputs.pop_back();
    r.mode = tensor_vector_mode("Div");
    CommandStream tv;
    build_tensor_vector(tv, r, 64);
    CHECK(tv.words()[6] == 0x48001804u);  // Div (3 at 12:11), proc 4
}

TEST_CASE("fc words, written out by hand, and the weight copies") {
    // 64 x 32 int8 weights in 32 x 32 tiles (2 row tiles, 1 column tile), batch 4;
    // s = 1 -> k 7, scale_a_q 255; bias d = 2 -> bias_k 1, scale_b_q 128.
    FcRequest r;
    r.cmd_addr = 0x20000000;
    r.data_addr = 0x10000000;
    r.weight_addr = 0x60000000;
    r.out_addr = 0x10004000;
    r.use_bias = true;
    r.bias_scale = 2.0;
    r.data_shape = {4, 64};
    r.weight_shape = {64, 32};
    r.data_format = r.weight_format = r.out_format = "int8";
    r.data_scale = r.weight_scale = r.out_scale = 1.0;
    const mac::Geometry g{32, 32, 32};
    CommandStream fc;
    build_fc(fc, r, g, 32);
    // Nine words put the next command 36 bytes on, at 0x20000024. Word 5 holds the 64 inputs and
    // 32 outputs, and word 6 begins with the tile counts, 2 down the rows and 1 across the
    // columns.
    CHECK(fc.words() == std::vector<uint32_t>{0x00000140, 0x20000024, 0x10000000, 0x60000000, 0x10004000, 0x00400020,
                                              0x02012020, 0x04807107, 0x00FF0080});
    r.out_format = "fp16";
    CHECK_FAILS_WITH(build_fc(fc, r, g, 32), ErrorKind::Assertion, "[ERROR] out_format fp16 not supported");

    // Run-time weights of 64 x 40 int16: two row tiles by two column tiles (32 and 8), each a copy.
    const WeightCopies copies = weight_copies(64, 40, "int16", g, 32);
    CHECK(copies.needed);
    CHECK(copies.tmp_bytes == 64 * 40 * 2);
    CHECK_FALSE(weight_copies(32, 32, "int8", g, 32).needed);
    CHECK_FAILS_WITH(weight_copies(64, 40, "fp16", g, 32), ErrorKind::Assertion, "[ERROR] weight_format fp16 not supported");
    r.weight_shape = {64, 40};
    r.weight_format = "int16";
    CommandStream out;
    append_weight_copies(out, r, 0x60000000, 0x10008000, g, 32, 2, copy::CopyParams{0x3F800000u, 0x3F800000u, 64});
    REQUIRE(out.size() == 4);
    const uint32_t* last = out.words().data() + 3 * 17;  // row tile 1, column tile 1: 32 rows of 8
    // The source is row-major, so the last tile starts at row 32, column 32: 32 x 40 + 32 = 1312
    // elements in. The destination is packed, so it follows the upper two tiles (32 x 40) and the
    // lower left one (32 x 32), at element 2304.
    CHECK(last[2] == 0x60000000u + (32 * 40 + 32) * 2);
    CHECK(last[5] == 0x10008000u + (32 * 40 + 32 * 32) * 2);
    CHECK(last[7] == ((1u << 20) | (32u << 8) | 8u));
}

TEST_CASE("reduction words, written out by hand, and their chains") {
    // Min over 40 values (mode 2 at 10:9, axis 0, proc 3): one command, one output element
    // (out strides 1), para fp16 1.0.
    ReduceRequest r{0x100, 0x10000000, 0x40000000, 0x10008000, "int8", "int16", 2.0, 0.5, reduce_mode("Min"), false};
    const DimType all = dim_type({40}, 0);
    CHECK(all.name == "reduce_all");
    const CommandStream one = reduce_all(r, all.c, 64);
    // Word 8 has the input stride 40 and the output stride 1, because the 40 channels shrink to
    // one value. Mode 2 at bits 10:9 is the 0x400 in word 6.
    CHECK(one.words() == std::vector<uint32_t>{0x00000101, 0x00000144, 0x10000000, 0x00000000, 0x00000000, 0x40000000,
                                               0x30000403, 0x00100128, 0x00280001, 0x00000028, 0x00000001, 0x00003C00,
                                               0x00000000, 0x40000000, 0x3F000000, 0x00000000, 0x00000000});
    // 128 values: 2 groups of 64 into fp16 partial results, then one command over the 2 partials;
    // a Mean divides by 128 in the last command only.
    r.mean = true;
    r.mode = reduce_mode("Mean");
    // The partials go to the scratch address of the request in fp16, so they carry no integer
    // rounding into the second step. Dividing once, at the end, gives the mean over all 128
    // values: sums first, then 0x5800 as the divisor.
    const CommandStream two = reduce_all(r, 128, 64);
    REQUIRE(two.size() == 2);
    CHECK(two.words()[5] == 0x10008000u);           // the first writes the partials
    CHECK(two.words()[11] == 0x3C00u);              // ... divided by 1
    CHECK(two.words()[17 + 2] == 0x10008000u);      // the second reads them
    CHECK(two.words()[17 + 11] == 0x5800u);         // fp16 128.0
    CHECK(two.words()[17 + 1] == 0x100u + 2 * 68);  // chained
    // The unit is passed in but must be 64; any change to that setting is refused here and not
    // tiled differently.
    CHECK_FAILS_WITH(reduce_all(r, 128, 32), ErrorKind::Assertion, "Config.OP_FP16_UNIT_CHANNEL must be 64, not 32");
    CHECK(all_tmp_size(128, std::string("int8")) > 0);
    CHECK_FAILS_WITH(reduce_mode("Prod"), ErrorKind::Assertion, "");
}

TEST_CASE("op word helpers: formats, scale words, addresses") {
    CHECK(op::require_format("int16", "in_format").code == 2);
    CHECK(op::require_format("int8", "in_format").size == 1);
    CHECK_FAILS_WITH(op::require_format("fp32", "out_format"), ErrorKind::Assertion, "[BUG] out_format fp32 not supported");
    CHECK(op::scale_word(0.5) == 0x3F000000u);
    // Infinity passes through as the float32 infinity, but a finite number beyond float32's range,
    // such as 1e39, is an error. Otherwise a scale too large would turn into infinity unnoticed.
    CHECK(op::scale_word(std::numeric_limits<double>::infinity()) == 0x7F800000u);
    CHECK_FAILS_WITH(op::scale_word(1e39), ErrorKind::Overflow, "float too large");
    CHECK(op::half_word(1.0) == 0x3C00u);
    CHECK(op::element_address(0x10000000, 64, 2) == 0x10000080);
    // 2^62 elements of 4 bytes are 2^64 bytes, which an int64_t cannot hold. The product has to be
    // checked before it is formed, as signed overflow is undefined in C++.
    CHECK_FAILS_WITH(op::element_address(1, int64_t{1} << 62, 4), ErrorKind::Overflow, "64 bits");
}

TEST_CASE("rescale encodings: worked values, precision and refusals") {
    struct Output {
        double s;
        int bits;
        int64_t k, a_q;
    };
    // An encoding stands for (a_q + 1) x 2^(k + 1 - 2 x bits). For 0.3 in 8 bits, k = 6 gives 0.3
    // x 512 = 153.6, cut to 153 and stored as 152. Powers of two fill the mantissa: 0.25 becomes
    // 65536, stored as 0xFFFF.
    const Output outputs[] = {{0.25, 16, 13, 0xFFFF}, {0.3, 16, 14, 39320}, {0.3, 8, 6, 152}, {1.0, 16, 15, 0xFFFF},
                              {1.0, 8, 7, 0xFF}};
    for (const Output& c : outputs) {
        INFO("s " << c.s << " bits " << c.bits);
        const rescale::Encoded e = rescale::encode_output(c.s, c.bits);
        CHECK(e.exponent == c.k);
        CHECK(e.mantissa == c.a_q);
        // The encoding carries s to the mantissa's precision.
        const double step = std::ldexp(1.0, static_cast<int>(c.k) + 1 - 2 * c.bits);
        // The mantissa is cut and not rounded, so the decoded factor may fall short by up to one
        // step of the chosen exponent.
        CHECK(std::fabs(static_cast<double>(c.a_q + 1) * step - c.s) <= step);
    }
    struct Bias {
        double d;
        int bits;
        int64_t k, b_q;
    };
    // The bias mantissa is d x 2^(bits - 1 - k), stored without the minus one of the output form.
    // So 3.0 in 16 bits has k = 2 and 3 x 8192 = 24576, and zero encodes as zero.
    const Bias biases[] = {{0.5, 16, 0, 16384}, {3.0, 16, 2, 24576}, {0.0, 16, 0, 0}, {128.0, 8, 7, 128}};
    for (const Bias& c : biases) {
        INFO("d " << c.d << " bits " << c.bits);
        const rescale::Encoded e = rescale::encode_bias(c.d, c.bits);
        CHECK(e.exponent == c.k);
        CHECK(e.mantissa == c.b_q);
    }
    // An output factor must lie above 0 and not exceed 1; 1.0 itself is in the table above. For
    // the bias, zero is allowed but a negative is not, and 40000 is above 2^15, the 16-bit
    // counterpart of the 128 that 8 bits still encode.
    CHECK_FAILS_WITH(rescale::encode_output(1.5, 16), ErrorKind::Assertion, "[ERROR] output rescale");
    CHECK_FAILS_WITH(rescale::encode_output(0.0, 16), ErrorKind::Assertion, "[ERROR] output rescale");
    CHECK_FAILS_WITH(rescale::encode_output(-0.1, 8), ErrorKind::Assertion, "[ERROR] output rescale");
    CHECK_FAILS_WITH(rescale::encode_bias(40000.0, 16), ErrorKind::Assertion, "[ERROR] bias rescale");
    CHECK_FAILS_WITH(rescale::encode_bias(-1.0, 16), ErrorKind::Assertion, "[ERROR] bias rescale");
}

TEST_CASE("rescale factors and their checks") {
    struct Case {
        double s;
        int bits;
        int64_t k, a_q;
    };
    // The exponent stops at 0, so small factors lose precision: 0.001 x 32768 = 32.768 is stored
    // as 31 and decodes to about 0.000977. For 0.1, k = 4 gives 204.8, cut to 204 and stored as
    // 203.
    const Case outputs[] = {{0.1, 8, 4, 203}, {1.0, 8, 7, 255}, {0.001, 8, 0, 31}, {1.0, 16, 15, 65535}, {0.125, 8, 4, 255}};
    for (const Case& c : outputs) {
        const rescale::Encoded e = rescale::encode_output(c.s, c.bits);
        CHECK(e.exponent == c.k);
        CHECK(e.mantissa == c.a_q);
    }
    const rescale::Encoded b = rescale::encode_bias(2.0, 8);
    CHECK(b.exponent == 1);
    CHECK(b.mantissa == 128);

    mac::ScaleRequest r{"conv2d", "int8", "int8", "int8", 0.5, 0.25, 0.0, true};
    mac::Rescale q{0, 0, 0, 0};
    mac::encode_output(r, q);  // an out_scale of 0 counts as 1 for conv2d
    // An out_scale of 1 makes the factor 0.5 x 0.25 = 0.125, which is also the last row of the
    // table above.
    CHECK(q.k == 4);
    CHECK(q.scale_a_q == 255);
    // The same zero is refused once the flag is off, so the replacement by 1 is a choice of the
    // calling kind.
    r.out_zero_is_one = false;
    CHECK_FAILS_WITH(mac::encode_output(r, q), ErrorKind::Assertion, "[ERROR] conv2d scales must be positive numbers");
    // NaN compares false with everything, so a test for values of zero or less would let it
    // through; the check has to ask for a positive number.
    r.out_scale = std::nan("");
    CHECK_FAILS_WITH(mac::encode_output(r, q), ErrorKind::Assertion, "must be positive");
    r.out_scale = 1e-9;  // s far above 1: no encoding
    CHECK_FAILS_WITH(mac::encode_output(r, q), ErrorKind::Assertion, "has no 8-bit encoding");
    CHECK(mac::q_bits("int8", "int16") == 16);
    mac::Geometry g{32, 32, 16};
    // All-int8 operands use the third number of the geometry, 16, and an int16 output brings the
    // unit back to 32. For fp16 the answer is 0 and not an error, so a caller must test for it
    // before dividing by the unit.
    CHECK(mac::conv_col_unit(g, "int8", "int8", "int8") == 16);
    CHECK(mac::conv_col_unit(g, "int8", "int8", "int16") == 32);
    CHECK(mac::conv_col_unit(g, "fp16", "fp16", "fp16") == 0);
    CHECK(mac::tile_count(64, 32).loop_num == 2);
    // The last tile holds what is left, 65 - 2 x 32 = 1.
    CHECK(mac::tile_count(65, 32).last == 1);
}

namespace {

// The tile order computed directly: position, row block, column block, row of the tile.
std::vector<double> reference_tiles(const std::vector<double>& src, const layout::KernelView& v, int64_t ru, int64_t cu) {
    std::vector<double> out;
    // All tiles of one kernel position come before the next position's. Tiles at the edges are cut
    // to what remains and not padded: 5 rows in units of 4 give blocks of 4 and 1. The strides in
    // the view let this one loop serve conv, deconv and matrix weights.
    for (int64_t base : v.position_base)
        for (int64_t r0 = 0; r0 < v.rows; r0 += ru)
            for (int64_t c0 = 0; c0 < v.cols; c0 += cu)
                for (int64_t r = r0; r < std::min(v.rows, r0 + ru); ++r)
                    for (int64_t c = c0; c < std::min(v.cols, c0 + cu); ++c)
                        out.push_back(src[static_cast<size_t>(base + r * v.row_stride + c * v.col_stride)]);
    return out;
}

}  // namespace

TEST_CASE("weight layouts: tile order, bias places and fp16 codes") {
    struct Case {
        const char* kind;
        int64_t h, w, a, b;  // kernel dimensions
        int64_t ru, cu, bias;
    };
    const Case cases[] = {{"conv", 2, 1, 5, 11, 4, 8, 11}, {"conv", 1, 1, 5, 3, 4, 2, 3}, {"deconv", 2, 2, 7, 9, 4, 8, 7},
                          {"matrix", 1, 1, 13, 21, 4, 8, 0}, {"matrix", 1, 1, 3, 3, 4, 8, 2}};
    for (const Case& c : cases) {
        INFO(c.kind << " " << c.h << "x" << c.w << "x" << c.a << "x" << c.b);
        layout::WeightPlan plan;
        plan.shape = {c.h, c.w, c.a, c.b};
        plan.view = std::string(c.kind) == "conv"     ? layout::conv_view(c.h, c.w, c.a, c.b)
                    : std::string(c.kind) == "deconv" ? layout::deconv_view(c.h, c.w, c.a, c.b)
                                                      : layout::matrix_view(c.a, c.b);
        plan.row_unit = c.ru;
        plan.col_unit = c.cu;
        plan.slots = layout::tile_bias_slots(plan.view, c.ru, c.cu, c.bias);
        const size_t n = static_cast<size_t>(plan.weight_count());
        std::vector<double> src(n);
        // Weights are distinct multiples of 0.5, exact in float32 as well as in double. The
        // longest case has 273 of them, so they stay below 130, while biases start at 1000; the
        // value alone tells the two apart further down.
        for (size_t i = 0; i < n; ++i) src[i] = static_cast<double>(i) * 0.5 - 7.0;
        std::vector<double> bias(static_cast<size_t>(c.bias));
        for (size_t i = 0; i < bias.size(); ++i) bias[i] = 1000.0 + static_cast<double>(i);

        const std::vector<double> tiles = reference_tiles(src, plan.view, c.ru, c.cu);
        // The reference stream: the tiles with each slot's bias after its weights.
        std::vector<double> want;
        size_t wi = 0;
        for (const layout::BiasSlot& s : plan.slots) {
            // A slot's `after` counts weights from the start of the stream and leaves out the
            // biases already placed. The index wi therefore moves with the weights and not with
            // the length of want.
            for (; static_cast<int64_t>(wi) < s.after; ++wi) want.push_back(tiles[wi]);
            for (int64_t i = s.begin; i < s.begin + s.count; ++i) want.push_back(bias[static_cast<size_t>(i)]);
        }
        // Weights behind the last slot still have to be taken over; with no bias at all, this loop
        // copies everything.
        for (; wi < tiles.size(); ++wi) want.push_back(tiles[wi]);

        std::vector<double> got(n + static_cast<size_t>(plan.bias_count()));
        // The filler 0xABCD shows which codes were written. lay_out must leave it in the bias
        // places and replace it in all the weight places.
        std::vector<uint16_t> codes(got.size(), 0xABCD);
        layout::lay_out(src.data(), plan, bias.data(), got.data(), codes.data());
        CHECK(got == want);
        for (size_t i = 0, b = 0; i < got.size(); ++i) {
            const bool is_bias = got[i] >= 1000.0;
            if (is_bias) {
                CHECK(codes[i] == 0xABCD);  // the bias codes are the caller's
                ++b;
            } else {
                CHECK(codes[i] == fp16::from_float(static_cast<float>(got[i])));
            }
        }
        // The float32 path gives the same order.
        std::vector<float> srcf(src.begin(), src.end()), biasf(bias.begin(), bias.end()), gotf(got.size());
        // The null is cast to a typed pointer because the code type is a template parameter, which
        // cannot be deduced from a bare nullptr. Without codes, only the values are laid out.
        layout::lay_out(srcf.data(), plan, biasf.data(), gotf.data(), static_cast<uint16_t*>(nullptr));
        CHECK(std::vector<double>(gotf.begin(), gotf.end()) == want);
    }
}

TEST_CASE("depthwise layout: each channel's taps, then its bias") {
    layout::WeightPlan plan;
    plan.order = layout::WeightPlan::Order::Channels;
    plan.shape = {2, 2, 3, 1};
    plan.taps = 4;
    plan.channels = 3;
    // Three channels of four taps each, with three biases, give a slot after weights 4, 8 and 12.
    // The result is 12 + 3 = 15 values long.
    plan.slots = layout::channel_bias_slots(3, 4, 3);
    // The source keeps the channels of one tap together, so channel 0 is gathered from places 0,
    // 3, 6 and 9.
    const std::vector<double> src = {0, 1, 2, 10, 11, 12, 20, 21, 22, 30, 31, 32};  // [taps][channels]
    const std::vector<double> bias = {-1, -2, -3};
    std::vector<double> got(15);
    layout::lay_out(src.data(), plan, bias.data(), got.data(), static_cast<uint16_t*>(nullptr));
    const std::vector<double> want = {0, 10, 20, 30, -1, 1, 11, 21, 31, -2, 2, 12, 22, 32, -3};
    CHECK(got == want);
}

namespace {

// Values that the fp16 rounding treats apart: NaNs, infinities, the fp16 range's edge and
// beyond, fp16 and float32 subnormals, signed zero, halfway cases either way; then plain ones.
template <class T>
std::vector<T> awkward_values(size_t n) {
    // 65504 is the largest fp16 number and 65520 the halfway point that rounds to infinity.
    // 1.00048828125 lies halfway between two codes and rounds down to the even one, while
    // 1.00146484375 rounds up to it. 1e-8 is under half the smallest subnormal and becomes zero.
    const T specials[] = {std::numeric_limits<T>::quiet_NaN(), -std::numeric_limits<T>::quiet_NaN(),
                          std::numeric_limits<T>::infinity(), -std::numeric_limits<T>::infinity(),
                          T(65504), T(65520), T(-70000), T(5.96e-8), T(1e-8), T(1e-40), T(-0.0),
                          T(1.00048828125), T(1.00146484375), T(0.1), T(-2.5)};
    const size_t k = sizeof specials / sizeof specials[0];
    std::vector<T> v(n);
    // Every third value is a special one. There are fifteen, so a vector needs 43 elements to hold
    // them all, and shorter layouts see the first few.
    for (size_t i = 0; i < n; ++i) v[i] = i % 3 == 0 ? specials[(i / 3) % k] : T(static_cast<double>(i) * 0.37 - 11.0);
    return v;
}

// The codes of the stream as lay_out's values give them: the weights' codes it writes, the
// bias places encoded from the laid-out bias values.
template <class T>
std::vector<uint16_t> codes_of_laid_values(const std::vector<T>& src, const layout::WeightPlan& plan,
                                           const std::vector<T>& bias) {
    const size_t n = static_cast<size_t>(plan.weight_count() + plan.bias_count());
    std::vector<T> values(n);
    std::vector<uint16_t> codes(n);
    // For tiles, lay_out writes the weight codes itself and leaves the bias places to the loop
    // below. For channels no codes are asked for, and the whole stream is encoded afterwards from
    // its values.
    if (plan.order == layout::WeightPlan::Order::Tiles) {
        layout::lay_out(src.data(), plan, bias.data(), values.data(), codes.data());
    } else {  // the channel order leaves its codes to the caller: every value's
        layout::lay_out(src.data(), plan, bias.data(), values.data(), static_cast<uint16_t*>(nullptr));
        layout::encode_codes(values.data(), n, layout::code_rule(false, 0.0, "fp16"), codes.data());
    }
    // A slot's position leaves out earlier biases, so they are added here. With 4 taps and 3
    // channels the slots after weights 4, 8 and 12 land at 4, 9 and 14 of the stream.
    int64_t placed = 0;
    for (const layout::BiasSlot& s : plan.slots) {
        for (int64_t i = 0; i < s.count; ++i) {
            const size_t at = static_cast<size_t>(s.after + placed + i);
            // A double is first narrowed to float32 and then to fp16, so it may be rounded twice.
            // The codes-only path has to give the same code, and a direct conversion could differ
            // in the last bit.
            codes[at] = fp16::from_float(static_cast<float>(values[at]));
        }
        placed += s.count;
    }
    return codes;
}

// Lays out the same plan in two ways, values first and codes from them against codes directly, and
// expects equal streams. Running it for float and double covers both source types.
template <class T>
void check_codes_only(const layout::WeightPlan& plan, int64_t bias_len) {
    const std::vector<T> src = awkward_values<T>(static_cast<size_t>(plan.weight_count()));
    std::vector<T> bias = awkward_values<T>(static_cast<size_t>(bias_len));
    // Both vectors come from the same function of the index, so bias[i] would equal src[i].
    // Reversing the bias makes a mix-up of the two show in the codes.
    std::reverse(bias.begin(), bias.end());
    const std::vector<uint16_t> want = codes_of_laid_values(src, plan, bias);
    // Here the bias codes belong to the function under test, so no place may keep the filler
    // unless its value really encodes to it.
    std::vector<uint16_t> got(want.size(), 0xABCD);
    layout::lay_out_codes(src.data(), plan, bias.data(), got.data());
    // Codes are compared and not values, because the data contains NaNs and a NaN is unequal to
    // itself.
    CHECK(got == want);
}

}  // namespace

TEST_CASE("codes-only layouts: the codes of the laid-out values, for every layout kind and edge shape") {
    struct Case {
        const char* kind;
        int64_t h, w, a, b;  // kernel dimensions: conv [h][w][a rows][b cols], deconv [h][w][a co][b ci],
                             // matrix [a][b], depthwise h x w taps over a x b channels
        int64_t ru, cu, bias;
    };
    const Case cases[] = {
        {"conv", 2, 1, 5, 11, 4, 8, 11},     // a partial row block and column block
        {"conv", 1, 1, 8, 16, 4, 8, 16},     // exact multiples of both units
        {"conv", 3, 3, 1, 1, 4, 8, 1},       // one weight per position
        {"conv", 1, 1, 3, 300, 2, 300, 300},  // a tile row longer than the encoder's runs
        {"conv", 1, 1, 0, 5, 4, 8, 0},       // no rows
        {"deconv", 2, 2, 7, 9, 4, 8, 7},     // strided rows, the kernel turned
        {"deconv", 1, 3, 20, 3, 4, 16, 0},   // strided rows of 16, no bias
        {"matrix", 1, 1, 13, 21, 4, 8, 0},
        {"matrix", 1, 1, 3, 3, 4, 8, 2},     // a bias shorter than the columns
        {"matrix", 1, 1, 1, 1, 4, 8, 1},
        {"depthwise", 3, 3, 130, 1, 0, 0, 130},  // channels over two blocks and a part, with bias
        {"depthwise", 1, 1, 3, 1, 0, 0, 0},
        {"depthwise", 5, 5, 32, 2, 0, 0, 64},
    };
    for (const Case& c : cases) {
        INFO(c.kind << " " << c.h << "x" << c.w << "x" << c.a << "x" << c.b << " units " << c.ru << "x" << c.cu
                    << " bias " << c.bias);
        const std::string kind = c.kind;
        layout::WeightPlan plan;
        plan.shape = {c.h, c.w, c.a, c.b};
        // Depthwise plans have no tiles: order, taps and channels replace the view and units,
        // which is why the table gives 0 for ru and cu. Channels count the multiplier, so 32 x 2
        // gives 64, each with a bias of its own.
        if (kind == "depthwise") {
            plan.order = layout::WeightPlan::Order::Channels;
            plan.taps = c.h * c.w;
            plan.channels = c.a * c.b;
            plan.slots = layout::channel_bias_slots(plan.channels, plan.taps, c.bias);
        } else {
            plan.view = kind == "conv"     ? layout::conv_view(c.h, c.w, c.a, c.b)
                        : kind == "deconv" ? layout::deconv_view(c.h, c.w, c.a, c.b)
                                           : layout::matrix_view(c.a, c.b);
            plan.row_unit = c.ru;
            plan.col_unit = c.cu;
            // The slots depend on the view and both units, so they must be made again whenever one
            // of these changes.
            plan.slots = layout::tile_bias_slots(plan.view, c.ru, c.cu, c.bias);
        }
        check_codes_only<float>(plan, c.bias);
        check_codes_only<double>(plan, c.bias);
    }
}

TEST_CASE("weight orders: every tag's element lands where the generator's order puts it") {
    // value(o, i, h, w) = 1000 o + 100 i + 10 h + w, in OIHW [2, 3, 2, 4]
    std::vector<double> src;
    for (int o = 0; o < 2; ++o)
        for (int i = 0; i < 3; ++i)
            for (int h = 0; h < 2; ++h)
                for (int w = 0; w < 4; ++w) src.push_back(1000.0 * o + 100 * i + 10 * h + w);
    // weight_order reports through its return value whether the tag is known and fills the order
    // it is given, hence the REQUIRE around each call.
    WeightOrder order{};
    REQUIRE(weight_order("OIHW", order));
    std::vector<int64_t> shape{2, 3, 2, 4};
    // The shape is passed by reference and comes back in the new order, {2, 4, 3, 2}. It has to be
    // set to the source order again before the next call.
    const std::vector<double> hwio = to_generator_order(order, shape, src.data(), 48);
    CHECK(shape == std::vector<int64_t>{2, 4, 3, 2});
    for (int h = 0; h < 2; ++h)
        for (int w = 0; w < 4; ++w)
            for (int i = 0; i < 3; ++i)
                for (int o = 0; o < 2; ++o)
                    CHECK(hwio[static_cast<size_t>(((h * 4 + w) * 3 + i) * 2 + o)] == 1000.0 * o + 100 * i + 10 * h + w);
    // CMHW [C 2, M 3, kh 2, kw 4] -> [kh, kw, C, M]: the same source read as (c, m, h, w)
    REQUIRE(weight_order("CMHW", order));
    shape = {2, 3, 2, 4};
    const std::vector<double> hwcm = to_generator_order(order, shape, src.data(), 48);
    CHECK(shape == std::vector<int64_t>{2, 4, 2, 3});
    // This is the last element, c = 1, m = 2, h = 1, w = 3. Its index is ((1 x 4 + 3) x 2 + 1) x 3
    // + 2 = 47 of 48, and its value spells out the place it came from.
    CHECK(hwcm[static_cast<size_t>(((1 * 4 + 3) * 2 + 1) * 3 + 2)] == 1000.0 + 200 + 10 + 3);
    for (const char* kept : {"HWIO", "HWCM", "IO"}) {
        REQUIRE(weight_order(kept, order));
        CHECK_FALSE(needs_reorder(order));
        shape = {2, 3, 2, 4};
        // An order that needs no reordering hands the shape back without counting dimensions: IO
        // names two, yet these four come back as they are. The count is checked for OI, where
        // entries really move.
        CHECK(generator_shape(order, shape) == shape);
    }
    REQUIRE(weight_order("OI", order));
    CHECK(needs_reorder(order));
    CHECK(generator_shape(order, {5, 7}) == std::vector<int64_t>{7, 5});
    // Too few dimensions give an index error and too many a value error, so the two can be told
    // apart by kind.
    CHECK_FAILS_WITH(generator_shape(order, {5}), ErrorKind::Index, "weight_shape has no entry 1");
    CHECK_FAILS_WITH(generator_shape(order, {5, 7, 1}), ErrorKind::Value,
                     "weight_shape [5, 7, 1] has 3 dimensions; its layout tag names 2");
    // A data format is not a layout tag; the answer is false and no error, which lets a caller try
    // a string as a tag.
    CHECK_FALSE(weight_order("int16", order));
}

TEST_CASE("weight codes: fp16, quantised with ties to even, integer") {
    const double values[] = {0.25, 0.75, -0.25, 1.25, 100.0, -100.0, std::nan(""), 3.0};
    int16_t q[8];
    layout::encode_codes(values, 8, layout::code_rule(true, 0.5, "int8"), q);
    // v / 0.5 = 0.5, 1.5, -0.5, 2.5 round to 0, 2, -0, 2; 200 and -200 clamp to 127 and -128; NaN to 127.
    const int16_t want_q[] = {0, 2, 0, 2, 127, -128, 127, 6};
    for (int i = 0; i < 8; ++i) CHECK(q[i] == want_q[i]);
    int64_t t[2];
    const double ints[] = {-2.9, 7.9};
    // An integer rule with scale 0 converts without scaling and cuts towards zero, so -2.9 becomes
    // -2 and not -3.
    layout::encode_codes(ints, 2, layout::code_rule(true, 0.0, "int8"), t);
    CHECK(t[0] == -2);
    CHECK(t[1] == 7);
    const double huge[] = {1e300};
    // 1e300 does not fit any integer type, and converting such a double is undefined in C++, so it
    // has to be refused before the cast.
    CHECK_FAILS_WITH(layout::encode_codes(huge, 1, layout::code_rule(true, 0.0, "int8"), t), ErrorKind::Overflow,
                     "integer code");
    uint16_t h[1];
    layout::encode_codes(values + 3, 1, layout::code_rule(false, 0.0, ""), h);
    CHECK(h[0] == 0x3D00);  // fp16 1.25
    // The format is checked when the rule is made, before a single weight is encoded.
    CHECK_FAILS_WITH(layout::code_rule(true, 0.5, "int4"), ErrorKind::Assertion,
                     "[BUG] convert_from_float32 data_format int4 not supported");
}

TEST_CASE("pruning: counts, gates and out-of-range shares") {
    struct Case {
        int64_t num;
        double ratio;
        int64_t count;
    };
    // The count is num x ratio / 100, rounded with a half going up: 5 weights at 9 percent are
    // 0.45 and give 0, at 10 percent 0.5 and give 1. Shares above 100 stop at num; the two
    // enormous ones must be limited before the result becomes an integer.
    const Case cases[] = {{5, 0, 0}, {5, 9, 0}, {5, 10, 1}, {4, 50, 2}, {4, 100, 4}, {4, 150, 4},
                          {4, 1.1805916207174113e21, 4}, {4, std::numeric_limits<double>::infinity(), 4}, {0, 50, 0}};
    for (const Case& c : cases) {
        INFO(c.num << " at " << c.ratio);
        CHECK(prune_count(c.num, c.ratio) == c.count);
    }
    CHECK_FAILS_WITH(prune_count(4, -1.0), ErrorKind::Assertion, "[ERROR] prune ratio");
    // NaN needs its own case, since it is neither below zero nor above a limit.
    CHECK_FAILS_WITH(prune_count(4, std::nan("")), ErrorKind::Assertion, "[ERROR] prune ratio");
    // Sorted, the values are 0.05, 0.1, 0.2 and 0.5. The gate for a count of 2 is the third, so
    // the two to prune lie strictly below it.
    CHECK(prune_gate({0.1, 0.5, 0.2, 0.05}, 2) == 0.2);
    // When all values are to go, there is no next one to serve as gate, and infinity puts every
    // value below it.
    CHECK(std::isinf(prune_gate({0.1, 0.5}, 2)));
}

TEST_CASE("compression: a mask bit per non-zero weight and their fp16 words") {
    std::vector<double> w(20, 0.0);
    w[1] = 1.0;
    w[17] = -2.0;
    const compression::Compressed c = compression::compress(w, nullptr, nullptr);
    // The mask has one bit per weight in 16-bit words, so 20 weights take two. Weight 17 is bit 1
    // of the second word, which makes both words 0x0002; the zeros leave no value behind.
    REQUIRE(c.mask.size() == 2);
    CHECK(c.mask[0] == 0x0002);
    CHECK(c.mask[1] == 0x0002);
    CHECK(c.values == std::vector<uint16_t>{0x3C00, 0xC000});
    const double lo = -1.0, hi = 0.5;
    // The pointers carry optional bounds, null meaning none. Values are clipped before they are
    // encoded: 1.0 falls to 0.5 (0x3800) and -2.0 rises to -1.0 (0xBC00), while the mask's places
    // do not move.
    const compression::Compressed clipped = compression::compress(w, &lo, &hi);
    CHECK(clipped.values == std::vector<uint16_t>{0x3800, 0xBC00});
}

TEST_CASE("traffic spaces by the top bits of an address") {
    traffic::Traffic t;
    t.add_read(0x10000010, 8);   // DATA
    t.add_read(0x60000000, 4);   // WEIGHT
    t.add_write(0x40000000, 2);  // DATA_OUT
    t.add_read(0x20000000, 99);  // commands move no tensor data
    t.add_read(0xFFFFFFFE, 99);  // the parameter input neither
    // The index is not simply the top digit of the address: 0x1 counts at 0, 0x4 at 2 and 0x6 at
    // 4, since the command space 0x2 has no place of its own.
    CHECK(t.read[0] == 8);
    CHECK(t.read[4] == 4);
    CHECK(t.write[2] == 2);
    // The other read places stay zero, so neither 99-byte access was booked somewhere else and the
    // write was not counted as a read.
    CHECK(t.read[1] + t.read[2] + t.read[3] == 0);
}

namespace {

// A read as the decoder gives it: the command's place, kind, field, address and bytes.
struct Read {
    size_t command;
    std::string kind, field;
    int64_t addr, bytes;
    bool operator==(const Read& o) const {
        return command == o.command && kind == o.kind && field == o.field && addr == o.addr && bytes == o.bytes;
    }
};

std::vector<Read> reads_of(const std::vector<uint32_t>& words) {
    std::vector<Read> out;
    // Kind and field are copied into strings, so reads compare by text and can outlive the
    // decoder's result. The last argument names the stream, and it returns in the decoder's error
    // messages, as in "op's command 0".
    for (const CommandRead& r : command_reads(words.data(), words.size(), "op"))
        out.push_back({r.command, std::string(r.kind), std::string(r.field), r.addr, r.bytes});
    return out;
}

// doctest calls this overload when a comparison fails, so the message lists the reads instead of
// an opaque value.
doctest::String toString(const std::vector<Read>& reads) {
    std::string text;
    for (const Read& r : reads)
        text += "{" + std::to_string(r.command) + " " + r.kind + " " + r.field + " " + std::to_string(r.addr) + " " +
                std::to_string(r.bytes) + "} ";
    return text.c_str();
}

// A 3 x 3 kernel with stride 1 and a padding of 1 on all sides keeps the 4 x 5 plane. Scales of 1
// give a factor of 1, the largest that can be encoded, so the same request works for int8 and
// int16.
ConvRequest conv_request(const char* format, bool bias) {
    ConvRequest c;
    c.cmd_addr = 0x20000000;
    c.data_addr = 0x10000000;
    c.weight_addr = 0x60000100;
    c.out_addr = 0x10001000;
    c.use_bias = bias;
    c.data_shape = {2, 4, 5, 8};
    c.weight_shape = {3, 3, 8, 16};
    c.out_shape = {2, 4, 5, 16};
    const int64_t geometry[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    std::copy(geometry, geometry + 8, c.geometry);
    c.data_format = c.weight_format = c.out_format = format;
    c.data_scale = c.weight_scale = c.out_scale = 1.0;
    return c;
}

}  // namespace

TEST_CASE("the reads of the MAC-array commands, decoded from their words") {
    const mac::Geometry g{32, 32, 32};
    struct Case {
        const char* format;
        bool bias;
        int64_t element;
    };
    for (const Case& k : {Case{"int16", true, 2}, Case{"int16", false, 2}, Case{"int8", true, 1}}) {
        CAPTURE(k.format);
        CAPTURE(k.bias);
        // conv2d: 2 x 4 x 5 x 8 data; 3 x 3 x 8 x 16 filter taps, and 16 biases.
        CommandStream conv;
        build_conv(conv, conv_request(k.format, k.bias), false, g, false);
        // The biases travel in the weight block and count in its element size: 1152 taps and 16
        // biases are 1168 elements, or 2336 bytes in int16. Without a bias the read must end at
        // the last tap.
        const int64_t filter = 3 * 3 * 8 * 16 + (k.bias ? 16 : 0);
        CHECK(reads_of(conv.words()) == std::vector<Read>{{0, "conv2d", "data_addr", 0x10000000, 2 * 4 * 5 * 8 * k.element},
                                                          {0, "conv2d", "weight_addr", 0x60000100, filter * k.element}});
        // deconv: the weight shape names its output channels third.
        CommandStream deconv;
        ConvRequest d = conv_request(k.format, k.bias);
        // In and out channels change places against conv2d, and the byte count stays the same. The
        // bias still follows the 16 output channels, now the third dimension.
        d.weight_shape = {3, 3, 16, 8};
        build_conv(deconv, d, true, g, false);
        CHECK(reads_of(deconv.words()) == std::vector<Read>{{0, "deconv", "data_addr", 0x10000000, 2 * 4 * 5 * 8 * k.element},
                                                            {0, "deconv", "weight_addr", 0x60000100, filter * k.element}});
        // fc: 4 rows of 64 in; 64 x 32 weights in two row tiles, and 32 biases.
        FcRequest f;
        f.cmd_addr = 0x20000000;
        f.data_addr = 0x10000000;
        f.weight_addr = 0x60000040;
        f.out_addr = 0x10004000;
        f.use_bias = k.bias;
        f.data_shape = {4, 64};
        f.weight_shape = {64, 32};
        f.data_format = f.weight_format = f.out_format = k.format;
        f.data_scale = f.weight_scale = f.out_scale = 1.0;
        CommandStream fc;
        build_fc(fc, f, g, 32);
        // The two row tiles are read by one command, so the weights appear as a single block of
        // 2048 elements plus 32 biases.
        CHECK(reads_of(fc.words()) ==
              std::vector<Read>{{0, "fc", "data_addr", 0x10000000, 4 * 64 * k.element},
                                {0, "fc", "weight_addr", 0x60000040, (64 * 32 + (k.bias ? 32 : 0)) * k.element}});
        // ds_conv2d: 8 channels x 2 kernels of 3 x 3 taps over 6 x 5, each output channel's bias behind its
        // taps; the words carry the padded input's height and width (8 x 7), and that block is what it reads.
        DsRequest ds;
        ds.cmd_addr = 0x20000000;
        ds.data_addr = 0x10000000;
        ds.weight_addr = 0x60000200;
        ds.out_addr = 0x10001000;
        ds.use_bias = k.bias;
        ds.batch = 1;
        ds.channel = 8;
        ds.data_height = 6;
        ds.data_width = 5;
        ds.out_channel = 16;
        ds.out_height = 6;
        ds.out_width = 5;
        ds.weight_shape = {3, 3, 8, 2};
        ds.padding_top = ds.padding_bottom = ds.padding_left = ds.padding_right = 1;
        ds.data_format = ds.weight_format = ds.out_format = k.format;
        CommandStream depthwise;
        build_ds_conv2d(depthwise, ds, 32, 32, 8);
        CHECK(reads_of(depthwise.words()) ==
              std::vector<Read>{{0, "ds_conv2d", "data_addr", 0x10000000, 8 * 8 * 7 * k.element},
                                {0, "ds_conv2d", "weight_addr", 0x60000200, 16 * (9 + (k.bias ? 1 : 0)) * k.element}});
    }
    TransposeRequest t{64, 0x60000000, 512, 3, 12, 20, "int16"};
    CommandStream tr;
    build_transpose(tr, t, TransposeUnits{8, 8, 16});
    // One command covers all batches and tiles, so the read is the whole tensor: 3 x 12 x 20 x 2 =
    // 1440 bytes.
    CHECK(reads_of(tr.words()) == std::vector<Read>{{0, "transpose", "data_addr", 0x60000000, 3 * 12 * 20 * 2}});
}

TEST_CASE("the reads of the op commands, decoded from their words") {
    SUBCASE("tensor with tensor: both inputs, tile by tile, each in its own format") {
        ElementWiseRequest r{0x100, 0x60000000, 0x10000400, 0x40000000, 100, tensor_tensor_mode("Sub"),
                             "int8", "int16", "fp16", 1.0, 1.0, 1.0};
        CommandStream out;
        build_element_wise(out, r);
        // 100 elements split into 64 and 36, and the reads of each tile are listed before the next
        // tile's. The second tile starts 64 bytes on for int8 and 128 for int16.
        CHECK(reads_of(out.words()) == std::vector<Read>{{0, "tensor_tensor", "data0_addr", 0x60000000, 64},
                                                         {0, "tensor_tensor", "data1_addr", 0x10000400, 128},
                                                         {1, "tensor_tensor", "data0_addr", 0x60000040, 36},
                                                         {1, "tensor_tensor", "data1_addr", 0x10000480, 72}});
    }
    SUBCASE("the scalar first reads its tensor alone; a fill reads nothing") {
        ScalarRequest r{0x100, 0x60000010, 0x40000000, 40, reversed_scalar_mode("RDiv"), 0x4000, "fp16", "fp16", 1.0, 1.0};
        CommandStream reversed;
        build_reversed_scalar(reversed, r, BASE_FE_ADDR);
        // The parameter input stands in the first operand's place, but its address moves no data,
        // so the decoder reports the tensor alone, under data1_addr.
        CHECK(reads_of(reversed.words()) == std::vector<Read>{{0, "tensor_tensor", "data1_addr", 0x60000010, 80}});
        FillRequest f{0x100, 0x40000000, 40, "fp16"};
        CommandStream fill;
        build_fill(fill, f, BASE_FE_ADDR);
        CHECK(reads_of(fill.words()).empty());
    }
    SUBCASE("activations: PReLU reads its slopes as a second block, the others one input") {
        ActiveRequest a;
        a.cmd_addr = 0x100;
        a.out_addr = 0x40000000;
        a.length = 40;
        a.data0_addr = 0x10000000;
        a.data1_addr = 0x60000080;
        a.data0_format = a.data1_format = a.out_format = "fp16";
        a.data0_scale = a.data1_scale = a.out_scale = 1.0;
        a.mode = find_active_mode("PRelu");
        CommandStream prelu;
        build_active(prelu, a);
        CHECK(reads_of(prelu.words()) == std::vector<Read>{{0, "active", "data0_addr", 0x10000000, 80},
                                                           {0, "active", "data1_addr", 0x60000080, 80}});
        // data1_addr and its format stay set from the PReLU request. The missing second read shows
        // that the mode decides whether slopes are read, not the address in the request.
        a.mode = find_active_mode("Sigmoid");
        CommandStream sigmoid;
        build_active(sigmoid, a);
        CHECK(reads_of(sigmoid.words()) == std::vector<Read>{{0, "active", "data0_addr", 0x10000000, 80}});
    }
    SUBCASE("batch norm and tensor with vector: the tensor as a block, each vector `channel` elements") {
        auto operand = [](int64_t addr, const char* format) { return Operand{"", "", "", "", "", "", addr, format, 1.0}; };
        ChannelRequest r;
        r.cmd_addr = 0x100;
        r.shape = {10, 40};
        r.inputs = {operand(0x10000000, "int8"), operand(0x60000400, "fp16"), operand(0x60000800, "int16")};
        r.output.addr = 0x40000000;
        r.output.format = "fp16";
        r.output.scale = 1.0;
        CommandStream bn;
        build_batch_norm(bn, r, 64);
        // The tensor is 10 x 40 int8 elements, 400 bytes. Each vector has one element per channel,
        // so 40 elements of two bytes, fp16 or int16, make 80 bytes and do not grow with the
        // pixels.
        CHECK(reads_of(bn.words()) == std::vector<Read>{{0, "bn", "data0_addr", 0x10000000, 400},
                                                        {0, "bn", "data1_addr", 0x60000400, 80},
                                                        {0, "bn", "data2_addr", 0x60000800, 80}});
        r.inputs.pop_back();
        r.mode = tensor_vector_mode("Mul");
        CommandStream tv;
        build_tensor_vector(tv, r, 64);
        CHECK(reads_of(tv.words()) == std::vector<Read>{{0, "tensor_vector", "data0_addr", 0x10000000, 400},
                                                        {0, "tensor_vector", "data1_addr", 0x60000400, 80}});
    }
    SUBCASE("a copy reads a block at its strides: rows of a wider plane") {
        copy::CopyRequest r;
        r.cmd_addr = 256;
        r.data_addr = 0x60000000;
        r.out_addr = 512;
        r.data_format = r.out_format = "fp16";
        r.shape = {2, 3, 8};
        r.data_channel_bias_width = 16;  // each pixel 16 elements apart in the source
        r.out_channel_bias_width = 8;
        r.data_width_bias_width = r.out_width_bias_width = 1;
        copy::CopyParams p{f32(1.0f), f32(1.0f), 64};
        CommandStream out;
        copy::append_copy_cmds(out, r, copy::copy_geometry(r), p);
        // 2 rows of 3 pixels 16 elements apart, 8 elements each: up to the last row's last element.
        CHECK(reads_of(out.words()) == std::vector<Read>{{0, "copy", "data_addr", 0x60000000, (1 * 48 + 2 * 16 + 8) * 2}});
    }
    SUBCASE("conversions read their source in its own element size; pooling, reduction and scalars one block") {
        ConversionRequest c{0x100, 0x60000000, 0x40000000, 20, 1.0, 1.0};
        CommandStream to_int8, to_fp32;
        build_f32_conversion(to_int8, F32Conversion::Fp32ToInt8, c);
        build_f32_conversion(to_fp32, F32Conversion::Fp16ToFp32, c);
        // The same 20 elements are 80 bytes as fp32 and 40 as fp16; the element size follows the
        // conversion named in the words.
        CHECK(reads_of(to_int8.words()) == std::vector<Read>{{0, "conversion", "data_addr", 0x60000000, 80}});
        CHECK(reads_of(to_fp32.words()) == std::vector<Read>{{0, "conversion", "data_addr", 0x60000000, 40}});
        PoolRequest p{0x100, 0x10000000, 0x40000000, "fp16", "fp16", 1.0, 1.0, 4, 6, 16, 1, 2, 3, 0x3555, 16, 16, 6, 3};
        CommandStream pool;
        build_pool(pool, p, 64);
        // Pooling windows are not counted one by one: the read is the input block of 4 x 6 x 16
        // elements at two bytes, 768 in all.
        CHECK(reads_of(pool.words()) == std::vector<Read>{{0, "pool", "data_addr", 0x10000000, 4 * 6 * 16 * 2}});
        ScalarRequest s{0x100, 0x60000000, 0x40000000, 40, tensor_scalar_mode("Minimum"), 0x3C00, "fp16", "fp16", 1.0, 1.0};
        CommandStream scalar;
        build_tensor_scalar(scalar, s);
        CHECK(reads_of(scalar.words()) == std::vector<Read>{{0, "tensor_scalar", "data_addr", 0x60000000, 80}});
    }
}

TEST_CASE("the decoder reads a stream in the packed form as in the chained, MCU and TIME read nothing") {
    const mac::Geometry g{32, 32, 32};
    CommandStream out;
    build_conv(out, conv_request("int16", true), false, g, false);
    build_mcu_cmd(out, 64, 256, 7);
    build_time_cmd(out, 0x20000000, 4097);
    ElementWiseRequest r{0x100, 0x60000000, 0x10000400, 0x40000000, 40, tensor_tensor_mode("Add"),
                         "fp16", "fp16", "fp16", 1.0, 1.0, 1.0};
    build_element_wise(out, r);
    const std::vector<Read> chained = reads_of(out.words());
    // The convolution reads data and weights, the addition its two inputs. MCU and TIME add no
    // read but keep their numbers, so the addition is command 3.
    REQUIRE(chained.size() == 4);
    CHECK(chained[2] == Read{3, "tensor_tensor", "data0_addr", 0x60000000, 80});
    // The packed form leaves out the next-address words, which makes every command shorter. The
    // decoder has to find the boundaries from each command's kind, and the command numbers must
    // come out the same.
    CHECK(reads_of(chain::remove_next_addr(out.words())) == chained);

    std::vector<uint32_t> unknown = out.words();
    // The low byte of word 0 is the type id, and 0x45 is 69. The decoder must stop here, as
    // without a known kind it cannot tell how long the command is.
    unknown[0] = (unknown[0] & ~0xFFu) | 0x45u;
    CHECK_FAILS_WITH(reads_of(unknown), ErrorKind::Assertion, "[BUG] op's command 0 has the type id 69");
    // Removing one word cuts the last op command short. The decoder has to notice this and name
    // command 3 before it reads past the end of the words.
    std::vector<uint32_t> cut(out.words().begin(), out.words().end() - 1);
    CHECK_FAILS_WITH(reads_of(cut), ErrorKind::Assertion, "[BUG] op's command words end inside its op command 3");
}
