// The lowering layer: each function on hand-built IR operators, against words composed
// by hand from the field tables' bit ranges (16-bit data and output, scales 1: k 15,
// scale_a_q 65535), the chaining of a run, its traffic, the entry checks and the FLOPs.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "commands/instr_gen/field_table.hpp"
#include "commands/instr_gen/tables_mac.hpp"
#include "commands/instr_gen/tables_data_move.hpp"
#include "commands/instr_gen/tables_op.hpp"
#include "ir/compile_graph.hpp"
#include "lowering/convolution.hpp"
#include "lowering/dimension_limits.hpp"
#include "lowering/flops.hpp"
#include "lowering/stream_keys.hpp"
#include "lowering/weights.hpp"
#include "common/fp16.hpp"
#include "test_support.hpp"

using namespace npu;
using namespace npu::lower;

namespace {

// 32 x 32 MAC-array tiles, transposes of 8 rows (16-bit) by 16 columns.
Settings units() {
    Settings s;
    s.mac = {32, 32, 32};
    s.transpose = {8, 8, 16};
    return s;
}

int64_t field(const std::vector<uint32_t>& words, size_t first, const instr::Field& f) {
    const uint64_t mask = (uint64_t{1} << (f.end - f.begin + 1)) - 1;
    return static_cast<int64_t>((words.at(first + f.word) >> f.begin) & mask);
}

ir::Operator& tensor(ir::CompileGraph& g, const std::string& name, Shape shape, ir::IoRole role, int64_t offset) {
    ir::Operator& op = g.make<ir::Operator>(name);
    op.shape_ = std::move(shape);
    op.io_type_ = role;
    op.data_addr = offset;
    return op;
}

}  // namespace

TEST_CASE("addresses: an input's role through its reference chain, the output's own") {
    ir::CompileGraph g;
    ir::Operator& x = tensor(g, "x", {1, 4}, ir::IoRole::In, 0x100);
    ir::Operator& view = tensor(g, "view", {1, 4}, ir::IoRole::None, 0x100);
    view.ref_mode = ir::RefMode::ValueRef;
    view.set_alias_target(&x);
    ir::Operator& out = tensor(g, "out", {1, 4}, ir::IoRole::SeparateOut, 0x40);
    CHECK(operand_address(out, x) == 0x30000100);
    CHECK(operand_address(out, view) == 0x30000100);  // the target's role: DATA_IN
    CHECK(output_address(view) == 0x10000100);  // its own role: DATA
    CHECK(output_address(out) == 0x40000040);
    CHECK(role_address("const", 8) == 0x60000008);
    CHECK(space_address("CMD", 0x400) == 0x20000400);
}

TEST_CASE("conv2d: one command, composed from the field table") {
    Conv2dOperands c;
    c.data_addr = 0x30000100;
    c.weight_addr = 0x60000040;
    c.out_addr = 0x40002000;
    c.data_shape = {1, 8, 8, 16};
    c.weight_shape = {3, 3, 16, 32};
    c.out_shape = {1, 8, 8, 32};
    ConvWindow w;
    w.pad_top = w.pad_bottom = w.pad_left = w.pad_right = 1;
    CommandRun run(0x400);
    conv2d(run, c, w, units());
    // op_type 65, clr_cache; next at 0x400 + 48; 16 -> 32 channels in one 32 x 32 tile (last row 16,
    // last column 32); 8 x 8; batch 1, no bias, int16 (format bits 0), dilation 1/1, filter 3/3;
    // stride 1/1, k 15, bias_k 0, paddings 1; out 8 x 8; scale_a_q 65535 (16-bit q of a scale of 1).
    CHECK(run.stream().words() == std::vector<uint32_t>{0x141, 0x20000430, 0x30000100, 0x60000040, 0x40002000,
                                                        0x00100020, 0x01011020, 0x00080008, 0x01001133, 0x11F01111,
                                                        0x00080008, 0xFFFF0000});
    CHECK(run.next_cmd_addr() == 0x20000430);
    // traffic: input, weights, output, 2 bytes an element, by space
    CHECK(run.traffic().read[1] == 8 * 8 * 16 * 2);       // DATA_IN
    CHECK(run.traffic().read[4] == 3 * 3 * 16 * 32 * 2);  // WEIGHT
    CHECK(run.traffic().write[2] == 8 * 8 * 32 * 2);      // DATA_OUT

    c.use_bias = true;
    CommandRun biased(0);
    conv2d(biased, c, w, units());
    CHECK(field(biased.stream().words(), 0, instr::field_of(instr::tables::CONV2D, "add_bias")) == 1);
}

