// The element-wise commands of the first generation against the native library stand-in
// opened as a shared object: each form's commands in order, with the operands, lengths
// and append flags the operators hand the library, read back from the image's words.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/fp16.hpp"
#include "firstgen/native_cmdlib/native_writer.hpp"
#include "firstgen/ops/arith_writes.hpp"
#include "platform/native_cmdlib/image_format.hpp"
#include "native_fixture.hpp"
#include "test_support.hpp"

using namespace npu;
using namespace npu::firstgen;
using namespace npu::native;
using namespace npu::native_image;
using npu::firstgen::testing::standin;

namespace {

using testing::Image;

// A vector operand takes three words in a command's fields: the area it lies in, its offset there
// in bytes, and its length in elements. The order matters, because the tests compare the fields
// word for word.
std::vector<uint32_t> vec(uint32_t type, uint32_t offset, uint32_t length) { return {type, offset, length}; }
// Appends the parts in the order given, so a test can mix vec() operands with plain words such as
// the {9, 5, 4} of the convolution form.
std::vector<uint32_t> join(std::vector<std::vector<uint32_t>> parts) {
    std::vector<uint32_t> out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace

// 12 elements over 3 give four commands, each computing one slice of 3. Both input lengths are
// counts of elements while the offsets are bytes, which is why the two move in different units
// below.
TEST_CASE("arith writes: the npu form repeats the smaller input over the larger one's slices") {
    Image image(standin());
    int32_t tail = -1;
    // With 1 as the third argument even the first command carries the append flag, as the loop
    // checks for all four. The broadcast test passes 0 and finds its first command without it.
    CommandCursor cmds(standin(), 0, 1, &tail);
    // [3] - [4, 3]: input 0 read at one place, input 1 and the output stepping on
    write_sliced_arith(cmds, ArithCommand::Sub, Place{CPU_IN_ADDR, 0}, 3, Place{CPU_COMMON_ADDR, 100}, 12,
                       Place{CPU_OUT_ADDR, 8}, 2);
    const auto commands = image.commands();
    REQUIRE(commands.size() == 4);
    for (size_t i = 0; i < 4; ++i) {
        CAPTURE(i);
        CHECK(commands[i].kind == KIND_SUB);
        CHECK(commands[i].append);
        // A slice of 3 elements of 2 bytes moves the offsets by 6. At i = 3 the step is 18, so
        // input 1 is read at 118 and the output written at 26, while input 0 is still read at 0.
        const uint32_t step = static_cast<uint32_t>(6 * i);
        CHECK(commands[i].fields == join({vec(CPU_IN_ADDR, 0, 3), vec(CPU_COMMON_ADDR, 100 + step, 3),
                                          vec(CPU_OUT_ADDR, 8 + step, 3)}));
    }
    int32_t other = -1;
    CommandCursor refused(standin(), 0, 0, &other);
    // 6 elements do not divide into slices of 4, so the form refuses the sizes instead of leaving
    // a remainder uncomputed.
    CHECK_FAILS_WITH(write_sliced_arith(refused, ArithCommand::Add, Place{CPU_IN_ADDR, 0}, 4, Place{CPU_IN_ADDR, 64},
                                        6, Place{CPU_OUT_ADDR, 0}, 2),
                     ErrorKind::Assertion, "[BUG] Add, Sub, Mul or BiasAdd input size can't be optimized");
}

TEST_CASE("arith writes: broadcast copies, input 0's first, before one command over the output") {
    Image image(standin());
    int32_t tail = -1;
    CommandCursor cmds(standin(), 0, 0, &tail);
    // Mul of [2, 1, 3] and [4, 1] into [2, 4, 3]: both copied, 24 elements each
    BroadcastArith a;
    a.in0 = {Place{CPU_IN_ADDR, 0}, {2, 1, 3}};
    // This shape has one dimension fewer than the output and lines up with its last two: the 4
    // matches, the 1 is repeated 3 times, and the missing leading dimension counts as 2 more
    // repeats.
    a.in1 = {Place{CPU_COMMON_ADDR, 40}, {4, 1}};
    a.broadcast0 = a.broadcast1 = true;
    a.output = {2, 4, 3};
    a.out = Place{CPU_OUT_ADDR, 0};
    a.scratch = 200;
    // Two copies of 24 elements at 2 bytes each make 96 bytes. A caller has to have that much room
    // in the common area from a.scratch on.
    CHECK(broadcast_scratch_bytes(a) == 96);
    write_broadcast_arith(cmds, ArithCommand::Mul, a);
    const auto commands = image.commands();
    REQUIRE(commands.size() == 3);
    CHECK(commands[0].kind == KIND_BROADCAST);
    CHECK_FALSE(commands[0].append);
    CHECK(commands[1].kind == KIND_BROADCAST);
    CHECK(commands[1].append);
    CHECK(commands[2].kind == KIND_MUL);
    // Mul reads the two copies and neither original input: input 0's at the scratch offset 200,
    // input 1's right behind it at 200 + 48 = 248.
    CHECK(commands[2].fields ==
          join({vec(CPU_COMMON_ADDR, 200, 24), vec(CPU_COMMON_ADDR, 248, 24), vec(CPU_OUT_ADDR, 0, 24)}));
}

TEST_CASE("arith writes: the convolution form writes one command an outer block") {
    Image image(standin());
    int32_t tail = -1;
    CommandCursor cmds(standin(), 0, 0, &tail);  // the form's first command never appends
    // data [2, 5, 4, 3, 3] with a vector [2, 1, 4, 1, 1]: [9, 5, 4, 2], 180 elements a block
    write_arith_by_conv(cmds, {9, 5, 4, 2}, Place{CPU_IN_ADDR, 0}, Place{CPU_COMMON_ADDR, 64}, Place{CPU_OUT_ADDR, 0},
                        4);
    const auto commands = image.commands();
    REQUIRE(commands.size() == 2);
    CHECK_FALSE(commands[0].append);
    CHECK(commands[1].append);
    for (size_t k = 0; k < 2; ++k) {
        CAPTURE(k);
        CHECK(commands[k].kind == KIND_ARITH_BY_CONV);
        // Data and filter offsets step at 4 bytes an element here, not 2: 180 * 4 = 720 for the
        // data and the output, 40 * 4 = 160 for the filter, which puts the second filter at 224.
        const uint32_t block = static_cast<uint32_t>(720 * k), filter = static_cast<uint32_t>(64 + 160 * k);
        CHECK(commands[k].fields == join({vec(CPU_IN_ADDR, block, 180), vec(CPU_COMMON_ADDR, filter, 40), {9, 5, 4},
                                          vec(CPU_OUT_ADDR, block, 180)}));
    }
}

TEST_CASE("arith writes: AddN adds into its output, each further input to the running sum") {
    Image image(standin());
    int32_t tail = -1;
    CommandCursor cmds(standin(), 0, 0, &tail);
    // Three inputs need two commands. The second input lies directly behind the first: 6 elements
    // of 2 bytes end at offset 12.
    write_addn_chain(cmds, {Place{CPU_IN_ADDR, 0}, Place{CPU_IN_ADDR, 12}, Place{CPU_COMMON_ADDR, 0}},
                     Place{CPU_OUT_ADDR, 0}, 6);
    const auto commands = image.commands();
    REQUIRE(commands.size() == 2);
    CHECK(commands[0].fields == join({vec(CPU_IN_ADDR, 0, 6), vec(CPU_IN_ADDR, 12, 6), vec(CPU_OUT_ADDR, 0, 6)}));
    // The output is both an operand and the destination, so the sum builds up in place and needs
    // no scratch. The order of the commands matters: this one reads what the first one wrote.
    CHECK(commands[1].fields == join({vec(CPU_OUT_ADDR, 0, 6), vec(CPU_COMMON_ADDR, 0, 6), vec(CPU_OUT_ADDR, 0, 6)}));
}

TEST_CASE("arith writes: a fit travels with the first command of its set, zero arrays after") {
    Image image(standin());
    int32_t tail = -1;
    CommandCursor cmds(standin(), 0, 0, &tail);
    const FittingParams& relu = fitting_for(mpw_fitting_params(), "Relu");
    SeriesFit fit;
    fit.in = Place{CPU_IN_ADDR, 0};
    fit.out = Place{CPU_OUT_ADDR, 0};
    fit.in_count = fit.out_count = 8;
    fit.type_id = 27;
    for (size_t i = 0; i < 4; ++i) fit.span_codes[i] = fp16::from_float(static_cast<float>(relu.span[i].value));
    fit.coefficients = fit_coefficients(relu);
    fit.rank = relu.para_len;
    // Asked before and after the first write, the library shows that this write is what hands it
    // the set, looked up by type id 27 and 1.0f.
    CHECK_FALSE(standin().has_maclaurin_para(MaclaurinParaHead{27, 1.0f}));
    write_series_fit(cmds, fit);
    CHECK(standin().has_maclaurin_para(MaclaurinParaHead{27, 1.0f}));
    write_series_fit(cmds, fit);
    const auto commands = image.commands();
    REQUIRE(commands.size() == 2);
    // the second command sent zero arrays, and the library computes it with the set it holds
    CHECK(commands[0].kind == KIND_MACLAURIN);
    CHECK(commands[1].fields == commands[0].fields);
    const std::vector<uint32_t>& f = commands[0].fields;
    // input vector, type id, index, rank, four breakpoint codes, 36 coefficients
    CHECK(f[3] == 27);
    CHECK(f[5] == 2);
    // The coefficients start at word 10: three words of input vector, then type id, index and
    // rank, then four breakpoint codes. memcpy reads a word's bits as a float without breaking the
    // aliasing rules.
    auto coefficient = [&](size_t i) {
        float v;
        std::memcpy(&v, &f[10 + i], 4);
        return v;
    };
    for (size_t i = 0; i < 36; ++i) CHECK(coefficient(i) == (i == 13 || i == 25 ? 1.0f : 0.0f));
    // Compared as codes, not as floats: half floats lie 32 apart at this size, so -65500 has no
    // exact code and a comparison with the decoded value would fail.
    CHECK(f[6] == fp16::from_float(-65500.0f));
}
