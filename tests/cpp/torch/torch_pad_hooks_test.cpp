// The Pad operator's hook bodies on hand-built graphs: PyTorch's flat pad list turned into
// one pair per held axis (through the layout of a channels-last input), the output and the
// amounts, the refusals in their order; a constant padded at compile time in its element
// type; and the commands, whose fill and copies run on the address-space model.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/address_spaces.hpp"
#include "graph_fixture.hpp"
#include "laid_op.hpp"
#include "lowering/memory_model.hpp"
#include "test_support.hpp"
#include "torch/torch_layers/pad_hooks.hpp"
#include "ir/value_writes.hpp"

using namespace npu;
using namespace npu::torch_ops;
using graph_test::Graph;
using lowering_test::iota_values;
using lowering_test::Memory;
using torch_test::LaidOp;

namespace {

// An input of `in` (held in `layout`) at DATA_IN 0x100, read by a Pad at DATA 0x800 whose
// commands start at CMD 0x40.
struct PadGraph {
    // Must stay the first member: data and op refer to operators that g owns, and members are
    // initialised in the order they are declared.
    Graph g;
    LaidOp& data;
    LaidOp& op;
    PadGraph(ir::Shape in, LayoutAxes layout = std::nullopt)
        : data(g.add(std::make_unique<LaidOp>("x"))), op(g.add(std::make_unique<LaidOp>("pad"))) {
        data.shape_ = std::move(in);
        // Marks the operator as a model input; its address then counts from BASE_DATA_IN_ADDR in
        // the commands, while the Pad's own output counts from BASE_DATA_ADDR.
        data.io_type_ = "in";
        data.data_addr = 0x100;
        data.record_layout(std::move(layout));
        op.data_addr = 0x800;
        op.cmd_addr = 0x40;
        Graph::link(op, {&data});
    }
};

// Flattens the amounts, which are split between the plan and its record, into the order that the
// case table lists them in.
std::vector<int64_t> amounts(const pad::PadShape& s) {
    return {s.record.dim4_batch, s.record.pad_h0, s.pad_h1, s.record.pad_w0, s.pad_w1, s.record.pad_c0, s.pad_c1};
}

}  // namespace