TEST_CASE("the depthwise sequence: transposes frame the command, each chained behind the last") {
    DepthwiseOperands d;
    d.data_addr = 0x30000000;
    d.weight_addr = 0x60000080;
    d.out_addr = 0x10001000;
    d.planar_addr = 0x10001000;
    d.result_addr = 0x10008000;
    d.in_shape = {1, 4, 4, 3};
    d.weight_shape = {3, 3, 3, 2};
    d.out_shape = {1, 2, 2, 6};
    d.use_bias = true;
    CommandRun run(0x100);
    depthwise(run, d, ConvWindow{}, units());
    const auto& words = run.stream().words();
    REQUIRE(run.stream().size() == 3);
    CHECK(run.stream().kinds()[0]->name == "transpose");
    CHECK(run.stream().kinds()[1]->name == "ds_conv2d");
    CHECK(run.stream().kinds()[2]->name == "transpose");
    REQUIRE(words.size() == 7 + 14 + 7);
    // to channel-planar: 16 rows (2 loops of 8) of 3 columns (1 loop), batch 1
    CHECK(std::vector<uint32_t>(words.begin(), words.begin() + 7) ==
          std::vector<uint32_t>{0x143, 0x2000011C, 0x30000000, 0x10001000, 0x00020001, 0x00010803, 0x00100003});
    const auto& ds = instr::tables::DS_CONV2D;
    CHECK(field(words, 7, instr::field_of(ds, "next_cmd_addr")) == 0x2000011C + 14 * 4);
    CHECK(field(words, 7, instr::field_of(ds, "data_addr")) == 0x10001000);
    CHECK(field(words, 7, instr::field_of(ds, "weight_addr")) == 0x60000080);
    CHECK(field(words, 7, instr::field_of(ds, "out_addr")) == 0x10008000);
    CHECK(field(words, 7, instr::field_of(ds, "channel")) == 3);
    CHECK(field(words, 7, instr::field_of(ds, "multi_channel")) == 2);
    CHECK(field(words, 7, instr::field_of(ds, "add_bias")) == 1);
    CHECK(field(words, 7, instr::field_of(ds, "out_height")) == 2);
    // back to channels last: 6 rows by 4 columns, from the result into the output
    CHECK(std::vector<uint32_t>(words.begin() + 21, words.end()) ==
          std::vector<uint32_t>{0x143, 0x20000170, 0x10008000, 0x10001000, 0x00010001, 0x00010604, 0x00060004});
    // every command moves its bytes once: two transposes and the depthwise command
    CHECK(run.traffic().read[1] == 48 * 2);                        // the input, transposed
    CHECK(run.traffic().read[4] == 3 * 3 * 6 * 2);                 // the taps of every output channel
    CHECK(run.traffic().write[0] == 48 * 2 + 24 * 2 + 24 * 2);     // planar copy, result, output

    SUBCASE("one channel, one multiplier: the command alone, into the output") {
        d.in_shape = {1, 4, 4, 1};
        d.weight_shape = {3, 3, 1, 1};
        d.out_shape = {1, 2, 2, 1};
        CommandRun one(0);
        depthwise(one, d, ConvWindow{}, units());
        REQUIRE(one.stream().size() == 1);
        CHECK(field(one.stream().words(), 0, instr::field_of(ds, "data_addr")) == 0x30000000);
        CHECK(field(one.stream().words(), 0, instr::field_of(ds, "out_addr")) == 0x10001000);
    }
    SUBCASE("one channel, a multiplier: into the result, transposed back") {
        d.in_shape = {1, 4, 4, 1};
        d.weight_shape = {3, 3, 1, 4};
        d.out_shape = {1, 2, 2, 4};
        CommandRun two(0);
        depthwise(two, d, ConvWindow{}, units());
        REQUIRE(two.stream().size() == 2);
        CHECK(field(two.stream().words(), 0, instr::field_of(ds, "data_addr")) == 0x30000000);
        CHECK(field(two.stream().words(), 0, instr::field_of(ds, "out_addr")) == 0x10008000);
    }
}

