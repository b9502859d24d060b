// The matrix multiply family's hook bodies (MatMul, MatMulBiasAdd, BatchMatMulV2) on
// hand-built graphs: the shape step and its refusals, the product of constants at compile
// time, the weight laid out by the lowering's weight layout, and the fc command against
// words composed from its field table.
#include <algorithm>

#include "commands/instr_gen/tables_mac.hpp"
#include "common/fp16.hpp"
#include "family_test.hpp"
#include "tensorflow/graphdef_layers/matmul.hpp"

namespace {

// A matrix multiply of data `data_shape` (a model input, or a constant) by a constant
// weight [k, n] at WEIGHT 0x800 (and a bias of n values), its output at DATA 0x1000.
struct MatMulGraph {
    // g has to stay the first member: members are initialised in the order they are declared, and
    // the references below are bound to operators that g makes during construction.
    Graph g;
    ir::Operator& data;
    ir::Operator& weight;
    // Stays null without a bias, so only graphs built with `with_bias` may read through it.
    ir::Operator* bias = nullptr;
    ir::Operator& mm;
    MatMulGraph(ir::Shape data_shape, int64_t k, int64_t n, bool with_bias, bool constant_data = false)
        : data(constant_data ? g.constant("x", data_shape, distinct(static_cast<size_t>(count_at_least_one(data_shape)), -1.0))
                             : g.tensor("x", data_shape, 0x40, "in")),
          weight(g.constant("w", {k, n}, distinct(static_cast<size_t>(k * n), 0.5))),
          mm(g.tensor("mm", {}, 0x1000)) {
        weight.data_addr = 0x800;
        std::vector<ir::Operator*> inputs{&data, &weight};
        if (with_bias) {
            bias = &g.constant("b", {n}, distinct(static_cast<size_t>(n), 3.0));
            inputs.push_back(bias);
        }
        // The tensor was made with an empty shape, which would read as a scalar; clearing it
        // leaves the shape for the shape step to work out.
        mm.shape_.reset();
        mm.type_ = with_bias ? "MatMulBiasAdd" : "MatMul";
        mm.input_num_ = static_cast<int64_t>(inputs.size());
        mm.cmd_addr = 0x100;
        Graph::link(mm, inputs);
    }
};

}  // namespace

TEST_CASE("MatMul shape: [M, K] x [K, N]; BatchMatMulV2 folds the leading dimensions into rows") {
    MatMulGraph p({4, 16}, 16, 8, false);
    MatMulFields f;
    REQUIRE(matmul_gen_shape(p.mm, f));
    CHECK(*p.mm.shape_ == ir::Shape{4, 8});
    // 64 bytes, two for each of the 32 output values.
    CHECK(p.mm.size_ == 4 * 8 * 2);
    CHECK(p.mm.cmd_op == "MatMul");
    CHECK(f.frozen_weight);

    MatMulGraph b({2, 3, 16}, 16, 8, false);
    MatMulFields g;
    REQUIRE(batch_matmul_gen_shape(b.mm, g));
    CHECK(*b.mm.shape_ == ir::Shape{2, 3, 8});
    // 2 * 3 = 6 rows go into the multiply, while the operator's own shape keeps both leading
    // dimensions.
    CHECK(*g.data_shape == ir::Shape{6, 16});
    CHECK(matmul_rows(b.mm, g, true) == ir::Shape{6, 16});
    // 6 rows by 16 * 8 weights are 768 products, doubled to count the additions: 1536.
    CHECK(matmul_flops(b.mm, *g.data_shape, false) == 2 * 6 * 16 * 8);

    SUBCASE("refusals") {
        MatMulGraph wrong({4, 15}, 16, 8, false);
        MatMulFields h;
        CHECK_FAILS_WITH(matmul_gen_shape(wrong.mm, h), ErrorKind::Assertion, "mm MatMul in_channel error, 15 16");
        MatMulGraph cube({2, 4, 16}, 16, 8, false);
        CHECK_FAILS_WITH(matmul_gen_shape(cube.mm, h), ErrorKind::Assertion, "data shape [2, 4, 16] is not a matrix");
        MatMulGraph waiting({4, 16}, 16, 8, false);
        // A missing input shape is not refused: the step returns false, where the two mismatches
        // above raise an error.
        waiting.data.shape_.reset();
        CHECK_FALSE(matmul_gen_shape(waiting.mm, h));
    }
}

TEST_CASE("MatMulBiasAdd of constants is computed at compile time") {
    MatMulGraph p({2, 3}, 3, 2, true, true);
    MatMulFields f;
    REQUIRE(matmul_gen_shape(p.mm, f));
    matmul_prepare_content(p.mm, true);
    REQUIRE(p.mm.is_content_prepared_);
    const std::vector<double> a = p.data.values(), w = p.weight.values(), c = p.bias->values();
    std::vector<double> expected(4);
    for (int r = 0; r < 2; ++r)
        for (int j = 0; j < 2; ++j) {
            // There is one bias value for each column, so c[j] opens the sum in both rows. The
            // result is compared with == below, without a tolerance.
            double sum = c[j];
            for (int i = 0; i < 3; ++i) sum += a[r * 3 + i] * w[i * 2 + j];
            expected[r * 2 + j] = sum;
        }
    CHECK(p.mm.values() == expected);
    lower::RequestRecord none;
    Weights weights;
    // `weights` is still empty here. The product is already a constant, so the call needs no
    // laid-out weight and adds nothing to the words or the record.
    matmul_write_op_cmd(p.mm, f, {2, 3}, weights, none);  // computed: no commands
    CHECK(p.mm.cmd_words.empty());
    CHECK(none.empty());
}

