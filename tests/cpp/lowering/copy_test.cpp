// The data moves of the lowering: copies (one request, and a copy plan's requests run on
// the memory model), the fp16-to-fp32 conversion and the MCU command, against words
// composed by hand from the field tables' bit ranges (fp16, scales 1.0 = 0x3F800000).
#include <string>
#include <vector>

#include "commands/instr_gen/tables_conversion.hpp"
#include "commands/instr_gen/tables_mcu_time.hpp"
#include "lowering/copy.hpp"
#include "memory_model.hpp"

using namespace npu;
using namespace npu::lower;
using lowering_test::field;
using lowering_test::iota_values;
using lowering_test::Memory;
namespace plan = npu::ir::copy_plan;

TEST_CASE("copy: one request cut along the channel, composed from the field table") {
    CopyForm f;
    f.data_addr = 0x30000000;
    f.out_addr = 0x10000200;
    f.shape = {2, 3, 80};
    f.data_channel_bias_width = 80;
    f.out_channel_bias_width = 160;
    // The run starts at byte offset 0x100 of the command space based at 0x20000000. A copy command
    // is 17 words, 68 bytes or 0x44, so the two commands link to 0x20000144 and 0x20000188.
    CommandRun run(0x100);
    copy(run, f, Settings{});
    CHECK(f.cmd_addr == 0x20000100);
    // 6 contiguous pixels as one row of 6 (height 1, width 6); 64 channels, then 16 from element 64
    // (128 bytes on); op_type 1 with clr_cache on the first; proc 2, fp16 in and out (format codes 0);
    // c strides 80/160, wc strides 6 x 80 / 6 x 160; scales 1.0.
    const std::vector<uint32_t> first = {0x101, 0x20000144, 0x30000000, 0, 0, 0x10000200, 2, (1u << 20) | (6u << 8) | 64,
                                         (80u << 16) | 160, 480, 960, 0, 0, 0x3F800000, 0x3F800000, 0, 0};
    // Only these words change in the second command. Both addresses move on by 64 elements of 2
    // bytes, 0x80, the channel count drops to the remaining 80 - 64 = 16, and bit 8 of word 0 is
    // set on the first command alone.
    std::vector<uint32_t> second = first;
    second[0] = 0x001;
    second[1] = 0x20000188;
    second[2] = 0x30000080;
    second[5] = 0x10000280;
    second[7] = (1u << 20) | (6u << 8) | 16;
    std::vector<uint32_t> both = first;
    both.insert(both.end(), second.begin(), second.end());
    CHECK(run.stream().words() == both);
    CHECK(run.next_cmd_addr() == 0x20000188);
    // Traffic counts the elements moved, 960 bytes each way, and not the wider span that the
    // output stride of 160 covers.
    CHECK(run.traffic().read[1] == 2 * 3 * 80 * 2);  // DATA_IN
    CHECK(run.traffic().write[0] == 2 * 3 * 80 * 2);  // DATA

    SUBCASE("a channel unit of 32 cuts the same request in three") {
        // 80 channels now split into 32, 32 and 16. The third command starts at word 2 * 17 = 34
        // and reads from element 64, again 0x80 bytes on.
        Settings s;
        s.op_unit_channel = 32;
        CommandRun thirds(0);
        copy(thirds, f, s);
        REQUIRE(thirds.stream().size() == 3);
        CHECK(field(thirds.stream().words(), 34, instr::field_of(instr::tables::COPY, "channel")) == 16);
        CHECK(field(thirds.stream().words(), 34, instr::field_of(instr::tables::COPY, "data_addr")) == 0x30000080);
    }
}