TEST_CASE("the fused ReLU: one activation in place, behind the words before it") {
    CommandRun run(0x40);
    relu_in_place(run, 0x10000200, {1, 2, 2, 8});
    const auto& words = run.stream().words();
    REQUIRE(words.size() == 17);
    const auto& t = instr::tables::ACTIVE;
    CHECK(field(words, 0, instr::field_of(t, "next_cmd_addr")) == 0x20000040 + 17 * 4);
    CHECK(field(words, 0, instr::field_of(t, "data0_addr")) == 0x10000200);
    CHECK(field(words, 0, instr::field_of(t, "out_addr")) == 0x10000200);
    CHECK(run.traffic().read[0] == 32 * 2);
    CHECK(run.traffic().write[0] == 32 * 2);
}

TEST_CASE("the entry checks hold for lowered requests too") {
    Conv2dOperands c;
    c.data_shape = {1, 8, 8, 16};
    c.weight_shape = {3, 3, 16, 32};
    c.out_shape = {1, 8, 8, -1};
    CommandRun run(0);
    CHECK_FAILS_WITH(conv2d(run, c, ConvWindow{}, units()), ErrorKind::Assertion,
                     "[ERROR] gen_op_cmd Conv2D: out_shape [1, 8, 8, -1] has a negative dimension");
    c.out_shape = {1, 8, 8, int64_t{1} << 32};
    CHECK_FAILS_WITH(conv2d(run, c, ConvWindow{}, units()), ErrorKind::Assertion, "has a dimension of 2^32 or more");
    CommandRun unplaced(-1);  // an operator whose commands have no place yet
    CHECK_FAILS_WITH(relu_in_place(unplaced, 0, {4}), ErrorKind::Assertion,
                     "[ERROR] gen_op_cmd Active: cmd_addr -1 is negative");
    CHECK(run.stream().size() == 0);
}

TEST_CASE("FLOPs of the other families by their shapes") {
    CHECK(per_element_flops({2, 3, 4}) == 24);
    CHECK(rsqrt_flops({2, 3, 4}) == 48);
    CHECK(broadcast_flops({2, 1, 4}, {3, 1}) == 2 * 3 * 4);
    CHECK(squared_difference_flops({2, 3}, {3}) == 12);
    CHECK_FAILS_WITH(broadcast_flops({2, 3}, {4}), ErrorKind::Value, "[ERROR] Broadcasting error");
    CHECK(matmul_flops({4, 8}, {8, 5}, false) == 2 * 4 * 8 * 5);
    CHECK(matmul_flops({4, 8}, {8, 5}, true) == 2 * 4 * 8 * 5 + 5);
    CHECK(pool_flops({1, 4, 4, 8}, "NHWC", 2, 2) == 4 * 4 * 8 * 4);
    CHECK(pool_flops({1, 8, 4, 4}, "NCHW", 2, 2) == 4 * 4 * 8 * 4);
    // folding 6 values costs 5 per remaining position (2 x 3); the last axis given goes first
    CHECK(reduce_flops({2, 3, 6}, {2}) == 5 * 6);
    CHECK(reduce_flops({2, 3, 6}, {1, -1}) == 5 * 6 + 2 * 2);
}

TEST_CASE("convolution FLOPs: 2 per multiply-accumulate, 1 per bias add, by layout") {
    CHECK(conv_flops({3, 3, 16, 32}, {1, 8, 8, 32}, "NHWC", false, false) == 2 * 8 * 8 * 32 * 3 * 3 * 16);
    CHECK(conv_flops({3, 3, 16, 32}, {1, 8, 8, 32}, "NHWC", false, true) == 2 * 8 * 8 * 32 * 3 * 3 * 16 + 8 * 8 * 32);
    CHECK(conv_flops({3, 3, 16, 32}, {1, 32, 8, 8}, "NCHW", false, false) == 2 * 8 * 8 * 32 * 3 * 3 * 16);
    CHECK(conv_flops({3, 3, 8, 2}, {1, 6, 6, 16}, "NHWC", true, false) > 0);
    CHECK_FAILS_WITH(conv_flops({3, 3, 8, 2}, {1, 6, 6, 16}, "CHWN", true, false), ErrorKind::Value,
                     "Unsupported data format!");
}

