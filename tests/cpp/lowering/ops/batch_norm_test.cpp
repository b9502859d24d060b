// The batch-norm plan on hand-built graphs, for both front ends: TensorFlow's statistics
// folded into the multiplier and addend (into inputs 1 and 2, or the operator's own
// read-only data when another operator reads them), PyTorch's three-input batch norm whose
// fold made its constants, and the BN command decoded at its addresses.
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

TEST_CASE("batch-norm plan: the statistics folded in float32") {
    // scale 2, offset 1, mean 3, variance 3, epsilon 1: multiplier 1, addend -2.
    const FoldedStatistics f = fold_statistics({2.0, 1.0}, {1.0, 0.0}, {3.0, 0.0}, {3.0, 0.0}, 1.0);
    CHECK(f.multiplier == std::vector<double>{1.0, 1.0});
    CHECK(f.addend == std::vector<double>{-2.0, 0.0});
    const FoldedStatistics g = fold_statistics({1.0}, {0.5}, {0.25}, {0.1}, 0.001);
    const float m = 1.0f / std::sqrt(0.1f + 0.001f);
    CHECK(g.multiplier[0] == static_cast<double>(m));
    CHECK(g.addend[0] == static_cast<double>(0.5f - 0.25f * m));
    CHECK_FAILS_WITH(fold_statistics({1.0}, {0.5, 1.0}, {0.25}, {0.1}, 0.001), ErrorKind::Assertion, "[BUG]");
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
        CHECK(gamma.values() == folded.multiplier);
        CHECK(beta.values() == folded.addend);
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
            expected[i] = fp16::from_float(static_cast<float>(folded.multiplier[i]));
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
    SUBCASE("computed at compile time: nothing written") {
        bn.is_content_prepared_ = true;
        lower::RequestRecord request;
        write_batch_norm_commands(bn, BatchNormRecord{}, request);
        CHECK(bn.cmd_words.empty());
        CHECK(request.empty());
    }
}
