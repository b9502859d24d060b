// The pooling, copy, fill and reduction lowering: each form against words composed by hand
// from the field tables' bit ranges (fp16 formats, code 0; every scale 1.0, 0x3F800000),
// chained at CMD 0x100, and its traffic; the reduction's passes and their scratch layout.
#include <vector>

#include "commands/instr_gen/field_table.hpp"
#include "commands/instr_gen/tables_data_move.hpp"
#include "lowering/data_move.hpp"
#include "lowering/pooling.hpp"
#include "lowering/reduction.hpp"
#include "test_support.hpp"

using namespace npu;
using namespace npu::lower;

namespace {

constexpr uint32_t ONE = 0x3F800000;  // fp32 1.0
// Each base address has its low bits clear, so OR-ing in an offset is the same as adding it. The
// high bits pick the memory space the traffic is booked under.
constexpr int64_t DATA = 0x10000000, OUT = 0x40000000, CMD = 0x20000000;
constexpr int DATA_SPACE = 0, OUT_SPACE = 2;  // their places in the traffic's spaces

using Words = std::vector<uint32_t>;

// Field `f` of the command that starts at word `first`.
int64_t field(const Words& words, size_t first, const instr::Field& f) {
    // The end bit is inclusive, hence the + 1: a field at 23:20 gives the mask 0xF. The shift is
    // done in 64 bits so that a field filling a whole word does not shift a 32-bit value by 32,
    // which is undefined.
    const uint64_t mask = (uint64_t{1} << (f.end - f.begin + 1)) - 1;
    return static_cast<int64_t>((words.at(first + f.word) >> f.begin) & mask);
}

}  // namespace

