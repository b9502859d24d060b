// The pad plan on hand-built records, for both front ends' amounts: the fill of the whole
// output, then each batch item's copy behind the leading amounts, run on the address-space
// model against the padding computed here index by index; the rank limit refused before
// any word; the fold of a known value, which the commands' result must equal.
#include <utility>
#include <vector>

#include "common/address_spaces.hpp"
#include "lowering/memory_model.hpp"
#include "lowering/ops/pad.hpp"
#include "test_support.hpp"

using namespace npu;
using namespace npu::lower::ops;
using lowering_test::iota_values;
using lowering_test::Memory;
using Pairs = std::vector<std::pair<int64_t, int64_t>>;

namespace {

constexpr int64_t IN = BASE_DATA_IN_ADDR | 0x100, OUT = BASE_DATA_ADDR | 0x2000;

// The elements 0, 1, 2, ... of `in`, padded with zeros by `pairs`, row-major.
std::vector<double> padded(const ir::Shape& in, const Pairs& pairs) {
    ir::Shape out;
    for (size_t i = 0; i < in.size(); ++i) out.push_back(in[i] + pairs[i].first + pairs[i].second);
    int64_t n_out = 1, n_in = 1;
    for (int64_t d : out) n_out *= d;
    for (int64_t d : in) n_in *= d;
    std::vector<double> v(static_cast<size_t>(n_out), 0.0);
    for (int64_t k = 0; k < n_in; ++k) {
        int64_t rest = k, at = 0, stride = 1;
        for (size_t d = in.size(); d-- > 0;) {
            at += (rest % in[d] + pairs[d].first) * stride;
            rest /= in[d];
            stride *= out[d];
        }
        v[static_cast<size_t>(at)] = static_cast<double>(k);
    }
    return v;
}

struct Padded {
    lower::CommandRun run{0x40};
    lower::CopyForm last;
    std::vector<double> out;
};

Padded run_pad(const ir::Shape& in, const Pairs& pairs) {
    ir::Shape out;
    for (size_t i = 0; i < in.size(); ++i) out.push_back(in[i] + pairs[i].first + pairs[i].second);
    Padded p;
    p.last = pad_commands(p.run, in, out, pad_record(in, pairs), IN, OUT, lower::Settings{}, "rank refused");
    Memory m;
    int64_t n_in = 1, n_out = 1;
    for (int64_t d : in) n_in *= d;
    for (int64_t d : out) n_out *= d;
    m.write(IN, iota_values(n_in));
    m.run(p.run);
    p.out = m.read(OUT, n_out);
    return p;
}

}  // namespace

TEST_CASE("pad plan: the record's amounts and batch items by rank") {
    const PadRecord three = pad_record({2, 3, 4}, {{2, 1}, {1, 0}, {1, 2}});
    CHECK(std::vector<int64_t>{three.dim4_batch, three.pad_h0, three.pad_w0, three.pad_c0} ==
          std::vector<int64_t>{1, 2, 1, 1});
    const PadRecord four = pad_record({2, 5, 6, 8}, {{0, 0}, {2, 0}, {1, 1}, {0, 0}});
    CHECK(std::vector<int64_t>{four.dim4_batch, four.pad_h0, four.pad_w0, four.pad_c0} ==
          std::vector<int64_t>{2, 2, 1, 0});
    const PadRecord two = pad_record({3, 4}, {{0, 2}, {1, 0}});
    CHECK(std::vector<int64_t>{two.pad_h0, two.pad_w0, two.pad_c0} == std::vector<int64_t>{0, 0, 1});
    CHECK(pad_record({5}, {{2, 3}}).pad_c0 == 2);
    // five dimensions: no amounts (the commands refuse the rank)
    CHECK(pad_record({1, 1, 1, 1, 2}, Pairs(5, {1, 1})).pad_c0 == 0);
}

TEST_CASE("pad plan: [2, 3, 4] padded to [5, 4, 7] is one fill and one copy into the interior") {
    const Padded p = run_pad({2, 3, 4}, {{2, 1}, {1, 0}, {1, 2}});
    CHECK(p.out == padded({2, 3, 4}, {{2, 1}, {1, 0}, {1, 2}}));
    CHECK(p.last.shape == ir::Shape{2, 3, 4});
    CHECK(std::vector<int64_t>{p.last.data_channel_bias_width, p.last.data_width_bias_width,
                               p.last.out_channel_bias_width, p.last.out_width_bias_width} ==
          std::vector<int64_t>{4, 3, 7, 4});
    CHECK(p.last.data_addr == IN);
    CHECK(p.last.out_addr == OUT + 64 * 2);  // 2 * 4 * 7 + 1 * 7 + 1 elements in
    // the copy, the run's last command, stands behind the fill's words
    const int64_t copy_words = p.run.stream().kinds().back()->ins_num;
    const int64_t fill_words = static_cast<int64_t>(p.run.stream().words().size()) - copy_words;
    CHECK(p.last.cmd_addr == (BASE_CMD_ADDR | (0x40 + 4 * fill_words)));
}