TEST_CASE("weight orders: the tags' orders brought into the generator's") {
    WeightOrder order{};
    REQUIRE(weight_order("OIHW", order));
    // [out 2, in 3, kh 1, kw 2] -> [kh, kw, in, out]: element (o, i, 0, w) lands at (0, w, i, o)
    std::vector<float> src(12);
    for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<float>(i);
    Shape shape{2, 3, 1, 2};
    std::vector<float> got = to_generator_order(order, shape, src.data(), 12);
    CHECK(shape == Shape{1, 2, 3, 2});
    for (int64_t o = 0; o < 2; ++o)
        for (int64_t i = 0; i < 3; ++i)
            for (int64_t w = 0; w < 2; ++w) CHECK(got[static_cast<size_t>((w * 3 + i) * 2 + o)] == src[static_cast<size_t>((o * 3 + i) * 2 + w)]);
    REQUIRE(weight_order("CMHW", order));
    // [C 2, M 1, kh 2, kw 1] -> [kh, kw, C, M]
    shape = {2, 1, 2, 1};
    got = to_generator_order(order, shape, std::vector<float>{1, 2, 3, 4}.data(), 4);
    CHECK(shape == Shape{2, 1, 2, 1});
    CHECK(got == std::vector<float>{1, 3, 2, 4});
    REQUIRE(weight_order("OI", order));
    shape = {2, 3};  // [out, in] -> [in, out]
    CHECK(to_generator_order(order, shape, src.data(), 6) == std::vector<float>{0, 3, 1, 4, 2, 5});
    CHECK(shape == Shape{3, 2});
    REQUIRE(weight_order("HWIO", order));
    shape = {1, 1, 2, 3};
    CHECK(to_generator_order(order, shape, src.data(), 6) == std::vector<float>(src.begin(), src.begin() + 6));
    CHECK_FALSE(weight_order("int16", order));
    shape = {2, 3};
    CHECK_FAILS_WITH(to_generator_order(order, shape, src.data(), 5), ErrorKind::Value,
                     "cannot reshape array of size 5 into shape (2, 3)");
}

TEST_CASE("weight streams: conv2d tiles with each column block's bias, depthwise channels, fp16 codes") {
    Settings s;
    s.mac = {2, 2, 4};  // 2 x 2 tiles for 16-bit data
    // conv2d 1x1, 3 inputs x 3 outputs: row blocks {0,1},{2}, each over column blocks {0,1},{2}; each
    // column block's bias follows the block's first tile.
    std::vector<float> w(9);
    for (size_t i = 0; i < w.size(); ++i) w[i] = static_cast<float>(i);  // [in][out]
    const WeightStream conv = lay_out_weights(WeightKind::Conv2d, w.data(), 9, {1, 1, 3, 3}, {100, 101, 102}, s);
    CHECK(conv.values == std::vector<float>{0, 1, 3, 4, 100, 101, 2, 5, 102, 6, 7, 8});
    for (size_t i = 0; i < conv.values.size(); ++i) CHECK(conv.codes[i] == fp16::from_float(conv.values[i]));
    // depthwise 1x2 taps over 2 channels: each channel's taps, then its bias
    const WeightStream ds = lay_out_weights(WeightKind::Depthwise, std::vector<float>{1, 2, 3, 4}.data(), 4,
                                            {1, 2, 2, 1}, {-1, -2}, s);
    CHECK(ds.values == std::vector<float>{1, 3, -1, 2, 4, -2});
    CHECK_FAILS_WITH(lay_out_weights(WeightKind::Depthwise, w.data(), 4, {1, 2, 2, 1}, {1, 2, 3}, s), ErrorKind::Value,
                     "the bias needs one value per output channel");
    // fc: the matrix in tiles, no bias
    const WeightStream fc = lay_out_weights(WeightKind::MatMul, w.data(), 9, {3, 3}, {}, s);
    CHECK(fc.values.size() == 9);
    CHECK(fc.values[0] == 0);
    CHECK(fc.values[1] == 1);
    CHECK(fc.values[2] == 3);
}

