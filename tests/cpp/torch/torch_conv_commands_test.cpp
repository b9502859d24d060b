// The commands of the convolution operators on hand-built operators: the conv2d command's
// fields as its words carry them, the depthwise sequences and their scratch, and the
// transposed form's zero-expanded input run on a model of memory, each command behind the
// one before; operators that write nothing.
#include <string>
#include <vector>

#include "commands/instr_gen/tables_mac.hpp"
#include "lowering/memory_model.hpp"
#include "lowering/ops/conv.hpp"
#include "torch/torch_layers/conv_commands.hpp"

using namespace npu;
using namespace npu::torch_ops;
using lowering_test::field;
using lowering_test::iota_values;
using lowering_test::Memory;

namespace {

// Base addresses of the memory regions. The offsets used in these tests are far below the lowest
// base, so joining the two with | gives the same as adding them.
constexpr int64_t DATA = 0x10000000, CMD = 0x20000000, DATA_IN = 0x30000000, WEIGHT = 0x60000000;

// Data (a model input at 0x100), a constant weight at 0x100, and the operator: output in
// DATA at 0x800, scratch at DATA 0x4000, commands from CMD 0x40.
struct Graph {
    // Data and weight share the offset 0x100 and differ in role, so an address resolved against
    // the wrong region cannot pass by luck. The constructor hands the operator pointers to its
    // sibling members, so a Graph is meant to be used where it was built and not copied.
    ir::Operator data{"data"}, weight{"weight"}, op{"op"};
    Graph() {
        data.io_type_ = ir::IoRole::In;
        data.data_addr = 0x100;
        weight.io_type_ = ir::IoRole::Const;
        weight.data_addr = 0x100;
        op.data_addr = 0x800;
        op.cmd_addr = 0x40;
        op.tmp_addr = 0x4000;
        op.set_input_operators({&data, &weight});
    }
};

// Reads a field by name out of the packed words, with at as the index of the command's first word.
// The checks thus see what was encoded and not merely the request it came from; the two helpers
// below do the same with other tables.
int64_t conv_field(const std::vector<uint32_t>& w, size_t at, const char* name) {
    return field(w, at, instr::field_of(instr::tables::CONV2D, name));
}
int64_t ds_field(const std::vector<uint32_t>& w, size_t at, const char* name) {
    return field(w, at, instr::field_of(instr::tables::DS_CONV2D, name));
}
int64_t transpose_field(const std::vector<uint32_t>& w, size_t at, const char* name) {
    return field(w, at, instr::field_of(instr::tables::TRANSPOSE, name));
}

}  // namespace

TEST_CASE("conv2d: the addresses of each role and the window as the command's fields") {
    Graph g;
    lower::ConvWindow window;
    // Height and width get different dilations, strides and pads, so a swap of the two dimensions
    // shows in the fields checked below. The settings left alone keep their defaults, such as the
    // dilation height that is expected to be 1.
    window.dilation_width = 2;
    window.stride_height = 2;
    window.stride_width = 3;
    window.pad_top = window.pad_bottom = 2;
    window.pad_left = window.pad_right = 3;
    // The weight's address arrives already resolved, whereas the data's and the output's are
    // worked out from the operators. The shapes are NHWC for data and output and HWIO for the
    // weight; the last argument is the bias flag, read back as add_bias.
    auto c = commands::conv2d(g.op, g.data, (WEIGHT | 0x100), {1, 12, 12, 3}, {3, 3, 3, 16},
                              {1, 6, 5, 16}, window, true);
    // The result is an optional, dereferenced from here on, so an empty one has to stop the test.
    REQUIRE(c);
    CHECK(c->operands.weight_addr == 0x60000100);
    CHECK(c->operands.data_addr == (DATA_IN | 0x100));
    CHECK(c->operands.out_addr == (DATA | 0x800));
    CHECK(c->cmd_addr == (CMD | 0x40));
    REQUIRE(g.op.cmd_kinds == std::vector<std::string>{"conv2d"});
    const auto& w = g.op.cmd_words;
    CHECK(w.size() == 12);
    CHECK(conv_field(w, 0, "weight_addr") == (WEIGHT | 0x100));
    CHECK(conv_field(w, 0, "data_addr") == (DATA_IN | 0x100));
    CHECK(conv_field(w, 0, "out_addr") == (DATA | 0x800));
    const std::vector<std::pair<const char*, int64_t>> expected = {
        {"dilation_height", 1}, {"dilation_width", 2}, {"stride_height", 2}, {"stride_width", 3},
        {"padding_top", 2},     {"padding_bottom", 2}, {"padding_left", 3},  {"padding_right", 3},
        {"filter_height", 3},   {"filter_width", 3},   {"data_height", 12},  {"data_width", 12},
        {"out_height", 6},      {"out_width", 5},      {"add_bias", 1},      {"batch", 1}};
    for (const auto& [name, value] : expected) {
        CAPTURE(name);
        CHECK(conv_field(w, 0, name) == value);
    }
}