TEST_CASE("copy_rows: the planner's requests, chained, put every row where it belongs") {
    struct Case {
        plan::Rows rows;
        const char* what;
    };
    // Each entry gives the row count, the row length, then the source and destination pitches, all
    // in elements. The two channel strides share one 32-bit word, 16 bits each, so pitches such as
    // 70001 or 65537 * 3 do not fit there and must be expressed another way.
    const Case cases[] = {
        {{2, 3, 3, 8}, "rows into a wider output"},
        {{3, 70001, 70001, 70004}, "rows beyond a channel stride, of a prime length"},
        {{5000, 2, 5, 2}, "more rows than one command takes"},
        {{2, 65537 * 2, 65537 * 3, 65537 * 2}, "pitches beyond a channel stride with a common factor"},
        {{1, 0, 0, 0}, "nothing to move"},
    };
    for (const Case& c : cases) {
        CAPTURE(c.what);
        const plan::Rows& r = c.rows;
        const int64_t src = 0x30000000, dst = 0x10000000;
        // Each case needs a fresh memory, because the cell count below is compared with exactly
        // the source elements plus the row elements written. A stray write into the gap between
        // output rows would add cells.
        Memory m;
        m.write(src, iota_values(r.rows * r.src_pitch));
        CommandRun run(0x40);
        copy_rows(run, r, src, dst, Settings{});
        m.run(run);
        for (int64_t i = 0; i < r.rows; ++i)
            CHECK(m.read(dst + 2 * i * r.dst_pitch, r.length) ==
                  m.read(src + 2 * i * r.src_pitch, r.length));
        // nothing written past a row's length
        CHECK(m.cells() == static_cast<size_t>(r.rows * r.src_pitch + r.rows * r.length));
        // However many commands the plan takes, the total must equal the payload, so an element
        // copied twice would show here.
        CHECK(run.traffic().write[0] == r.rows * r.length * 2);
        CHECK(run.traffic().read[1] == r.rows * r.length * 2);
        // every command follows the one before it
        size_t at = 0;
        for (const instr::CommandKind* k : run.stream().kinds()) {
            const int64_t next = field(run.stream().words(), at, instr::field_of(instr::tables::COPY, "next_cmd_addr"));
            // The position moves past the command before the comparison, so each link must name
            // the address right behind its own command. After a first command of 17 words that is
            // 0x20000040 + 68 = 0x20000084.
            at += static_cast<size_t>(k->ins_num);
            CHECK(next == 0x20000040 + static_cast<int64_t>(at) * 4);
        }
    }
}

TEST_CASE("copy_blocks: a block's offsets count elements after the source and the destination") {
    plan::Block b;
    b.shape = {1, 4};
    b.data_channel = b.out_channel = 4;
    // Offsets are in elements and addresses in bytes, so 10 and 3 become 20 and 6 bytes in the
    // fp16 copy. Passing the block twice also shows that a list of blocks is chained into a single
    // run.
    b.src_offset = 10;
    b.dst_offset = 3;
    CommandRun run(0);
    copy_blocks(run, {b, b}, 0x10000000, 0x10001000, Settings{});
    REQUIRE(run.stream().size() == 2);
    const auto& t = instr::tables::COPY;
    CHECK(field(run.stream().words(), 0, instr::field_of(t, "data_addr")) == 0x10000000 + 20);
    CHECK(field(run.stream().words(), 0, instr::field_of(t, "out_addr")) == 0x10001000 + 6);
    CHECK(field(run.stream().words(), 17, instr::field_of(t, "next_cmd_addr")) == 0x20000000 + 34 * 4);
}

TEST_CASE("copy: the entry checks, and a region that holds nothing") {
    CopyForm f;
    f.shape = {2, -3, 4};
    f.data_channel_bias_width = f.out_channel_bias_width = 4;
    CommandRun run(0);
    CHECK_FAILS_WITH(copy(run, f, Settings{}), ErrorKind::Assertion,
                     "[ERROR] gen_op_cmd Copy: shape [2, -3, 4] has a negative dimension");
    CommandRun unplaced(-1);
    // The shape is made valid again so that the unplaced run is the only thing left to refuse.
    f.shape = {2, 3, 4};
    CHECK_FAILS_WITH(copy(unplaced, f, Settings{}), ErrorKind::Assertion, "[ERROR] gen_op_cmd Copy: cmd_addr -1");
    // A zero extent is no error, unlike a negative one: it adds neither commands nor traffic. The
    // run is the one from the first refusal, so its size of 0 also shows that the refused copy
    // left nothing behind.
    f.shape = {2, 0, 4};
    copy(run, f, Settings{});
    CHECK(run.stream().size() == 0);
    CHECK(run.traffic().read == instr::traffic::Traffic{}.read);
    CHECK(run.traffic().write == instr::traffic::Traffic{}.write);
}

