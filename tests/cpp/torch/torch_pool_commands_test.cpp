// The commands of the pooling, reduction and upsampling operators on hand-built operators:
// the spaces their addresses fall in, each command placed behind the one before, the
// writes-nothing guard, the placement check, and a refusal that stores nothing.
#include <string>
#include <variant>
#include <vector>

#include "commands/instr_gen/tables_data_move.hpp"
#include "commands/instr_gen/tables_mac.hpp"
#include "lowering/memory_model.hpp"
#include "lowering/reduction.hpp"
#include "torch/torch_layers/pool_commands.hpp"

using namespace npu;
using namespace npu::torch_ops;
using lowering_test::field;
using lowering_test::iota_values;
using lowering_test::Memory;

namespace {

// The top hex digit selects the address space and the rest is the offset, so combining the two
// with a bitwise or equals adding them while an offset stays below 0x10000000.
constexpr int64_t DATA = 0x10000000, CMD = 0x20000000, DATA_IN = 0x30000000, DATA_OUT = 0x40000000;

// An input in `role` at `data_addr`, read by `op`, whose output is at DATA_OUT 0x800 and
// whose commands start at CMD 0x40.
struct Graph {
    ir::Operator data{"data"}, op{"op"};
    // The input's role decides its space: In puts it in DATA_IN and, as the copy case shows, Out
    // puts it in DATA. The operator is SeparateOut, so its result lands in DATA_OUT.
    Graph(ir::IoRole role, int64_t data_addr) {
        data.io_type_ = role;
        data.data_addr = data_addr;
        op.io_type_ = ir::IoRole::SeparateOut;
        op.data_addr = 0x800;
        op.cmd_addr = 0x40;
        op.tmp_addr = 0x4000;
        op.set_input_operators({&data});
    }
};

int64_t op_field(const std::vector<uint32_t>& w, size_t at, const char* name) {
    return field(w, at, instr::field_of(instr::tables::COPY, name));
}

}  // namespace

TEST_CASE("window pooling: one Pool command per channel group, or a copy for a 1 x 1 maximum") {
    Graph g(ir::IoRole::In, 0x100);
    auto written = lower::ops::write_pool_commands(g.op, g.data, false, {1, 8, 8, 16}, 2, 2);
    REQUIRE(written);
    const auto& pool = std::get<lower::PoolForm>(*written);
    CHECK((pool.data_addr == (DATA_IN | 0x100) && pool.out_addr == (DATA_OUT | 0x800) && pool.cmd_addr == (CMD | 0x40)));
    CHECK((pool.data_channel_bias_width == 16 && pool.data_width_bias_width == 8 && pool.out_channel_bias_width == 16 &&
           pool.out_width_bias_width == 4));
    CHECK(g.op.cmd_kinds == std::vector<std::string>{"op"});
    CHECK(g.op.cmd_words.size() == 17);

    SUBCASE("a 1 x 1 maximum is a copy of every pixel") {
        Graph one(ir::IoRole::Out, 0x200);
        // The 4 x 6 pixels become one run of 24 rows of 3 channels, so height and width no longer
        // matter to the copy.
        auto copied = lower::ops::write_pool_commands(one.op, one.data, false, {1, 4, 6, 3}, 1, 1);
        REQUIRE(copied);
        const auto& f = std::get<lower::CopyForm>(*copied);
        CHECK(f.shape == ir::Shape{1, 24, 3});
        CHECK((f.data_channel_bias_width == 3 && f.out_channel_bias_width == 3 && f.data_width_bias_width == 1 &&
               f.out_width_bias_width == 1));
        CHECK(f.data_addr == (DATA | 0x200));
        CHECK(op_field(one.op.cmd_words, 0, "proc_type") == 2);  // a copy
    }
    SUBCASE("a 1 x 1 average is no copy") {
        Graph avg(ir::IoRole::In, 0);
        // The window is 1 x 3, and the divisor is its area: 0x4200 has exponent field 16 and
        // fraction 512 / 1024, so it is 2 * 1.5 = 3.
        auto pooled = lower::ops::write_pool_commands(avg.op, avg.data, true, {1, 4, 6, 3}, 1, 3);
        REQUIRE(pooled);
        CHECK(std::get<lower::PoolForm>(*pooled).pool_h_w == 0x4200);  // 3.0
    }
}

TEST_CASE("operators computed at compile time or viewing their input write nothing") {
    for (int how = 0; how < 2; ++how) {
        Graph g(ir::IoRole::In, 0);
        if (how == 0) g.op.is_content_prepared_ = true;
        else g.op.ref_mode = ir::RefMode::OptiValueRef;
        // Leftover words and kinds from before make both a stray append and a clearing visible;
        // with empty lists a clearing would go unnoticed.
        g.op.cmd_words = {7};
        g.op.cmd_kinds = {"earlier"};
        CHECK_FALSE(lower::ops::write_pool_commands(g.op, g.data, true, {1, 4, 4, 1}, 2, 2));
        CHECK_FALSE(commands::reduction(g.op, g.data, "Sum", reduce::reduce_passes({2, 3}, {1}), {2, 3}));
        CHECK_FALSE(commands::upsample(g.op, g.data, upsample::plan({1, 2, 2, 1}, 2)));
        CHECK(g.op.cmd_words == std::vector<uint32_t>{7});
        CHECK(g.op.cmd_kinds == std::vector<std::string>{"earlier"});
    }
}