TEST_CASE("depthwise: transpose, ds_conv2d, transpose, or the shorter forms of one channel, with their scratch") {
    struct Case {
        const char* what;
        ir::Shape in, weight_hwcm, out;
        std::vector<std::string> kinds;
        lower::ops::DepthwiseBuffers sizes;
    };
    // Output bytes 2 * elements; the input's bytes are given as 4096.
    const std::vector<Case> cases = {
        {"several channels", {1, 16, 16, 8}, {3, 3, 8, 1}, {1, 7, 7, 8}, {"transpose", "ds_conv2d", "transpose"}, {784, 4096}},
        {"one channel in, a multiplier", {1, 10, 10, 1}, {3, 3, 1, 4}, {1, 8, 8, 4}, {"ds_conv2d", "transpose"}, {512, 512}},
        {"one channel in and out", {1, 10, 10, 1}, {3, 3, 1, 1}, {1, 8, 8, 1}, {"ds_conv2d"}, {0, 128}},
    };
    for (const Case& c : cases) {
        CAPTURE(c.what);
        Graph g;
        const int64_t out_bytes = 2 * c.out[1] * c.out[2] * c.out[3];
        const lower::ops::DepthwiseBuffers s =
            lower::ops::depthwise_buffers(c.in[3], c.weight_hwcm[2] * c.weight_hwcm[3], out_bytes, 4096, false);
        CHECK(s.tmp_size == c.sizes.tmp_size);
        CHECK(s.size == c.sizes.size);
        lower::ConvWindow window;
        // Stride 2 belongs to the case with a height of 16, where (16 - 3) / 2 + 1 = 7; the others
        // go from 10 to 8 with stride 1.
        window.stride_height = window.stride_width = c.in[1] == 16 ? 2 : 1;
        auto ds = commands::depthwise(g.op, g.data, (WEIGHT | 0x100), c.in, c.weight_hwcm, c.out, window, true,
                                      out_bytes);
        REQUIRE(ds);
        CHECK(g.op.cmd_kinds == c.kinds);
        // A ds_conv2d takes 14 words and a transpose 7, so the three cases write 28, 21 and 14.
        CHECK(g.op.cmd_words.size() == 14 + 7 * (c.kinds.size() - 1));
        const size_t at = c.kinds.front() == "transpose" ? 7 : 0;  // the ds_conv2d's first word
        // Command addresses count bytes, 4 to a word: behind one transpose the ds_conv2d lies at
        // 0x40 + 4 * 7 = 0x5c.
        CHECK(ds->cmd_addr == (CMD | (0x40 + 4 * static_cast<int64_t>(at))));
        const auto& w = g.op.cmd_words;
        CHECK(ds_field(w, at, "weight_addr") == (WEIGHT | 0x100));
        CHECK(ds_field(w, at, "stride_height") == window.stride_height);
        CHECK(ds_field(w, at, "filter_height") == 3);
        CHECK(ds_field(w, at, "multi_channel") == c.weight_hwcm[3]);
        if (c.kinds.size() == 3) {
            // The input transposed into the output buffer, the result into the scratch and back.
            CHECK(transpose_field(w, 0, "data_addr") == (DATA_IN | 0x100));
            CHECK(transpose_field(w, 0, "out_addr") == (DATA | 0x800));
            // Rows are the 16 * 16 positions and columns the 8 channels, so this brings the
            // channels to the front. The transpose at word 21, which is 7 + 14, does the opposite
            // with 8 rows of 7 * 7 = 49. The convolution reads the output buffer, so its result
            // goes to the scratch and not over its own input.
            CHECK((transpose_field(w, 0, "total_row") == 256 && transpose_field(w, 0, "total_col") == 8));
            CHECK((ds->data_addr == (DATA | 0x800) && ds->out_addr == (DATA | 0x4000)));
            CHECK((transpose_field(w, 21, "data_addr") == (DATA | 0x4000) && transpose_field(w, 21, "out_addr") == (DATA | 0x800)));
            CHECK((transpose_field(w, 21, "total_row") == 8 && transpose_field(w, 21, "total_col") == 49));
        } else if (c.kinds.size() == 2) {
            CHECK((ds->data_addr == (DATA_IN | 0x100) && ds->out_addr == (DATA | 0x4000)));
            // Only the result is turned here, from 4 channels of 8 * 8 = 64 positions, by the
            // command at word 14 behind the ds_conv2d.
            CHECK((transpose_field(w, 14, "total_row") == 4 && transpose_field(w, 14, "total_col") == 64));
        } else {
            CHECK((ds->data_addr == (DATA_IN | 0x100) && ds->out_addr == (DATA | 0x800)));
        }
    }
}