TEST_CASE("fp16_to_fp32: the conversion's words and its bytes") {
    // 20 elements in one 1 x 1 x 20 block; format_proc_mode 1 at bit 19, proc 7, no scales
    Fp16ToFp32Form f;
    f.data_addr = 0x10000000;
    f.out_addr = 0x40000000;
    f.shape = {20};
    CommandRun run(0x100);
    fp16_to_fp32(run, f);
    // Word 6 is 1 << 19 with 7 in the low bits. Word 7 packs height 1, width 1 and channel 20, and
    // the strides after it are all 20 elements.
    CHECK(run.stream().words() == std::vector<uint32_t>{0x101, 0x20000144, 0x10000000, 0, 0, 0x40000000, 0x00080007,
                                                        0x00100114, 0x00140014, 0x14, 0x14, 0, 0, 0, 0, 0, 0});
    CHECK(f.cmd_addr == 0x20000100);
    // The same 20 elements count 2 bytes each when read and 4 each when written, so the two sides
    // of the traffic differ.
    CHECK(run.traffic().read[0] == 40);
    CHECK(run.traffic().write[2] == 80);
}

TEST_CASE("mcu: the command that names the structure and the routine") {
    McuForm f;
    f.mcu_struct_addr = 0x80000100;
    f.mcu_type_id = 7;
    CommandRun run(0x40);
    mcu(run, f);
    // This command is 4 words long, so the run at 0x40 links to 0x50. The structure's address is
    // passed along without counting as traffic.
    CHECK(run.stream().words() == std::vector<uint32_t>{0x102, 0x20000050, 0x80000100, 7});
    CHECK(f.cmd_addr == 0x20000040);
    CHECK(run.traffic().read == instr::traffic::Traffic{}.read);
    f.mcu_type_id = 1 << 16;  // wider than the routine field
    CHECK_FAILS_WITH(mcu(run, f), ErrorKind::Assertion, "sub_id");
}

TEST_CASE("a run's commands become an operator's, or follow the commands it holds") {
    // The second run starts at 0x50 because the first holds one 16-byte command from 0x40. Its
    // links are fixed when it is built, so the appended words only chain correctly with that
    // offset.
    CommandRun first(0x40), second(0x50);
    McuForm f;
    mcu(first, f);
    mcu(second, f);
    Fp16ToFp32Form conversion;
    conversion.data_addr = 0x10000000;
    conversion.out_addr = 0x40000000;
    conversion.shape = {20};
    fp16_to_fp32(second, conversion);
    ir::Operator op("op");
    // Leftover words and kinds show that storing replaces what the operator held, while the append
    // further down keeps it.
    op.cmd_words = {9, 9};
    op.cmd_kinds = {"stale"};
    store_commands(op, first);
    CHECK(op.cmd_words == first.stream().words());
    CHECK(op.cmd_kinds == std::vector<std::string>{"mcu"});
    append_commands(op, second);
    std::vector<uint32_t> both = first.stream().words();
    both.insert(both.end(), second.stream().words().begin(), second.stream().words().end());
    CHECK(op.cmd_words == both);
    std::vector<std::string> kinds{"mcu"};
    for (const instr::CommandKind* k : second.stream().kinds()) kinds.emplace_back(k->name);
    CHECK(op.cmd_kinds == kinds);
    CHECK(kinds.size() == 3);
}
