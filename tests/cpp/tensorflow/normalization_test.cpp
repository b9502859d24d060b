// The batch-norm family's hook bodies (FusedBatchNorm) on hand-built graphs: scale, offset,
// mean and variance folded into the scale and offset constants, or into the node's own
// read-only data when another operator reads them, and the command against words composed
// from the batch-norm field table.
#include <cmath>

#include "commands/instr_gen/tables_op.hpp"
#include "common/fp16.hpp"
#include "family_test.hpp"
#include "tensorflow/graphdef_layers/normalization.hpp"

namespace {

// A batch norm over a model input [1, 2, 2, 3] with constant scale, offset, mean and variance.
struct BatchNormGraph {
    Graph g;
    ir::Operator& input;
    // Kept as references so that a test can read the constants' values and give them addresses
    // after the fold.
    ir::Operator &scale, &offset, &mean, &variance;
    ir::Operator& bn;
    BatchNormGraph()
        : input(g.tensor("x", {1, 2, 2, 3}, 0x40, "in")),
          scale(g.constant("gamma", {3}, {1.0, 2.0, 0.5})),
          offset(g.constant("beta", {3}, {0.0, -1.0, 3.0})),
          mean(g.constant("mean", {3}, {0.5, 0.25, -2.0})),
          variance(g.constant("var", {3}, {4.0, 1.0, 0.25})),
          bn(g.tensor("bn", {}, 0x1000)) {
        // Leaves the output without a shape, so that batch_norm_gen_shape has to supply it.
        bn.shape_.reset();
        bn.type_ = "FusedBatchNorm";
        bn.input_num_ = 5;
        bn.cmd_addr = 0x100;
        // The order is TensorFlow's input order for this operator: x, scale, offset, mean,
        // variance. Operands are told apart by position, so swapping two would fold the wrong
        // values.
        Graph::link(bn, {&input, &scale, &offset, &mean, &variance});
    }
};

BatchNormFields inference(double epsilon) {
    BatchNormFields f;
    // Has to be set: default-constructed fields count as training mode, which the weight step
    // refuses.
    f.is_training = false;
    f.epsilon = epsilon;
    return f;
}

// The fold as TensorFlow computes it in float32.
std::vector<double> folded(const std::vector<double>& gamma, const std::vector<double>& beta,
                           const std::vector<double>& mu, const std::vector<double>& var, double eps, bool addend) {
    // gamma * (x - mu) / sqrt(var + eps) + beta is rewritten as x * m + a, with m = gamma /
    // sqrt(var + eps) and a = beta - mu * m. Channel 0 with eps 0.001 gives m = 1 / sqrt(4.001),
    // about 0.4999, and a = 0 - 0.5 * m, about -0.2499.
    std::vector<double> out;
    for (size_t i = 0; i < gamma.size(); ++i) {
        // Each operand is narrowed before the arithmetic, so the sum, root and division all round
        // in float32. Computing in double could end in a different 16-bit code.
        const float m = static_cast<float>(gamma[i]) / std::sqrt(static_cast<float>(var[i]) + static_cast<float>(eps));
        out.push_back(addend ? static_cast<float>(beta[i]) - static_cast<float>(mu[i]) * m : m);
    }
    return out;
}

}  // namespace

