// The matrix multiply lowering: the fc command of a frozen weight and the tile copies of a
// run-time weight before it, against words composed by hand from the field tables' bit
// ranges (32 x 32 MAC-array tiles; int16 formats, code 0 in the fc, 2 in the copies; scales
// 1: k 15, scale_a_q 65535, a bias's scale_b_q 0x8000), chained at CMD 0x100, and traffic.
#include <vector>

#include "lowering/matmul.hpp"
#include "test_support.hpp"

using namespace npu;
using namespace npu::lower;

namespace {

constexpr uint32_t ONE = 0x3F800000;  // fp32 1.0
constexpr int64_t DATA = 0x10000000, DATA_IN = 0x30000000, WEIGHT = 0x60000000, CMD = 0x20000000;

using Words = std::vector<uint32_t>;

Settings tiles_of_32() {
    Settings s;
    s.mac = {32, 32, 32};
    return s;
}

MatMulForm product(Shape data, Shape weight) {
    MatMulForm f;
    f.data_addr = DATA_IN;
    f.weight_addr = WEIGHT;
    f.out_addr = DATA | 0x4000;
    f.tmp_addr = DATA | 0x8000;
    f.out_shape = {data.at(0), weight.at(1)};
    f.data_shape = std::move(data);
    f.weight_shape = std::move(weight);
    return f;
}

}  // namespace

TEST_CASE("matmul, frozen weight: one fc command over the laid-out stream") {
    // 64 x 32 weights: rows 64 in 2 tiles (last 32), columns 32 in 1 (last 32), batch 4
    MatMulForm f = product({4, 64}, {64, 32});
    f.weight_len = 2048;
    SUBCASE("without a bias") {
        CommandRun run(0x100);
        matmul(run, f, tiles_of_32());
        CHECK(f.cmd_addr == (CMD | 0x100));
        CHECK(run.stream().words() == Words{0x140, CMD | 0x124, DATA_IN, WEIGHT, DATA | 0x4000, 0x00400020,
                                            0x02012020, 0x0400F000, 0xFFFF0000});
        CHECK(run.traffic().read[1] == 4 * 64 * 2);   // DATA_IN
        CHECK(run.traffic().read[4] == 64 * 32 * 2);  // WEIGHT
        CHECK(run.traffic().write[0] == 4 * 32 * 2);  // DATA
    }
    SUBCASE("with a bias: add_bias at 23, its scale 1 as scale_b_q 0x8000") {
        f.use_bias = true;
        CommandRun run(0x100);
        matmul(run, f, tiles_of_32());
        CHECK(run.stream().words() == Words{0x140, CMD | 0x124, DATA_IN, WEIGHT, DATA | 0x4000, 0x00400020,
                                            0x02012020, 0x0480F000, 0xFFFF8000});
    }
    SUBCASE("one tile of weights needs no copies, whether frozen or not") {
        MatMulForm small = product({4, 32}, {32, 32});
        CHECK(matmul_tmp_size(small.weight_shape, tiles_of_32()) == 0);
        small.frozen_weight = false;
        CommandRun run(0);
        matmul(run, small, tiles_of_32());
        REQUIRE(run.stream().size() == 1);
        CHECK(run.stream().words().at(3) == WEIGHT);  // read where it lies
    }
}

TEST_CASE("matmul, run-time weight: copied tile by tile into scratch, then the fc reads it there") {
    // 40 x 48 weights: tiles (32 | 8 rows) x (32 | 16 columns), each copied as int16 rows of
    // its columns, rows 48 elements apart at the source and a tile's width apart in scratch
    MatMulForm f = product({4, 40}, {40, 48});
    f.frozen_weight = false;
    CHECK(matmul_tmp_size(f.weight_shape, tiles_of_32()) == 40 * 48 * 2);
    CommandRun run(0x100);
    matmul(run, f, tiles_of_32());
    CHECK(f.cmd_addr == (CMD | 0x100));
    const auto tile = [](uint32_t next, uint32_t from, uint32_t to, uint32_t rows_cols, uint32_t strides,
                         uint32_t in_row, uint32_t out_row) {
        return Words{0x101, next, from, 0, 0, to, 0x50000002, rows_cols, strides, in_row, out_row, 0, 0, ONE, ONE, 0, 0};
    };
    Words expected;
    for (const Words& w : {tile(CMD | 0x144, WEIGHT, DATA | 0x8000, 0x00102020, 0x00300020, 0x600, 0x400),
                           tile(CMD | 0x188, WEIGHT | 0x40, DATA | 0x8800, 0x00102010, 0x00300010, 0x600, 0x200),
                           tile(CMD | 0x1CC, WEIGHT | 0xC00, DATA | 0x8C00, 0x00100820, 0x00300020, 0x180, 0x100),
                           tile(CMD | 0x210, WEIGHT | 0xC40, DATA | 0x8E00, 0x00100810, 0x00300010, 0x180, 0x80),
                           Words{0x140, CMD | 0x234, DATA_IN, DATA | 0x8000, DATA | 0x4000, 0x00280030, 0x02020810,
                                 0x0400F000, 0xFFFF0000}})
        expected.insert(expected.end(), w.begin(), w.end());
    CHECK(run.stream().words() == expected);
    REQUIRE(run.stream().size() == 5);
    CHECK(run.stream().kinds()[0]->name == "op");
    CHECK(run.stream().kinds()[4]->name == "fc");
    // the fc's own bytes, the weight counted where the operator's input holds it
    CHECK(run.traffic().read[4] == 40 * 48 * 2);
    CHECK(run.traffic().read[0] == 0);

    SUBCASE("behind other commands of the run: every command placed after the words before it") {
        CommandRun behind(0x100 - 9 * 4);
        MatMulForm first = product({4, 32}, {32, 32});
        matmul(behind, first, tiles_of_32());  // one fc of 9 words
        MatMulForm g = f;
        matmul(behind, g, tiles_of_32());
        CHECK(g.cmd_addr == (CMD | 0x100));
        const Words& w = behind.stream().words();
        CHECK(Words(w.begin() + 9, w.end()) == expected);
    }
    SUBCASE("copies cut by the 16-bit integer channel unit") {
        Settings narrow = tiles_of_32();
        narrow.int16_unit_channel = 16;
        CommandRun cut(0);
        MatMulForm g = f;
        matmul(cut, g, narrow);
        CHECK(cut.stream().size() == 2 + 1 + 2 + 1 + 1);  // 32 columns in 2 groups, 16 in 1
    }
}

TEST_CASE("matmul refusals") {
    MatMulForm f = product({4, 40}, {40, 48});
    SUBCASE("a run-time weight with a bias") {
        f.frozen_weight = false;
        f.use_bias = true;
        CommandRun run(0);
        CHECK_FAILS_WITH(matmul(run, f, tiles_of_32()), ErrorKind::Assertion,
                         "[ERROR] MatMul with run-time weights can't add a bias");
        CHECK(run.stream().size() == 0);
    }
    SUBCASE("the entry checks") {
        f.data_shape = {4, -40};
        CommandRun run(0);
        CHECK_FAILS_WITH(matmul(run, f, tiles_of_32()), ErrorKind::Assertion,
                         "[ERROR] gen_op_cmd MatMul: data_shape [4, -40] has a negative dimension");
    }
    SUBCASE("a batch the fc's 8-bit batch field cannot hold") {
        MatMulForm big = product({256, 40}, {40, 48});
        CommandRun run(0);
        CHECK_FAILS_WITH(matmul(run, big, tiles_of_32()), ErrorKind::Assertion, "batch cmd set overflow! value 0x100");
    }
}
