// The batch-norm plan on hand-built graphs, for both front ends: the one statistics fold under
// each rounding its callers name, on both front ends' records; TensorFlow's statistics
// folded into the multiplier and addend (into inputs 1 and 2, or the operator's own
// read-only data when another operator reads them), PyTorch's three-input batch norm whose
// fold made its constants, and the BN command decoded at its addresses.
#include <cmath>
#include <utility>
#include <vector>

#include "commands/instr_gen/tables_op.hpp"
#include "common/address_spaces.hpp"
#include "common/fp16.hpp"
#include "lowering/ops/batch_norm.hpp"
#include "tensorflow/graph_fixture.hpp"
#include "test_support.hpp"

using namespace npu;
using namespace npu::lower::ops;
using graph_test::field;
using graph_test::Graph;
namespace tables = npu::instr::tables;

namespace {

// Both front ends' records: a TensorFlow FusedBatchNorm's statistics (epsilon 0.001, no
// layer bias) and a PyTorch BatchNorm2d behind a convolution with a bias (eps 1e-5).
struct StatisticsRecord {
    const char* front_end;
    std::vector<double> scale, offset, mean, variance, bias;
    double epsilon;
};
const StatisticsRecord RECORDS[] = {
    {"TensorFlow FusedBatchNorm", {0.7, 1.3, 2.1, 0.05, 0.7}, {0.1, -0.2, 0.3, 0.0, 0.1}, {0.33, -1.7, 0.01, 12.5, -1.7},
     {0.9, 0.2, 3.3, 1e-3, 0.5}, {}, 0.001},
    {"PyTorch BatchNorm2d behind a convolution", {1.1, 0.3, 0.77, 2.5, 0.7}, {-0.05, 0.4, 0.0, 1.25, 0.1},
     {0.2, 0.9, -0.61, 3.0, 0.33}, {0.5, 1.7, 0.013, 0.04, 2.9}, {0.05, -0.4, 0.2, 1.0, 0.05}, 1e-5},
};

// Each rounding as its callers have always computed it: the precision of every step and the
// order of the addend's steps.
template <class T>
std::pair<double, double> by_hand(const StatisticsRecord& r, size_t i, bool through_root) {
    const T s = T(r.scale[i]), o = T(r.offset[i]), m = T(r.mean[i]), e = T(r.epsilon);
    const T root = std::sqrt(T(T(r.variance[i]) + e));
    const T factor = s / root;
    if (!through_root)
        return {factor, r.bias.empty() ? T(o - T(m * factor)) : T(o + T(T(T(r.bias[i]) - m) * factor))};
    const T product = r.bias.empty() ? T(-T(m * s)) : T(s * T(T(r.bias[i]) - m));
    return {factor, T(T(product / root) + o)};
}

}  // namespace

TEST_CASE("batch-norm statistics: one fold, the rounding each caller names") {
    using R = StatisticsRounding;
    for (const StatisticsRecord& r : RECORDS) {
        CAPTURE(r.front_end);
        const BatchNormStatistics s{r.scale, r.offset, r.mean, r.variance, r.epsilon, r.bias.empty() ? nullptr : &r.bias};
        const std::pair<R, std::pair<double, double> (*)(const StatisticsRecord&, size_t, bool)> cases[] = {
            {R::SingleFromFactor, by_hand<float>}, {R::DoubleFromFactor, by_hand<double>},
            {R::SingleThroughRoot, by_hand<float>}, {R::DoubleThroughRoot, by_hand<double>}};
        std::vector<std::vector<double>> addends;
        for (const auto& [rounding, expected] : cases) {
            const bool through_root = rounding == R::SingleThroughRoot || rounding == R::DoubleThroughRoot;
            const FoldedStatistics f = fold_batch_norm(s, rounding);
            REQUIRE(f.factor.size() == r.scale.size());
            for (size_t i = 0; i < r.scale.size(); ++i) {
                CAPTURE(i);
                const auto [factor, addend] = expected(r, i, through_root);
                CHECK(f.factor[i] == factor);
                CHECK(f.addend[i] == addend);
                // every rounding is the same batch norm: the exact values to float32's precision
                const double root = std::sqrt(r.variance[i] + r.epsilon);
                const double bias = r.bias.empty() ? 0.0 : r.bias[i];
                CHECK(f.factor[i] == doctest::Approx(r.scale[i] / root).epsilon(1e-6));
                CHECK(f.addend[i] == doctest::Approx(r.scale[i] * (bias - r.mean[i]) / root + r.offset[i]).epsilon(1e-5));
            }
            addends.push_back(f.addend);
        }
        // the roundings differ on these records, so a caller that named another would change its image
        CHECK(addends[0] != addends[1]);
        CHECK(addends[0] != addends[2]);
        CHECK(addends[1] != addends[3]);
    }
    const std::vector<double> one{1.0}, two{0.5, 1.0};
    CHECK_FAILS_WITH(fold_batch_norm({one, two, one, one, 0.001}, R::SingleFromFactor), ErrorKind::Assertion, "[BUG]");
}