TEST_CASE("reduction: each pass reads the one before through the scratch, its commands behind the last") {
    const reduce::Passes p = reduce::reduce_passes({2, 3, 4, 5}, {0, 3});
    // The kept axes 3 and 4 fold into 12, and a 1 fills the shape to four axes. The passes run
    // from the last axis to the first, so axis 0 is reduced after axis 2 has shrunk to 1.
    REQUIRE((p.shape == ir::Shape{2, 12, 5, 1} && p.axes == reduce::Axes{2, 0}));
    const int64_t s0 = lower::reduce_tmp_size({2, 12, 5, 1}, 2), s1 = lower::reduce_tmp_size({2, 12, 1, 1}, 0);
    // The scratch holds the first pass's own work area, then its result of 2 * 12 = 24 elements at
    // 2 bytes, 48 in all, then the second pass's work area.
    CHECK(commands::reduction_tmp_size(p) == s0 + 48 + s1);
    Graph g(ir::IoRole::In, 0x100);
    REQUIRE(commands::reduction(g.op, g.data, "Mean", p, {2, 3, 4, 5}));
    // The same passes lowered one by one, as the layout of the scratch gives them.
    lower::CommandRun expected(0x40);
    lower::ReduceForm first{"Mean", 0, DATA_IN | 0x100, DATA | (0x4000 + s0), DATA | 0x4000, {2, 12, 5, 1}, 2};
    lower::reduce(expected, first, lower::Settings{});
    // This has to be taken between the two passes: at 4 bytes a word it is the distance from the
    // run's start at 0x40 to where the second pass's commands begin. The forms are built with a
    // command address of 0, and lower::reduce fills it in.
    const int64_t first_bytes = 4 * static_cast<int64_t>(expected.stream().words().size());
    lower::ReduceForm second{"Mean", 0, DATA | (0x4000 + s0), DATA_OUT | 0x800, DATA | (0x4000 + s0 + 48), {2, 12, 1, 1}, 0};
    lower::reduce(expected, second, lower::Settings{});
    CHECK(second.cmd_addr == (CMD | (0x40 + first_bytes)));
    CHECK(g.op.cmd_words == expected.stream().words());

    SUBCASE("a reduction whose passes need scratch refuses an unplaced one") {
        Graph unplaced(ir::IoRole::In, 0);
        // -1 marks an address the plan has not set. The REQUIRE on the scratch size makes sure
        // that this reduction has a use for the address.
        unplaced.op.tmp_addr = -1;
        const reduce::Passes big = reduce::reduce_passes({1, 1000}, {1});
        REQUIRE(commands::reduction_tmp_size(big) > 0);
        CHECK_FAILS_WITH(commands::reduction(unplaced.op, unplaced.data, "Sum", big, {1, 1000}), ErrorKind::Assertion,
                         "[BUG] an address in DATA is asked for before the memory plan placed it");
        CHECK(unplaced.op.cmd_words.empty());
    }
    SUBCASE("a scalar's reduction is a copy") {
        Graph scalar(ir::IoRole::In, 0);
        // With no axes there are no passes, so the value is only moved and no scratch is asked
        // for.
        REQUIRE(commands::reduction(scalar.op, scalar.data, "Sum", reduce::Passes{}, {}));
        CHECK(op_field(scalar.op.cmd_words, 0, "proc_type") == 2);
        CHECK(commands::reduction_tmp_size(reduce::Passes{}) == 0);
    }
}

TEST_CASE("upsampling on hand-built operators: spaces, placement, and the batch refused before anything is stored") {
    const ir::Shape in = {1, 4, 4, 8};
    Graph g(ir::IoRole::In, 0x100);
    REQUIRE(commands::upsample(g.op, g.data, upsample::plan(in, 2)));
    lower::CommandRun expected(0x40);
    upsample::commands(expected, upsample::plan(in, 2), DATA_IN | 0x100, DATA_OUT | 0x800, DATA | 0x4000, lower::Settings{});
    CHECK(g.op.cmd_words == expected.stream().words());
    REQUIRE(g.op.cmd_kinds.size() == 6);
    Memory m;
    m.write(DATA_IN | 0x100, iota_values(128));
    m.run(expected);
    const std::vector<double> out = m.read(DATA_OUT | 0x800, 512);
    // The input holds its own element numbers, so the expected value is the index of the source
    // element: for i = 5, j = 3, k = 1 it is (2 * 4 + 1) * 8 + 1 = 73.
    for (int64_t i = 0; i < 8; ++i)
        for (int64_t j = 0; j < 8; ++j)
            for (int64_t k = 0; k < 8; ++k) CHECK(out[static_cast<size_t>((i * 8 + j) * 8 + k)] == ((i / 2) * 4 + j / 2) * 8 + k);

    Graph wide(ir::IoRole::In, 0);
    wide.op.cmd_words = {1, 2};
    // 1 * 128 * 2 = 256 is one past the limit. The two words put in beforehand have to survive,
    // which shows the batch is checked ahead of the storing.
    CHECK_FAILS_WITH(commands::upsample(wide.op, wide.data, upsample::plan({1, 128, 2, 4}, 2)), ErrorKind::Assertion,
                     "[ERROR] NPU Compiler does not support UpSampleNearest Operator op.scale_factor * batch * h = 256 ");
    CHECK(wide.op.cmd_words == std::vector<uint32_t>{1, 2});
    Graph edge(ir::IoRole::In, 0);
    CHECK(commands::upsample(edge.op, edge.data, upsample::plan({3, 85, 1, 1}, 1)));  // 255

    Graph unplaced(ir::IoRole::In, 0);
    unplaced.op.tmp_addr = -1;
    CHECK_FAILS_WITH(commands::upsample(unplaced.op, unplaced.data, upsample::plan(in, 2)), ErrorKind::Assertion,
                     "[BUG] an address in DATA is asked for before the memory plan placed it");
}