namespace {

// Float32 weights standing in for a content left in a model file: counts its readings and
// the largest read.
struct MemorySource : contents::ContentSource {
    std::string bytes;
    uint64_t first;
    mutable int readings = 0;
    mutable std::size_t largest_read = 0;
    explicit MemorySource(const std::vector<float>& w)
        : bytes(reinterpret_cast<const char*>(w.data()), w.size() * sizeof(float)),
          first(contents::content_digest(bytes.data(), bytes.size())) {}
    std::size_t size() const override { return bytes.size(); }
    uint64_t digest() const override { return first; }
    bool read_at(uint64_t offset, char* out, std::size_t n) const override {
        ++readings;
        largest_read = std::max(largest_read, n);
        std::memcpy(out, bytes.data() + offset, n);
        return true;
    }
    [[noreturn]] void changed() const override { fail_value("its contents are not those read first"); }
};

}  // namespace

TEST_CASE("weight streams written as codes alone: the codes of the full stream, no values held, the source "
          "read in pieces where the layout reads it in order") {
    Settings s;
    s.mac = {4, 4, 8};
    struct Case {
        WeightKind kind;
        Shape shape;
        size_t bias;
    };
    const Case cases[] = {{WeightKind::Conv2d, {3, 3, 5, 11}, 11}, {WeightKind::Conv2d, {1, 1, 8, 8}, 0},
                          {WeightKind::Depthwise, {3, 3, 70, 1}, 70}, {WeightKind::MatMul, {13, 21}, 21},
                          {WeightKind::MatMul, {1, 1}, 0}};
    for (const Case& c : cases) {
        int64_t count = 1;
        for (int64_t d : c.shape) count *= d;
        INFO("weights " << count << " bias " << c.bias);
        std::vector<float> w(static_cast<size_t>(count));
        for (size_t i = 0; i < w.size(); ++i) w[i] = static_cast<float>(i) * 0.731f - 40.0f;
        std::vector<double> bias(c.bias);
        for (size_t i = 0; i < bias.size(); ++i) bias[i] = 1e5 * static_cast<double>(i % 2) - 0.3 * static_cast<double>(i);
        const WeightStream full = lay_out_weights(c.kind, w.data(), count, c.shape, bias, s);
        const WeightStream codes = lay_out_weights(c.kind, w.data(), count, c.shape, bias, s, StreamForm::CodesOnly);
        CHECK(codes.values.empty());
        CHECK(full.values.size() == static_cast<size_t>(count) + c.bias);
        CHECK(codes.codes == full.codes);
        // read from where the weights were left: front to back in pieces for the tiles of
        // conv2d and fc, whole for the depthwise channels; the same codes either way
        const MemorySource source(w);
        CHECK(lay_out_weight_codes(c.kind, source, c.shape, bias, s).codes == full.codes);
    }
    {
        // a weight of 8 positions x 300 rows x 200 columns, some 1.8 MiB, read in 256 KiB pieces
        std::vector<float> w(3 * 3 * 300 * 200);
        for (size_t i = 0; i < w.size(); ++i) w[i] = static_cast<float>(i % 977) * 0.01f;
        const std::vector<double> bias(200, 0.5);
        MemorySource source(w);
        const WeightStream read = lay_out_weight_codes(WeightKind::Conv2d, source, {3, 3, 300, 200}, bias, s);
        CHECK(read.codes == lay_out_weights(WeightKind::Conv2d, w.data(), static_cast<int64_t>(w.size()),
                                            {3, 3, 300, 200}, bias, s, StreamForm::CodesOnly).codes);
        CHECK(source.largest_read <= 256 * 1024);
        CHECK(source.readings >= static_cast<int>(source.bytes.size() / (256 * 1024)));
        // bytes other than those first read: refused once the layout has read them all
        source.bytes[source.bytes.size() / 2] ^= 4;
        CHECK_FAILS_WITH(lay_out_weight_codes(WeightKind::Conv2d, source, {3, 3, 300, 200}, bias, s), ErrorKind::Value,
                         "not those read first");
        CHECK_FAILS_WITH(lay_out_weight_codes(WeightKind::Conv2d, source, {3, 3, 300, 100}, bias, s), ErrorKind::Value,
                         "cannot reshape array of size 540000 into shape (3, 3, 300, 100)");
    }
    // the source is checked as before
    const std::vector<float> w(9, 1.0f);
    CHECK_FAILS_WITH(lay_out_weights(WeightKind::MatMul, w.data(), 9, {2, 3}, {}, s, StreamForm::CodesOnly),
                     ErrorKind::Value, "cannot reshape array of size 9 into shape (2, 3)");
}