TEST_CASE("pad plan: a 4-D tensor copies one batch item after the other") {
    // held channels last [2, 5, 6, 8]: height 2 before, width 1 on each side
    const Pairs pairs = {{0, 0}, {2, 0}, {1, 1}, {0, 0}};
    const Padded p = run_pad({2, 5, 6, 8}, pairs);
    CHECK(p.out == padded({2, 5, 6, 8}, pairs));
    CHECK(p.last.shape == ir::Shape{5, 6, 8});
    CHECK(p.last.data_addr == IN + 240 * 2);
    CHECK(p.last.out_addr == OUT + 584 * 2);  // 448 elements a batch item, 136 in
    SUBCASE("batch 1 copies the whole shape") {
        const Padded one = run_pad({1, 5, 6, 8}, pairs);
        CHECK(one.out == padded({1, 5, 6, 8}, pairs));
        CHECK(one.last.shape == ir::Shape{1, 5, 6, 8});
        CHECK(one.last.out_addr == OUT + 136 * 2);
    }
}

TEST_CASE("pad plan: every rank from 1 to 4, and items the copy command takes only cut") {
    struct Case {
        ir::Shape in;
        Pairs pairs;
    };
    const Case cases[] = {
        {{5}, {{2, 3}}},
        {{3, 4}, {{0, 2}, {1, 0}}},
        {{3, 4}, {{1, 1}, {0, 0}}},
        {{2, 3, 4}, {{0, 0}, {0, 0}, {1, 2}}},
        {{1, 7, 9, 3}, {{0, 0}, {1, 1}, {1, 1}, {0, 0}}},
        {{1, 3, 70000}, {{0, 0}, {1, 0}, {0, 0}}},  // a channel stride past the command's field
    };
    for (const Case& c : cases) {
        CAPTURE(list_text(c.in));
        CHECK(run_pad(c.in, c.pairs).out == padded(c.in, c.pairs));
    }
}

TEST_CASE("pad plan: a rank past the limit is refused before any word") {
    lower::CommandRun run(0x40);
    CHECK_FAILS_WITH(pad_commands(run, {1, 1, 1, 1, 2}, {1, 1, 1, 1, 4}, PadRecord{}, IN, OUT, lower::Settings{},
                                  "[ERROR] rank refused"),
                     ErrorKind::Assertion, "[ERROR] rank refused");
    CHECK(run.stream().words().empty());
}

TEST_CASE("pad fold: a known value padded as the commands pad it, for both front ends' records") {
    struct Case {
        const char* front_end;
        ir::Shape in;
        Pairs pairs;
    };
    const Case cases[] = {
        // TensorFlow's Pad: paddings [[0, 0], [1, 1], [1, 1], [0, 0]] around an NHWC tensor
        {"TensorFlow Pad", {1, 3, 3, 2}, {{0, 0}, {1, 1}, {1, 1}, {0, 0}}},
        // PyTorch's constant pad (1, 2) on the last axis, (0, 1) on the one before
        {"PyTorch pad", {2, 3, 4}, {{0, 0}, {0, 1}, {1, 2}}},
        {"a vector", {5}, {{2, 3}}},
    };
    for (const Case& c : cases) {
        CAPTURE(c.front_end);
        int64_t n = 1;
        for (int64_t d : c.in) n *= d;
        const ir::Bulk folded = padded_value(ir::Bulk(iota_values(n)), c.in, c.pairs);
        CHECK(folded.doubles() == padded(c.in, c.pairs));
        CHECK(folded.doubles() == run_pad(c.in, c.pairs).out);
    }
    // the element type stays the input's: integers stay integers
    const ir::Bulk ints = padded_value(ir::Bulk(std::vector<int32_t>{7, 8}), {2}, {{1, 1}});
    CHECK(ints.element_type() == ir::Bulk(std::vector<int32_t>{}).element_type());
    CHECK(ints.doubles() == std::vector<double>{0, 7, 8, 0});
    CHECK_FAILS_WITH(padded_value(ir::Bulk(std::vector<double>{1, 2, 3}), {2, 2}, {{0, 0}, {1, 0}}), ErrorKind::Value,
                     "a value of 3 elements does not fit the shape [2, 2]");
}