TEST_CASE("transposed: the input spread out with stride - 1 zeros behind every element, then one conv2d") {
    struct Case {
        int64_t sh, sw;
        int64_t tmp_size;
        std::vector<ir::Shape> fills, copies;
        ir::Shape conv_data;
    };
    const ir::Shape in = {1, 4, 4, 8};
    // The width is spread first, then the height, and a dimension with stride 1 is skipped. For
    // (2, 2) the first stage takes 4 * 8 * 8 elements of 2 bytes, 512, and the second 8 * 8 * 8 of
    // them, 1024, together 1536. The copies move 16 pixels of 8 elements, then 4 widened rows of
    // 64. For (1, 3) there is one stage of 4 * 12 * 8 * 2 = 768 bytes, and (1, 1) needs neither
    // commands nor scratch.
    const std::vector<Case> cases = {
        {2, 2, 1536, {{1, 4, 4, 16}, {1, 4, 16, 8}}, {{1, 16, 8}, {1, 4, 64}}, {1, 8, 8, 8}},
        {2, 1, 512, {{1, 4, 8, 8}}, {{1, 4, 32}}, {1, 8, 4, 8}},
        {1, 3, 768, {{1, 4, 4, 24}}, {{1, 16, 8}}, {1, 4, 12, 8}},
        {1, 1, 0, {}, {}, {1, 4, 4, 8}},
    };
    for (const Case& c : cases) {
        CAPTURE(c.sh);
        CAPTURE(c.sw);
        CHECK(commands::expansion_tmp_size(in, c.sh, c.sw) == c.tmp_size);
        const commands::Expansion e = commands::expansion(in, c.sh, c.sw, DATA_IN | 0x100, DATA | 0x4000);
        REQUIRE(e.fills.size() == c.fills.size());
        REQUIRE(e.copies.size() == c.copies.size());
        for (size_t i = 0; i < e.fills.size(); ++i) {
            CHECK(e.fills[i].shape == c.fills[i]);
            CHECK(e.copies[i].shape == c.copies[i]);
        }
        CHECK(e.conv_data_shape == c.conv_data);

        // Run on memory: every input element at (h * sh, w * sw), zeros elsewhere.
        Memory m;
        // 4 * 4 * 8 = 128 values, each equal to its index, so a value read back identifies the
        // element it came from.
        m.write(DATA_IN | 0x100, iota_values(128));
        lower::CommandRun run(0x40);
        // Each fill has to run before the copy of its stage, or the zeros would wipe the copied
        // elements, and the second copy reads what the first stage wrote. The requests are lowered
        // from a copy, which leaves e as expansion returned it.
        for (size_t i = 0; i < e.fills.size(); ++i) {
            commands::Expansion copy = e;
            lower::fill(run, copy.fills[i]);
            lower::copy(run, copy.copies[i], lower::Settings{});
        }
        m.run(run);
        const int64_t eh = 4 * c.sh, ew = 4 * c.sw;
        // For strides (1, 1) the run is empty, so this read finds the values only if
        // conv_data_addr is the input's own address.
        const std::vector<double> got = m.read(e.conv_data_addr, eh * ew * 8);
        for (int64_t h = 0; h < eh; ++h)
            for (int64_t x = 0; x < ew; ++x)
                for (int64_t ch = 0; ch < 8; ++ch) {
                    // With strides (2, 2), position h = 2, x = 6 holds input row 1, column 3, so
                    // the value is (1 * 4 + 3) * 8 + ch = 56 + ch. Positions off the stride grid
                    // must be zero.
                    const bool placed = h % c.sh == 0 && x % c.sw == 0;
                    const double want = placed ? static_cast<double>(((h / c.sh) * 4 + x / c.sw) * 8 + ch) : 0.0;
                    CHECK(got[static_cast<size_t>((h * ew + x) * 8 + ch)] == want);
                }
    }
    // Each SUBCASE reruns the test case from its top, so the loop above is repeated for both.
    SUBCASE("strides (2, 2): the fills and copies at their places, the conv2d behind them") {
        Graph g;
        auto t = commands::transposed(g.op, g.data, (WEIGHT | 0x100), in, {3, 3, 8, 16}, {1, 8, 8, 16},
                                      {2, 2}, {1, 1}, {1, 1}, false);
        REQUIRE(t);
        const commands::Expansion& e = t->expansion;
        CHECK(e.fills[0].out_addr == (DATA | 0x4000));
        CHECK((e.copies[0].data_addr == (DATA_IN | 0x100) && e.copies[0].out_addr == (DATA | 0x4000)));
        // These are the steps between runs, in elements: pixels of 8 are read 8 apart and written
        // 16 apart, which leaves one zero pixel behind each. The second copy does the same with
        // rows, 64 apart in the source and 128 in the target.
        CHECK((e.copies[0].data_channel_bias_width == 8 && e.copies[0].out_channel_bias_width == 16));
        // The second stage starts right behind the 512 bytes of the first, since it reads that
        // stage while writing its own.
        CHECK(e.fills[1].out_addr == (DATA | (0x4000 + 512)));
        CHECK((e.copies[1].data_addr == (DATA | 0x4000) && e.copies[1].out_addr == (DATA | (0x4000 + 512))));
        CHECK((e.copies[1].data_channel_bias_width == 64 && e.copies[1].out_channel_bias_width == 128));
        // Each request placed behind the words before it; the conv2d last.
        CHECK(e.fills[0].cmd_addr == (CMD | 0x40));
        CHECK(e.copies[0].cmd_addr > e.fills[0].cmd_addr);
        // The conv2d is the last command and 12 words long, so its first word is found by counting
        // back from the end.
        const size_t conv_at = g.op.cmd_words.size() - 12;
        CHECK(t->conv.cmd_addr == (CMD | (0x40 + 4 * static_cast<int64_t>(conv_at))));
        CHECK(g.op.cmd_kinds.back() == "conv2d");
        const auto& w = g.op.cmd_words;
        CHECK(conv_field(w, conv_at, "data_addr") == (DATA | (0x4000 + 512)));
        CHECK((conv_field(w, conv_at, "data_height") == 8 && conv_field(w, conv_at, "data_width") == 8));
        for (const char* name : {"padding_top", "padding_bottom", "padding_left", "padding_right"}) CHECK(conv_field(w, conv_at, name) == 1);
        // The spreading has taken over the stride, so the convolution itself moves by 1: 8 + 2 * 1
        // - 3 + 1 = 8 on each side. The zeros behind the last row and column supply the output
        // padding of stride - 1.
        CHECK((conv_field(w, conv_at, "stride_height") == 1 && conv_field(w, conv_at, "stride_width") == 1));
        CHECK((conv_field(w, conv_at, "out_height") == 8 && conv_field(w, conv_at, "out_width") == 8));
    }
    SUBCASE("strides (1, 1): one conv2d straight from the input") {
        Graph g;
        g.op.tmp_addr = -1;  // no scratch was planned: none is read
        auto t = commands::transposed(g.op, g.data, (WEIGHT | 0x100), in, {3, 3, 8, 16}, {1, 4, 4, 16},
                                      {1, 1}, {1, 1}, {1, 1}, true);
        REQUIRE(t);
        CHECK(g.op.cmd_kinds == std::vector<std::string>{"conv2d"});
        CHECK(t->conv.operands.data_addr == (DATA_IN | 0x100));
        CHECK(t->conv.cmd_addr == (CMD | 0x40));
    }
}

TEST_CASE("operators computed at compile time or viewing their input write nothing") {
    for (int how = 0; how < 2; ++how) {
        Graph g;
        // Either condition alone must be enough to suppress the commands, so each is set on a
        // fresh graph, one per pass.
        if (how == 0) g.op.is_content_prepared_ = true;
        else g.op.ref_mode = ir::RefMode::OptiValueRef;
        // A word already present shows both kinds of fault: commands appended to the list and a
        // list that was cleared. The three calls must return an empty result and leave it as it
        // is.
        g.op.cmd_words = {7};
        CHECK_FALSE(commands::conv2d(g.op, g.data, 0, {1, 4, 4, 8}, {3, 3, 8, 8}, {1, 2, 2, 8}, {}, false));
        CHECK_FALSE(commands::depthwise(g.op, g.data, 0, {1, 4, 4, 8}, {3, 3, 8, 1}, {1, 2, 2, 8}, {}, false, 64));
        CHECK_FALSE(commands::transposed(g.op, g.data, 0, {1, 4, 4, 8}, {3, 3, 8, 8}, {1, 8, 8, 8}, {2, 2}, {1, 1},
                                         {1, 1}, false));
        CHECK(g.op.cmd_words == std::vector<uint32_t>{7});
    }
}