TEST_CASE("pad shape step: the pairs in held order, the output and the amounts") {
    struct Case {
        ir::Shape in;
        std::vector<int64_t> torch_pads;
        // Entry i names the model axis that is held at position i, so {0, 2, 3, 1} means held axis
        // 1 is the model's axis 2.
        std::optional<lower::Axes> held_from_model;
        pad::Pairs pairs;
        ir::Shape out;
        std::vector<int64_t> amounts;  // batch items, h0, h1, w0, w1, c0, c1
    };
    // The flat list starts from the model's last axis. For [3, 4] with {1, 0, 0, 2} the last axis
    // gets (1, 0) and the first (0, 2), so the output is [3 + 2, 4 + 1] = [5, 5]. Among the
    // amounts, the last held axis goes to c, the one before it to w and the third from last to h;
    // the batch count is 1 unless there are four dimensions.
    const Case cases[] = {
        {{2, 3, 4}, {1, 2}, std::nullopt, {{0, 0}, {0, 0}, {1, 2}}, {2, 3, 7}, {1, 0, 0, 0, 0, 1, 2}},
        {{3, 4}, {1, 0, 0, 2}, std::nullopt, {{0, 2}, {1, 0}}, {5, 5}, {1, 0, 0, 0, 2, 1, 0}},
        {{5}, {2, 3}, std::nullopt, {{2, 3}}, {10}, {1, 0, 0, 0, 0, 2, 3}},
        {{2, 3, 4}, {}, std::nullopt, {{0, 0}, {0, 0}, {0, 0}}, {2, 3, 4}, {1, 0, 0, 0, 0, 0, 0}},
        {{2, 3, 4}, {1, 2, 1, 0, 2, 1}, std::nullopt, {{2, 1}, {1, 0}, {1, 2}}, {5, 4, 7}, {1, 2, 1, 1, 0, 1, 2}},
        // held channels last [1, 5, 6, 8]: the model's width pair pads held axis 2, its height pair axis 1
        {{1, 5, 6, 8}, {1, 1, 2, 0}, lower::Axes{0, 2, 3, 1}, {{0, 0}, {2, 0}, {1, 1}, {0, 0}}, {1, 7, 8, 8},
         {1, 2, 0, 1, 1, 0, 0}},
        // the same held tensor read in the model's order pads its last two axes
        {{1, 5, 6, 8}, {1, 1, 2, 0}, std::nullopt, {{0, 0}, {0, 0}, {2, 0}, {1, 1}}, {1, 5, 8, 10},
         {1, 0, 0, 2, 0, 1, 1}},
        {{2, 5, 6, 8}, {1, 1, 2, 0}, lower::Axes{0, 2, 3, 1}, {{0, 0}, {2, 0}, {1, 1}, {0, 0}}, {2, 7, 8, 8},
         {2, 2, 0, 1, 1, 0, 0}},
        // five dimensions shape, with no amounts (the commands refuse the rank)
        {{1, 1, 2, 2, 2}, {1, 1}, std::nullopt, {{0, 0}, {0, 0}, {0, 0}, {0, 0}, {1, 1}}, {1, 1, 2, 2, 4},
         {1, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        CAPTURE(list_text(c.in));
        CAPTURE(list_text(c.torch_pads));
        const pad::PadShape s = pad::plan("pad", c.in, c.torch_pads, c.held_from_model);
        CHECK(s.pairs == c.pairs);
        CHECK(s.out == c.out);
        CHECK(amounts(s) == c.amounts);
    }
}

TEST_CASE("pad shape step: the refusals, each naming the operator") {
    // Four amounts are two pairs, one more than the single axis can take.
    CHECK_FAILS_WITH(pad::plan("p.1", {5}, {1, 1, 1, 1}, std::nullopt), ErrorKind::Assertion,
                     "[ERROR] The configuration of Pad p.1 padding_size attribute is not supported!");
    // The fourth pair belongs to the first axis. Four pairs are accepted as a list; it is a
    // nonzero amount in the last of them that is refused, checked here before the axis and in the
    // next case after it.
    CHECK_FAILS_WITH(pad::plan("p.1", {1, 2, 3, 4}, {0, 0, 0, 0, 0, 0, 1, 0}, std::nullopt), ErrorKind::Assertion,
                     "[ERROR] Pad operator p.1 does not support pad 4 dimensions");
    CHECK_FAILS_WITH(pad::plan("p.1", {1, 2, 3, 4}, {0, 0, 0, 0, 0, 0, 0, 1}, std::nullopt), ErrorKind::Assertion,
                     "[ERROR] Pad operator p.1 does not support pad 4 dimensions");
    CHECK_FAILS_WITH(pad::plan("p.1", {2, 3}, {1, -1}, std::nullopt), ErrorKind::Assertion,
                     "[ERROR] Pad operator p.1 has the pad amounts [1, -1]: a negative amount crops");
    // An odd count is a Value error, unlike the assertion failures above.
    CHECK_FAILS_WITH(pad::plan("p.1", {2, 3}, {1, 1, 1}, std::nullopt), ErrorKind::Value,
                     "[ERROR] Pad operator p.1: the pad list [1, 1, 1] does not come in pairs");
}

TEST_CASE("pad on the operator: an NS input maps its pairs through its layout, the output keeps the layout") {
    // The layout recorded on an operator maps the other way from the axes given to plan: {0, 3, 1,
    // 2} says where each model axis is held, and its inverse {0, 2, 3, 1} is what the shape table
    // uses.
    PadGraph pg({2, 5, 6, 8}, lower::Axes{0, 3, 1, 2});
    // The returned plan has to be kept: write_op_cmd and prepare_content below take their amounts
    // and pairs from it.
    const pad::PadShape s = pad::gen_shape(pg.op, "NS", {1, 1, 2, 0});
    CHECK(*pg.op.shape_ == ir::Shape{2, 7, 8, 8});
    CHECK(pg.op.size_ == 2 * 7 * 8 * 8 * 2);
    CHECK(pg.op.layout_axes() == LayoutAxes(lower::Axes{0, 3, 1, 2}));
    CHECK(s.pairs == pad::Pairs{{0, 0}, {2, 0}, {1, 1}, {0, 0}});

    SUBCASE("the commands: a fill, then each batch item at its padded place") {
        Memory m;
        // The input holds 2 * 5 * 6 * 8 = 480 elements.
        m.write(BASE_DATA_IN_ADDR | 0x100, iota_values(480));
        const std::optional<lower::CopyForm> last = pad::write_op_cmd(pg.op, s);
        REQUIRE(last);
        // The last copy is that of the second batch item, which starts 5 * 6 * 8 = 240 elements
        // into the input, at two bytes each.
        CHECK(last->data_addr == (BASE_DATA_IN_ADDR | (0x100 + 240 * 2)));
        // The second output item starts at 7 * 8 * 8 = 448; two padded rows add 2 * 8 * 8 = 128
        // and one padded column adds 8, which makes 584.
        CHECK(last->out_addr == (BASE_DATA_ADDR | (0x800 + 584 * 2)));
        // the operator's words are the plan's, which run on the model
        lower::CommandRun expected(0x40);
        lower::ops::pad_commands(expected, {2, 5, 6, 8}, {2, 7, 8, 8}, s.record, BASE_DATA_IN_ADDR | 0x100,
                                 BASE_DATA_ADDR | 0x800, lower::Settings{}, "");
        CHECK(pg.op.cmd_words == expected.stream().words());
        REQUIRE(pg.op.cmd_kinds.size() == expected.stream().kinds().size());
        // Running the expected commands stands for running the operator's, because the words were
        // just found equal.
        m.run(expected);
        const std::vector<double> in = iota_values(480);
        // Starts at zero everywhere, so a padded place that the fill misses, or that a copy
        // overwrites, shows up as a difference.
        std::vector<double> want(2 * 7 * 8 * 8, 0.0);
        // Each input element moves down by 2 rows and right by 1 column. The first element of item
        // 1 lands at ((7 + 2) * 8 + 1) * 8 = 584, the same offset as the last copy above.
        for (int64_t b = 0; b < 2; ++b)
            for (int64_t h = 0; h < 5; ++h)
                for (int64_t w = 0; w < 6; ++w)
                    for (int64_t c = 0; c < 8; ++c)
                        want[static_cast<size_t>(((b * 7 + h + 2) * 8 + w + 1) * 8 + c)] =
                            in[static_cast<size_t>(((b * 5 + h) * 6 + w) * 8 + c)];
        CHECK(m.read(BASE_DATA_ADDR | 0x800, 2 * 7 * 8 * 8) == want);
    }
    SUBCASE("an NS input without a layout is refused naming the operator") {
        // With no layout recorded there is nothing to map the model's axes onto the held ones.
        PadGraph bare({1, 5, 6, 8});
        CHECK_FAILS_WITH(pad::gen_shape(bare.op, "NS", {1, 1}), ErrorKind::Assertion,
                         "[ERROR] Pad operator pad: attribute inference has failed");
    }
}

TEST_CASE("pad of a constant: the padded value in its element type, no command") {
    PadGraph pg({2, 3});
    // The values are written as 64-bit integers so that the checks below can tell whether the
    // padding keeps the element type or goes through floating point.
    ir::write_value(pg.data, ir::Bulk(std::vector<int64_t>{1, 2, 3, 4, 5, 6}));
    pg.data.is_content_prepared_ = pg.data.is_resident_ = true;
    // The last axis gets one zero in front and the first axis one row behind, so [2, 3] becomes
    // [3, 4]: the rows 0 1 2 3, 0 4 5 6 and four zeros.
    const pad::PadShape s = pad::gen_shape(pg.op, "", {1, 0, 0, 1});
    pad::prepare_content(pg.op, s.pairs);
    CHECK(pg.op.is_content_prepared_);
    const ir::Bulk& v = *pg.op.value_slot();
    CHECK(v.element_type() == ir::ElementType::Int64);
    const ir::Values<int64_t>* got = v.as<int64_t>();
    REQUIRE(got);
    CHECK(std::vector<int64_t>(got->begin(), got->end()) ==
          std::vector<int64_t>{0, 1, 2, 3, 0, 4, 5, 6, 0, 0, 0, 0});
    // Once the content is known there is nothing to run: no last copy is returned and no words are
    // written.
    CHECK_FALSE(pad::write_op_cmd(pg.op, s));
    CHECK(pg.op.cmd_words.empty());
}

TEST_CASE("pad commands: five dimensions are refused by the rank limit, naming the operator") {
    PadGraph pg({1, 1, 2, 2, 2});
    // The shape step runs outside the check because it accepts five dimensions; the refusal has to
    // come from writing the commands.
    const pad::PadShape s = pad::gen_shape(pg.op, "", {1, 1});
    CHECK_FAILS_WITH(pad::write_op_cmd(pg.op, s), ErrorKind::Assertion,
                     "[ERROR] Pad operator pad does not support input shape len > 4.");
}
