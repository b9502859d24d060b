// Nearest upsampling as copies and transposes: the intermediate shapes, where each command
// lies and what it reads, and the commands run on the address-space model against the
// nearest-neighbour definition (output [b, i, j, k] = input [b, i / s, j / s, k]).
#include <string>
#include <vector>

#include "commands/instr_gen/tables_data_move.hpp"
#include "commands/instr_gen/tables_mac.hpp"
#include "common/shape_math.hpp"
#include "lowering/memory_model.hpp"
#include "torch/torch_layers/upsample_plan.hpp"

using namespace npu;
using namespace npu::torch_ops::upsample;
using lowering_test::field;
using lowering_test::iota_values;
using lowering_test::Memory;

namespace {

// Each base has its low 28 bits clear, so a place in a region can be written base | offset and
// equals base + offset, as long as the offset stays below 0x10000000.
constexpr int64_t DATA_IN = 0x30000000, DATA = 0x10000000, DATA_OUT = 0x40000000, CMD = 0x20000000;

// The nearest-neighbour upsampling of the channels-last `in` by `s`, by its definition.
std::vector<double> nearest(const std::vector<double>& in, const Shape& shape, int64_t s) {
    const int64_t n = shape[0], h = shape[1], w = shape[2], c = shape[3];
    std::vector<double> out;
    // Visiting b, i, j, k in this order appends the output channels-last, so it needs no index of
    // its own. The integer division repeats pixels: with s = 2, output rows 0 and 1 read input row
    // 0, rows 2 and 3 read row 1.
    for (int64_t b = 0; b < n; ++b)
        for (int64_t i = 0; i < h * s; ++i)
            for (int64_t j = 0; j < w * s; ++j)
                for (int64_t k = 0; k < c; ++k) out.push_back(in[static_cast<size_t>(((b * h + i / s) * w + j / s) * c + k)]);
    return out;
}

// Where each command of the run starts, from the chain: the first at the run's start, each
// later one where the one before names its next command.
std::vector<int64_t> command_places(const lower::CommandRun& run, int64_t first) {
    std::vector<int64_t> places = {first};
    size_t at = 0;
    for (const instr::CommandKind* kind : run.stream().kinds()) {
        // The transpose table reads a copy's words too, which works only while next_cmd_addr lies
        // at the same place in both kinds of command.
        places.push_back(field(run.stream().words(), at, instr::field_of(instr::tables::TRANSPOSE, "next_cmd_addr")));
        at += static_cast<size_t>(kind->ins_num);
    }
    // Each command pushed its successor's place, so the last entry is where a further command
    // would go.
    places.pop_back();
    return places;
}

}  // namespace

TEST_CASE("upsampling plan: the shapes after each stage and the matrices each transpose reads") {
    const Plan p = plan({1, 2, 3, 4}, 2);
    // Four copies of 4 channels make 16. With s = 2 the transposes then give [n, h, s, c, w, s]
    // and [n, h, s, w, s, c], where h with s and w with s merge into 2 * 2 = 4 rows and 3 * 2 = 6
    // columns.
    CHECK(p.concat_out_shape == Shape{1, 2, 3, 16});
    CHECK(p.permute1_out_shape == Shape{1, 2, 2, 4, 3, 2});
    CHECK(p.permute2_out_shape == Shape{1, 2, 2, 3, 2, 4});
    CHECK(p.out_shape == Shape{1, 4, 6, 4});
    const Plan one = plan({2, 3, 5, 7}, 1);
    CHECK(one.concat_out_shape == Shape{2, 3, 5, 7});
    CHECK(one.permute1_out_shape == Shape{2, 3, 1, 7, 5, 1});
    CHECK(one.permute2_out_shape == Shape{2, 3, 1, 5, 1, 7});
    CHECK(one.out_shape == Shape{2, 3, 5, 7});
    // A scale of 1 still plans both transposes: 5 x 7 matrices are turned to 7 x 5 and back, so
    // together they change nothing.
    CHECK((one.first.batch == 6 && one.first.rows == 5 && one.first.cols == 7));
    CHECK((one.second.batch == 6 && one.second.rows == 7 && one.second.cols == 5));
    // The scratch holds one whole intermediate: 8 * 8 * 8 = 512 elements at two bytes each.
    CHECK(tmp_size(plan({1, 4, 4, 8}, 2)) == 1024);
    CHECK_FAILS_WITH(plan({1, 4, 4}, 2), ErrorKind::Assertion, "[BUG]");
    CHECK_FAILS_WITH(plan({1, 4, 4, 8}, 0), ErrorKind::Assertion, "[BUG]");
}