TEST_CASE("a model dimension past the field that holds it is refused in the user's words, naming no field") {
    const instr::Field& channels = instr::field_of(instr::tables::TENSOR_VECTOR, "in_c_stride");
    CHECK(largest_in(channels) == 65535);
    CHECK_NOTHROW(check_map_channels(instr::tables::TENSOR_VECTOR, 65535, "the NPU's commands", "the input"));
    CHECK_FAILS_WITH(check_map_channels(instr::tables::TENSOR_VECTOR, 65536, "the NPU's commands", "the input"),
                     ErrorKind::Value,
                     "its input has 65536 channels, where the NPU's commands take 65535 at most: split the input into "
                     "parts of 65535 channels or fewer and concatenate the results along the channels");
    // a row of width x channels past the 24-bit row stride, each within its own: the width
    // is split into parts of whole windows (16777215 / 4099 = 4093 positions, 4092 in 2-wide
    // windows), or the channels where not one window fits a row
    CHECK_NOTHROW(check_map_rows(instr::tables::POOL, 256, 65535, 1, "the NPU's commands", "the input"));
    struct RowCase {
        int64_t width, channels, window;
        const char* way_round;
    };
    for (const RowCase& r : {
             RowCase{257, 65535, 1, "split the input along the width into parts of 256 positions or fewer, each a whole "
                                    "number of its 1-wide windows, and concatenate the results along the width"},
             RowCase{4094, 4099, 2, "split the input along the width into parts of 4092 positions or fewer, each a "
                                    "whole number of its 2-wide windows, and concatenate the results along the width"},
             RowCase{4095, 4100, 3, "split the input along the width into parts of 4092 positions or fewer, each a "
                                    "whole number of its 3-wide windows, and concatenate the results along the width"},
             RowCase{600, 65535, 300, "split the input into parts of 27962 channels or fewer and concatenate the "
                                      "results along the channels"},
         }) {
        CAPTURE(r.width);
        const std::string values = std::to_string(r.width * r.channels);
        CHECK_FAILS_WITH(check_map_rows(instr::tables::POOL, r.width, r.channels, r.window, "the NPU's commands", "the input"),
                         ErrorKind::Value,
                         "its input's rows hold " + values + " values (width " + std::to_string(r.width) + " x " +
                             std::to_string(r.channels) + " channels), where the NPU's commands take 16777215 at "
                             "most: " + r.way_round);
    }
    // a reduction's rows: the values it reduces at each of the values after the axis, which
    // the way round splits (16777215 / 300 = 55924)
    CHECK_NOTHROW(check_reduced_rows(instr::tables::REDUCE, 300, 55924, "the NPU's reduction commands"));
    CHECK_FAILS_WITH(check_reduced_rows(instr::tables::REDUCE, 300, 55925, "the NPU's reduction commands"),
                     ErrorKind::Value,
                     "its input's rows hold 16777500 values (300 along the reduced axis x 55925 after it), where the "
                     "NPU's reduction commands take 16777215 at most: split the input into parts of 55924 values or "
                     "fewer after the reduced axis, reduce each and concatenate the results");
    // a field no model dimension reaches is held to its width by the packer alone: a check
    // of one here is the compiler's fault
    CHECK_FAILS_WITH(check_map_rows(instr::tables::TENSOR_VECTOR, 1, 1, 1, "the NPU's commands", "the input"),
                     ErrorKind::Assertion, "[BUG] in_wc_stride is held to its width but is no row of the dimension fields");
}