TEST_CASE("pooling: windows over the plane, the average dividing by the window's fp16 size") {
    // 2 x 3 windows over 4 rows of 6 pixels of 16 channels
    PoolForm f = window_pool(true, DATA, OUT, {1, 4, 6, 16}, 2, 3);
    // The divisor is the window's element count, 2 x 3 = 6, encoded as fp16 because the parameter
    // field takes a 16-bit code.
    CHECK(f.pool_h_w == 0x4600);  // fp16 6.0
    CHECK((f.data_channel_bias_width == 16 && f.out_channel_bias_width == 16));
    // Row strides are given here in pixels; the command words hold them times the channel stride,
    // 6 x 16 = 0x60 and 2 x 16 = 0x20, counted in elements and not bytes.
    CHECK((f.data_width_bias_width == 6 && f.out_width_bias_width == 2));
    CommandRun run(0x100);
    pool(run, f, Settings{});
    // The form is an output too: the call writes back the address its first command was given.
    CHECK(f.cmd_addr == (CMD | 0x100));
    // pool_mode 1 at 22, proc 1; height 4, width 6, channel 16; strides 16 / 16, 96 / 32;
    // pool_height 2 at 23:20, pool_width 3 at 19:16, para 0x4600
    CHECK(run.stream().words() == Words{0x101, CMD | 0x144, DATA, 0, 0, OUT, 0x00400001, 0x00400610, 0x00100010, 0x60,
                                        0x20, 0x00234600, 0, ONE, ONE, 0, 0});
    // Traffic counts bytes, so each fp16 element adds 2.
    CHECK(run.traffic().read[DATA_SPACE] == 4 * 6 * 16 * 2);
    CHECK(run.traffic().write[OUT_SPACE] == 2 * 2 * 16 * 2);  // one value per window

    SUBCASE("the maximum: mode 0, no parameter; the batch folded into the height") {
        PoolForm m = window_pool(false, DATA, OUT, {2, 4, 4, 8}, 2, 2);
        CommandRun max_run(0);
        pool(max_run, m, Settings{});
        const Words& w = max_run.stream().words();
        CHECK(w.at(6) == 0x00000001);
        // Batch 2 x height 4 gives 8 rows. Windows cannot straddle two images here, as the height
        // of 4 is a multiple of the window's 2.
        CHECK(field(w, 0, NPU_FIELD(instr::tables::POOL, "height")) == 8);
        // Only the window size, 2 x 2, is left in this word: a maximum has nothing to divide by,
        // so the low 16 bits stay zero.
        CHECK(w.at(11) == 0x00220000);
    }
    SUBCASE("channels beyond the unit: one command per group, chained") {
        PoolForm wide = window_pool(false, DATA, OUT, {1, 2, 2, 80}, 2, 2);
        CommandRun wide_run(0x100);
        pool(wide_run, wide, Settings{});
        const Words& w = wide_run.stream().words();
        // REQUIRE stops the test here if the count is off, before the fixed offsets below are
        // read.
        REQUIRE(wide_run.stream().size() == 2);
        CHECK(field(w, 0, NPU_FIELD(instr::tables::POOL, "channel")) == 64);
        // A command is 17 words, so index 17 is the first word of the second one. 80 channels
        // split into 64 and a remainder of 16.
        CHECK(field(w, 17, NPU_FIELD(instr::tables::POOL, "channel")) == 16);
        CHECK(w.at(17 + 1) == (CMD | (0x100 + 2 * 68)));  // the second command's next address
        // Slices are cut along the innermost dimension, so the second starts 64 elements x 2 bytes
        // = 128 bytes in, while the strides still step over the full 80 channels.
        CHECK(w.at(17 + 2) == DATA + 64 * 2);              // its slice starts 64 channels in
        CHECK(w.at(17 + 5) == OUT + 64 * 2);
    }
    SUBCASE("a plane larger than one command holds is refused in the user's words") {
        // The limit is 4095 rows, but the advice must keep windows whole: the largest multiple of
        // 2 below it is 4094.
        PoolForm tall = window_pool(false, DATA, OUT, {1, 5000, 2, 8}, 2, 2);
        CommandRun tall_run(0);
        CHECK_FAILS_WITH(pool(tall_run, tall, Settings{}), ErrorKind::Value,
                         "its input is 5000 rows high (batch 1 x height 5000), where the NPU's pooling commands take "
                         "4095 at most: split the input along its height (or its batch) into parts of 4094 rows or "
                         "fewer, a whole number of windows each");
        // With 3-wide windows the advised part equals the limit itself, since 4095 = 3 x 1365.
        PoolForm wide = window_pool(false, DATA, OUT, {2, 3, 4096, 8}, 3, 3);
        CHECK_FAILS_WITH(pool(tall_run, wide, Settings{}), ErrorKind::Value,
                         "its input is 4096 positions wide, where the NPU's pooling commands take 4095 at most: split "
                         "the input along its width into parts of 4095 positions or fewer");
        // Neither dimension is too large alone; the product 2 x 2048 = 4096 is what passes the
        // limit, so the message must show both factors.
        PoolForm batched = window_pool(false, DATA, OUT, {2, 2048, 2, 8}, 2, 2);  // the batch joins the rows
        CHECK_FAILS_WITH(pool(tall_run, batched, Settings{}), ErrorKind::Value,
                         "its input is 4096 rows high (batch 2 x height 2048)");
    }
}