TEST_CASE("MatMul weights and commands: the stream with the bias, the fc command reading it") {
    MatMulGraph p({4, 16}, 16, 8, true);
    MatMulFields f;
    REQUIRE(matmul_gen_shape(p.mm, f));
    Weights weights;
    lower::RequestRecord request;
    const std::vector<double> w = p.weight.values(), b = p.bias->values();
    // The order of calls matters: the shape step fills f, this step lays the weight and bias out
    // into `weights`, and matmul_write_op_cmd reads both.
    matmul_update_weights(p.mm, f, {4, 16}, true, weights, request);
    CHECK(p.weight.weights_processed_);
    std::vector<uint16_t> expected;
    for (double v : w) expected.push_back(fp16::from_float(static_cast<float>(v)));
    for (double v : b) expected.push_back(fp16::from_float(static_cast<float>(v)));
    // Sorting both sides leaves the order of the stream out of the check: it shows that the 128
    // weights and 8 bias values are there as fp16 codes, wherever they lie.
    std::sort(expected.begin(), expected.end());
    std::vector<uint16_t> codes = weights.kept[&p.weight].codes;
    // Taken before the zeros are removed, because weight_len counts the stream with its padding.
    const size_t laid = codes.size();
    // Zeros are dropped from the stream as padding but not from `expected`, so a weight or bias
    // value that encoded to 0 would break the comparison. `codes` is a copy, which leaves
    // `weights` whole for the command step.
    codes.erase(std::remove(codes.begin(), codes.end(), uint16_t{0}), codes.end());
    std::sort(codes.begin(), codes.end());
    CHECK(codes == expected);
    CHECK(*request.get<std::string>("weight_format") == "IO");
    CHECK(*request.get<ir::Shape>("out_shape") == ir::Shape{4, 8});

    lower::RequestRecord r;
    matmul_write_op_cmd(p.mm, f, matmul_rows(p.mm, f, false), weights, r);
    CHECK(p.mm.cmd_kinds == std::vector<std::string>{"fc"});
    const Words& words = p.mm.cmd_words;
    // The next command starts where this stream ends: 0x100 plus four bytes for each word, joined
    // with the CMD base.
    CHECK(field(words, 0, NPU_FIELD(tables::MATMUL, "next_cmd_addr")) == (CMD | (0x100 + 4 * stream_words("fc"))));
    CHECK(field(words, 0, NPU_FIELD(tables::MATMUL, "data_addr")) == (DATA_IN | 0x40));
    CHECK(field(words, 0, NPU_FIELD(tables::MATMUL, "weight_addr")) == (WEIGHT | 0x800));
    CHECK(field(words, 0, NPU_FIELD(tables::MATMUL, "out_addr")) == (DATA | 0x1000));
    CHECK(field(words, 0, NPU_FIELD(tables::MATMUL, "w_total_row")) == 16);
    CHECK(field(words, 0, NPU_FIELD(tables::MATMUL, "w_total_col")) == 8);
    CHECK(field(words, 0, NPU_FIELD(tables::MATMUL, "batch")) == 4);
    CHECK(field(words, 0, NPU_FIELD(tables::MATMUL, "add_bias")) == 1);
    CHECK(*r.get<int64_t>("weight_len") == static_cast<int64_t>(laid));
    CHECK(*r.get<bool>("frozen_weight"));
    CHECK(matmul_weights_num(p.mm, true) == 16 * 8 + 8);
}

TEST_CASE("MatMul with a weight computed at run time: no layout, scratch for its tiles") {
    MatMulGraph p({4, 128}, 128, 8, false);
    // Clearing this makes the weight a value known only at run time. It has to come before the
    // shape step, which settles frozen_weight.
    p.weight.is_content_prepared_ = false;
    MatMulFields f;
    REQUIRE(matmul_gen_shape(p.mm, f));
    CHECK_FALSE(f.frozen_weight);
    Weights weights;
    lower::RequestRecord request;
    matmul_update_weights(p.mm, f, {4, 128}, false, weights, request);
    CHECK_FALSE(p.weight.weights_processed_);
    CHECK(request.find("compress_enable") == nullptr);
    // 128 rows span two tiles of the MAC array's 64: the whole weight is copied, tile by tile.
    matmul_acquire_tmp_size(p.mm, f);
    // 128 * 8 values of two bytes each, 2048 bytes in all.
    CHECK(p.mm.tmp_size == 128 * 8 * 2);
}