TEST_CASE("upsampling [1, 4, 4, 8] by 2: four copies, two transposes, back to back") {
    const Shape in = {1, 4, 4, 8};
    const Plan p = plan(in, 2);
    lower::CommandRun run(0x40);
    commands(run, p, DATA_IN | 0x100, DATA_OUT | 0x200, DATA | 0x1000, lower::Settings{});
    const auto& w = run.stream().words();
    REQUIRE(run.stream().size() == 6);
    // A copy takes 17 words and a transpose 7, at four bytes a word, so the places step by 68 and
    // then 28; the run ends 4 * 68 + 2 * 28 = 328 bytes on.
    CHECK(command_places(run, CMD | 0x40) ==
          std::vector<int64_t>{CMD | 0x40, CMD | (0x40 + 68), CMD | (0x40 + 136), CMD | (0x40 + 204), CMD | (0x40 + 272),
                               CMD | (0x40 + 300)});
    CHECK(run.next_cmd_addr() == (CMD | (0x40 + 328)));
    const auto& copy = instr::tables::COPY;
    const auto& transpose = instr::tables::TRANSPOSE;
    for (size_t k = 0; k < 4; ++k) {
        const size_t at = 17 * k;
        CAPTURE(k);
        CHECK(field(w, at, instr::field_of(copy, "data_addr")) == (DATA_IN | 0x100));
        // Copy k starts 8 * k channels into each output pixel, 16 bytes apart at two bytes an
        // element; the output stride of 32 leaves room for the other three.
        CHECK(field(w, at, instr::field_of(copy, "out_addr")) == (DATA_OUT | (0x200 + 16 * static_cast<int64_t>(k))));
        CHECK(field(w, at, instr::field_of(copy, "in_c_stride")) == 8);
        CHECK(field(w, at, instr::field_of(copy, "out_c_stride")) == 32);
        CHECK(field(w, at, instr::field_of(copy, "height")) * field(w, at, instr::field_of(copy, "width")) == 16);
        CHECK(field(w, at, instr::field_of(copy, "channel")) == 8);
    }
    struct T {
        int64_t data, out, batch, rows, cols;
    };
    // The copies fill the output place, the first transpose goes from there to the scratch and the
    // second comes back, so the result ends where the caller asked for it.
    const T expected[2] = {{DATA_OUT | 0x200, DATA | 0x1000, 4, 8, 16}, {DATA | 0x1000, DATA_OUT | 0x200, 8, 8, 8}};
    for (size_t t = 0; t < 2; ++t) {
        const size_t at = 68 + 7 * t;
        CAPTURE(t);
        CHECK(field(w, at, instr::field_of(transpose, "data_addr")) == expected[t].data);
        CHECK(field(w, at, instr::field_of(transpose, "out_addr")) == expected[t].out);
        CHECK(field(w, at, instr::field_of(transpose, "batch")) == expected[t].batch);
        CHECK(field(w, at, instr::field_of(transpose, "total_row")) == expected[t].rows);
        CHECK(field(w, at, instr::field_of(transpose, "total_col")) == expected[t].cols);
    }
}

TEST_CASE("upsampling commands run on the address-space model give the nearest-neighbour result") {
    struct Case {
        Shape in;
        int64_t s;
    };
    const std::vector<Case> cases = {
        {{1, 4, 4, 8}, 2}, {{1, 1, 2, 1}, 2}, {{1, 1, 1, 2}, 2}, {{2, 3, 5, 3}, 3}, {{1, 2, 3, 70}, 2}, {{3, 2, 2, 4}, 1},
        {{1, 5, 2, 1}, 4},
    };
    for (const Case& c : cases) {
        CAPTURE(list_text(c.in));
        CAPTURE(c.s);
        const Plan p = plan(c.in, c.s);
        // Output and scratch each take out_count cells, which the cell count at the end relies on:
        // for [1, 4, 4, 8] by 2 it is 128 + 2 * 512 = 1152.
        const int64_t count = count_at_least_one(c.in), out_count = count_at_least_one(p.out_shape);
        const std::vector<double> input = iota_values(count);
        Memory m;
        m.write(DATA_IN, input);
        lower::CommandRun run(0);
        commands(run, p, DATA_IN, DATA, DATA | 0x100000, lower::Settings{});
        m.run(run);
        CHECK(m.read(DATA, out_count) == nearest(input, c.in, c.s));
        // nothing is written past the output or the scratch
        CHECK(m.cells() == static_cast<size_t>(count + 2 * out_count));
    }
}