TEST_CASE("copy: a whole tensor as one row of pixels, cut by the channel unit") {
    SUBCASE("32 pixels of 8 channels: one command, a row of 32 pixels") {
        CopyForm f = whole_copy(DATA, OUT, {2, 4, 4, 8});
        // The leading dimensions fold into one row, 2 x 4 x 4 = 32 pixels, and the last stays as
        // the channels.
        CHECK(f.shape == Shape{1, 32, 8});
        CommandRun run(0x100);
        copy(run, f, Settings{});
        CHECK(f.cmd_addr == (CMD | 0x100));
        // proc 2; height 1, width 32, channel 8; channel strides 8 / 8, row strides 256 / 256
        CHECK(run.stream().words() == Words{0x101, CMD | 0x144, DATA, 0, 0, OUT, 0x00000002, 0x00102008,
                                            0x00080008, 0x100, 0x100, 0, 0, ONE, ONE, 0, 0});
        CHECK(run.traffic().read[DATA_SPACE] == 2 * 4 * 4 * 8 * 2);
        CHECK(run.traffic().write[OUT_SPACE] == 2 * 4 * 4 * 8 * 2);
    }
    SUBCASE("200 channels: groups of 64, 64, 64 and 8, each 64 channels further") {
        CopyForm f = whole_copy(DATA, OUT, {3, 200});
        CommandRun run(0);
        copy(run, f, Settings{});
        const Words& w = run.stream().words();
        REQUIRE(run.stream().size() == 4);
        for (size_t i = 0; i < 4; ++i) {
            // The groups add up to the whole tensor: 3 x 64 + 8 = 200.
            CHECK(field(w, 17 * i, NPU_FIELD(instr::tables::COPY, "channel")) == (i < 3 ? 64 : 8));
            // 64 channels of 2 bytes make 128 bytes per group, on the input and output sides
            // alike.
            CHECK(w.at(17 * i + 2) == DATA + 128 * i);
            CHECK(w.at(17 * i + 5) == OUT + 128 * i);
        }
    }
    SUBCASE("a scalar is one element; an empty tensor no command") {
        CHECK(whole_copy(DATA, OUT, {}).shape == Shape{1, 1, 1});
        CopyForm empty = whole_copy(DATA, OUT, {2, 0, 8});
        // The zero survives the folding, which is how the copy below knows there is nothing to
        // emit.
        CHECK(empty.shape == Shape{1, 0, 8});
        CommandRun run(0);
        copy(run, empty, Settings{});
        CHECK(run.stream().size() == 0);
    }
    SUBCASE("held to the entry checks") {
        CopyForm f = whole_copy(DATA, OUT, {4, 8});
        // The shape is overwritten after the form is built, so the check under test is the one
        // made by the copy itself.
        f.shape = {1, -4, 8};
        CommandRun run(0);
        CHECK_FAILS_WITH(copy(run, f, Settings{}), ErrorKind::Assertion,
                         "[ERROR] gen_op_cmd Copy: shape [1, -4, 8] has a negative dimension");
    }
}

TEST_CASE("fill: zeros from the parameter input, flat tiling") {
    FillForm f;
    f.out_addr = OUT;
    f.shape = {40};
    CommandRun run(0x100);
    fill(run, f);
    CHECK(f.cmd_addr == (CMD | 0x100));
    // 0xFFFFFFFE stands where a data address would, selecting the parameter input; the parameter
    // word is 0, and so are the scales.
    CHECK(run.stream().words() == Words{0x101, CMD | 0x144, 0xFFFFFFFE, 0, 0, OUT, 0x00000002, 0x00100128, 0x00280028,
                                        0x28, 0x28, 0, 0, 0, 0, 0, 0});
    CHECK(run.traffic().write[OUT_SPACE] == 80);
    // The value comes from the command itself, so no memory is read.
    CHECK(run.traffic().read[DATA_SPACE] == 0);
    FillForm empty;
    empty.shape = {4, 0};
    fill(run, empty);
    // The run still holds the one command from the first fill: an empty shape adds neither a
    // command nor traffic.
    CHECK(run.stream().size() == 1);
    CHECK(run.traffic().write[OUT_SPACE] == 80);
}