TEST_CASE("batch-norm plan: the constants in inputs 1 and 2, or in the operator's own read-only data") {
    Graph g;
    ir::Operator& x = g.tensor("x", {1, 2, 2, 3}, 0x100, "in");
    ir::Operator& gamma = g.constant("gamma", {3}, {1.0, 2.0, 3.0});
    ir::Operator& beta = g.constant("beta", {3}, {0.0, 0.5, 1.0});
    ir::Operator& bn = g.tensor("bn", {1, 2, 2, 3}, 0x1000);
    gamma.data_addr = 0x40;
    beta.data_addr = 0x80;
    bn.cmd_addr = 0x80;
    Graph::link(bn, {&x, &gamma, &beta});
    const FoldedStatistics folded{{0.5, 1.0, 2.0}, {-1.0, 0.0, 1.0}};
    tf_test::Weights weights;

    SUBCASE("read by this operator alone (PyTorch's fold, or TensorFlow's own constants)") {
        BatchNormRecord r;
        REQUIRE_FALSE(needs_own_constants(bn));
        place_constants(bn, r, folded, weights);
        // the folded codes are the streams of the constants' blocks; their values stay the model's
        CHECK(gamma.values() == std::vector<double>{1.0, 2.0, 3.0});
        CHECK(beta.values() == std::vector<double>{0.0, 0.5, 1.0});
        std::vector<uint16_t> factor_codes, addend_codes;
        for (size_t i = 0; i < 3; ++i) {
            factor_codes.push_back(fp16::from_float(static_cast<float>(folded.factor[i])));
            addend_codes.push_back(fp16::from_float(static_cast<float>(folded.addend[i])));
        }
        CHECK(weights.kept[&gamma].codes == factor_codes);
        CHECK(weights.kept[&beta].codes == addend_codes);
        CHECK(gamma.weights_processed_);
        lower::RequestRecord request;
        write_batch_norm_commands(bn, r, request);
        CHECK(*request.get<int64_t>("data0_addr") == (BASE_DATA_IN_ADDR | 0x100));
        CHECK(*request.get<int64_t>("data1_addr") == (BASE_WEIGHT_ADDR | 0x40));
        CHECK(*request.get<int64_t>("cmd_addr") == (BASE_CMD_ADDR | 0x80));
        CHECK(*request.get<ir::Shape>("shape") == ir::Shape{1, 2, 2, 3});
        const auto& words = bn.cmd_words;
        CHECK(field(words, 0, NPU_FIELD(tables::BN, "data0_addr")) == (BASE_DATA_IN_ADDR | 0x100));
        CHECK(field(words, 0, NPU_FIELD(tables::BN, "data1_addr")) == (BASE_WEIGHT_ADDR | 0x40));
        CHECK(field(words, 0, NPU_FIELD(tables::BN, "data2_addr")) == (BASE_WEIGHT_ADDR | 0x80));
        CHECK(field(words, 0, NPU_FIELD(tables::BN, "out_addr")) == (BASE_DATA_ADDR | 0x1000));
        CHECK(field(words, 0, NPU_FIELD(tables::BN, "channel")) == 3);
        CHECK(batch_norm_flop_count(bn) == 12);
    }
    SUBCASE("another operator reads a constant: the operator's own codes, the addend 4-byte aligned") {
        ir::Operator& other = g.tensor("other", {3}, 0x2000);
        Graph::link(other, {&gamma});
        BatchNormRecord r;
        r.own_constants = needs_own_constants(bn);
        REQUIRE(r.own_constants);
        place_constants(bn, r, folded, weights);
        CHECK(gamma.values() == std::vector<double>{1.0, 2.0, 3.0});  // kept for the other reader
        std::vector<uint16_t> expected(7, 0);
        for (size_t i = 0; i < 3; ++i) {
            expected[i] = fp16::from_float(static_cast<float>(folded.factor[i]));
            expected[4 + i] = fp16::from_float(static_cast<float>(folded.addend[i]));
        }
        CHECK(weights.kept[&bn].own_codes == expected);
        CHECK(r.addend_offset == 8);
        CHECK(bn.ro_size == 14);
        bn.ro_type = "const";
        bn.ro_addr = 0x400;
        lower::RequestRecord request;
        write_batch_norm_commands(bn, r, request);
        CHECK(field(bn.cmd_words, 0, NPU_FIELD(tables::BN, "data1_addr")) == (BASE_WEIGHT_ADDR | 0x400));
        CHECK(field(bn.cmd_words, 0, NPU_FIELD(tables::BN, "data2_addr")) == (BASE_WEIGHT_ADDR | 0x408));
    }
    SUBCASE("a constant read through a view of another reader's constant: the operator's own codes") {
        // beta is a reshape of a constant an element-wise operator reads (one constant folded
        // for two readers under two shapes): the fold has no block of its own to write into
        ir::Operator& root = g.constant("root", {1, 3}, {0.0, 0.5, 1.0});
        ir::Operator& add = g.tensor("add", {1, 3}, 0x2000);
        Graph::link(add, {&root});
        beta.ref_mode = ir::RefMode::ValueRef;
        beta.set_alias_target(&root);
        Graph::link(beta, {&root});
        REQUIRE(&beta.role_owner() == &root);
        CHECK(needs_own_constants(bn));
        // and when only the view's own reader reads the root, nothing else needs the root's block
        ir::Operator& lone = g.constant("lone", {1, 3}, {0.0, 0.5, 1.0});
        ir::Operator& gamma_view = g.tensor("gamma_view", {3}, 0x3000);
        gamma_view.ref_mode = ir::RefMode::ValueRef;
        gamma_view.set_alias_target(&lone);
        Graph::link(gamma_view, {&lone});
        ir::Operator& bn2 = g.tensor("bn2", {1, 2, 2, 3}, 0x4000);
        ir::Operator& beta2 = g.constant("beta2", {3}, {0.0, 0.5, 1.0});
        Graph::link(bn2, {&x, &gamma_view, &beta2});
        CHECK_FALSE(needs_own_constants(bn2));
    }
    SUBCASE("computed at compile time: nothing written") {
        bn.is_content_prepared_ = true;
        lower::RequestRecord request;
        write_batch_norm_commands(bn, BatchNormRecord{}, request);
        CHECK(bn.cmd_words.empty());
        CHECK(request.empty());
    }
}