TEST_CASE("FusedBatchNorm folds into its scale and offset when it alone reads them") {
    BatchNormGraph p;
    REQUIRE(batch_norm_gen_shape(p.bn));
    CHECK(*p.bn.shape_ == ir::Shape{1, 2, 2, 3});
    // Copied before the fold, both as input for the expected codes and to show afterwards that the
    // constants' values did not change.
    const std::vector<double> gamma = p.scale.values(), beta = p.offset.values(), mu = p.mean.values(),
                              var = p.variance.values();
    // Also an output: the weight step records in it where the folded constants live, and the
    // command step reads that back.
    BatchNormFields f = inference(0.001);
    Weights weights;
    batch_norm_update_weights(p.bn, f, weights);
    CHECK_FALSE(f.own_constants);
    // the folded codes are the streams of the scale's and offset's blocks; their values stay
    CHECK(p.scale.values() == gamma);
    CHECK(p.offset.values() == beta);
    // The flag selects the half of the fold: the scale's block takes the multipliers, the offset's
    // block the addends.
    for (const auto& [constant, addend] : {std::pair<ir::Operator*, bool>{&p.scale, false}, {&p.offset, true}}) {
        std::vector<uint16_t> codes;
        for (double v : folded(gamma, beta, mu, var, 0.001, addend)) codes.push_back(fp16::from_float(static_cast<float>(v)));
        CHECK(weights.kept[constant].codes == codes);
    }
    CHECK(p.scale.weights_processed_);
    // A repeated fold would apply mean and variance twice, so the second call must fail.
    CHECK_FAILS_WITH(batch_norm_update_weights(p.bn, f, weights), ErrorKind::Assertion,
                     "folds its scale and offset a second time");

    // Addresses are given by hand between the fold and the command. The "const" type is what
    // places them in the WEIGHT space.
    p.scale.data_addr = 0x800;
    p.scale.io_type_ = "const";
    p.offset.data_addr = 0x900;
    p.offset.io_type_ = "const";
    lower::RequestRecord r;
    batch_norm_write_op_cmd(p.bn, f, r);
    CHECK(*r.get<int64_t>("data1_addr") == (WEIGHT | 0x800));
    CHECK(*r.get<int64_t>("data2_addr") == (WEIGHT | 0x900));
    CHECK(*r.get<int64_t>("data0_addr") == (DATA_IN | 0x40));
    const tf_test::Words& w = p.bn.cmd_words;
    namespace tables = npu::instr::tables;
    CHECK(field(w, 0, NPU_FIELD(tables::BN, "data0_addr")) == (DATA_IN | 0x40));
    CHECK(field(w, 0, NPU_FIELD(tables::BN, "data1_addr")) == (WEIGHT | 0x800));
    CHECK(field(w, 0, NPU_FIELD(tables::BN, "data2_addr")) == (WEIGHT | 0x900));
    CHECK(field(w, 0, NPU_FIELD(tables::BN, "out_addr")) == (DATA | 0x1000));
    // The plane as one row of its 2 x 2 positions.
    CHECK(field(w, 0, NPU_FIELD(tables::BN, "height")) * field(w, 0, NPU_FIELD(tables::BN, "width")) == 4);
    CHECK(field(w, 0, NPU_FIELD(tables::BN, "channel")) == 3);
}

TEST_CASE("FusedBatchNorm keeps its own multiplier and addend when another operator reads the scale") {
    BatchNormGraph p;
    ir::Operator& other = p.g.tensor("other", {3}, 0x2000);
    // A second reader of the scale: folding into the scale's block would hand this operator the
    // multipliers instead of gamma.
    Graph::link(other, {&p.scale});
    REQUIRE(batch_norm_gen_shape(p.bn));
    const std::vector<double> gamma = p.scale.values(), beta = p.offset.values(), mu = p.mean.values(),
                              var = p.variance.values();
    BatchNormFields f = inference(0.0001);
    Weights weights;
    batch_norm_update_weights(p.bn, f, weights);
    REQUIRE(f.own_constants);
    CHECK(p.scale.values() == gamma);  // kept for the other reader
    // The multiplier, then the addend from the next 4-byte boundary.
    const std::vector<double> m = folded(gamma, beta, mu, var, 0.0001, false), a = folded(gamma, beta, mu, var, 0.0001, true);
    // Three 2-byte multipliers fill 6 bytes, and the next multiple of 4 is 8. The addends
    // therefore start at index 8 / 2 = 4, index 3 stays a zero filler, and 4 + 3 = 7 codes make
    // the 14 bytes of ro_size.
    std::vector<uint16_t> expected(7, 0);
    for (size_t i = 0; i < 3; ++i) {
        expected[i] = fp16::from_float(static_cast<float>(m[i]));
        expected[4 + i] = fp16::from_float(static_cast<float>(a[i]));
    }
    // Stored under the batch norm itself, not under the scale or the offset.
    CHECK(weights.kept[&p.bn].own_codes == expected);
    CHECK(p.bn.ro_size == 14);
    CHECK(f.addend_offset == 8);

    // With its own constants the command takes one base address and adds addend_offset for the
    // second: 0x400 + 8 = 0x408.
    p.bn.ro_type = "const";
    p.bn.ro_addr = 0x400;
    lower::RequestRecord r;
    batch_norm_write_op_cmd(p.bn, f, r);
    CHECK(*r.get<int64_t>("data1_addr") == (WEIGHT | 0x400));
    CHECK(*r.get<int64_t>("data2_addr") == (WEIGHT | 0x408));

    SUBCASE("training mode and other layouts are refused") {
        // Left at its defaults on purpose, as these mean training mode.
        BatchNormFields training;
        CHECK_FAILS_WITH(batch_norm_update_weights(p.bn, training, weights), ErrorKind::Assertion,
                         "in training mode is not supported");
        BatchNormFields nchw = inference(0.001);
        nchw.data_format = "NCHW";
        CHECK_FAILS_WITH(batch_norm_update_weights(p.bn, nchw, weights), ErrorKind::Assertion,
                         "data format must be NHWC");
    }
}