TEST_CASE("reduce: one pass, classified by its shape and axis") {
    SUBCASE("Min over 40 values: mode 2 at 10:9, axis 0, proc 3; one output value, para fp16 1.0") {
        ReduceForm f;
        f.reduce_type = "Min";
        f.data_addr = DATA;
        f.out_addr = OUT;
        f.tmp_addr = DATA | 0x8000;
        f.shape = {40};
        CommandRun run(0x100);
        reduce(run, f, Settings{});
        // The strides differ between the sides: 40 elements per row going in, 1 coming out.
        CHECK(run.stream().words() == Words{0x101, CMD | 0x144, DATA, 0, 0, OUT, 0x00000403, 0x00100128, 0x00280001,
                                            0x28, 0x1, 0x3C00, 0, ONE, ONE, 0, 0});
        CHECK(run.traffic().read[DATA_SPACE] == 80);
        CHECK(run.traffic().write[OUT_SPACE] == 2);
        // 40 values fit in one group of 64, so no partial results are needed and the scratch
        // address goes unused.
        CHECK(reduce_tmp_size({40}, 0) == 0);
    }
    SUBCASE("200 values: partial sums of groups of 64 through the scratch, then their sum") {
        // 200 values make groups of 64, 64, 64 and 8: four partial results of 2 bytes each.
        CHECK(reduce_tmp_size({200}, 0) == 4 * 2);
        ReduceForm f;
        f.reduce_type = "Sum";
        f.data_addr = DATA;
        f.out_addr = OUT;
        f.tmp_addr = DATA | 0x8000;
        f.shape = {200};
        CommandRun run(0);
        reduce(run, f, Settings{});
        const Words& w = run.stream().words();
        REQUIRE(run.stream().size() >= 2);
        // The number of commands is not fixed by this test, so the last one is located from the
        // stream's size.
        const size_t last = 17 * (run.stream().size() - 1);
        CHECK(w.at(5) == (DATA | 0x8000));    // the first partial result
        CHECK(w.at(last + 2) == (DATA | 0x8000));  // the last command reads the partials
        CHECK(w.at(last + 5) == OUT);
        // Partial results land in the data space, which leaves only the final fp16 value counted
        // in the output space.
        CHECK(run.traffic().write[OUT_SPACE] == 2);
    }
    SUBCASE("a channel unit other than 64 is refused where groups of 64 are laid out") {
        ReduceForm f;
        f.reduce_type = "Sum";
        f.shape = {200};
        Settings s;
        // The scratch layout assumes groups of 64, so another unit would make the partial results
        // disagree with their reserved size.
        s.op_unit_channel = 32;
        CommandRun run(0);
        CHECK_FAILS_WITH(reduce(run, f, s), ErrorKind::Assertion, "Config.OP_FP16_UNIT_CHANNEL must be 64, not 32");
    }
}

TEST_CASE("reduction: passes chained through the scratch, each reading the one before") {
    // [2, 3, 4, 5, 1] along 3 (across 5 values at each of 24 positions: 48 bytes of partial
    // results, a result of 24 values), then [2, 3, 4, 1, 1] along 1 (across rows)
    Reduction r;
    r.reduce_type = "Mean";
    r.data_addr = 0x30000010;
    r.out_addr = OUT | 0x400;
    r.tmp_offset = 0x1000;
    r.shape = {2, 3, 4, 5, 1};
    r.axes = {3, 1};
    CHECK(reduce_tmp_size(r.shape, 3) == 48);
    CHECK(reduce_tmp_size({2, 3, 4, 1, 1}, 1) == 0);
    // The first pass needs 48 bytes for its partial results and 24 x 2 for its own result, which
    // the second pass reads; the second needs no partials.
    CHECK(reduction_tmp_size(r.shape, r.axes) == 48 + 24 * 2);
    CommandRun run(0x80);
    reduction(run, r, Settings{});

    // The expected run starts at the same address, because each command embeds the address of the
    // next and the words would differ otherwise.
    CommandRun expected(0x80);
    ReduceForm first;
    first.reduce_type = "Mean";
    first.shape = r.shape;
    first.axis = 3;
    first.data_addr = r.data_addr;
    first.tmp_addr = DATA | 0x1000;
    // The intermediate result sits directly behind the first pass's 48 bytes of partials, at
    // offset 0x1030.
    first.out_addr = DATA | (0x1000 + 48);
    reduce(expected, first, Settings{});
    const int64_t first_words = static_cast<int64_t>(expected.stream().words().size());
    ReduceForm second = first;
    // A reduced axis is kept with size 1, so axis 1 still means the same dimension in the second
    // pass.
    second.shape = {2, 3, 4, 1, 1};
    second.axis = 1;
    second.data_addr = DATA | (0x1000 + 48);
    // Past the partials and the intermediate result, at offset 0x1060; this pass has a scratch
    // size of zero, but its address still follows the layout.
    second.tmp_addr = DATA | (0x1000 + 48 + 48);
    second.out_addr = OUT | 0x400;
    reduce(expected, second, Settings{});
    CHECK(run.stream().words() == expected.stream().words());
    CHECK(run.traffic().write == expected.traffic().write);
    // The second pass begins where the first one's words end, at 4 bytes a word.
    CHECK(second.cmd_addr == (CMD | (0x80 + 4 * first_words)));
    CHECK(reduction_tmp_size({6}, {}) == 0);
}
