// The matrix-multiply, fully connected and batch-norm hook bodies on hand-built graphs of
// IR operators: the shapes PyTorch's matmul and linear give, the converter's batch test,
// the messages of what they refuse, and the batch norm's layout, channel axis and folded
// value.
#include <memory>
#include <string>
#include <vector>

#include "graph_fixture.hpp"
#include "laid_op.hpp"
#include "test_support.hpp"
#include "torch/torch_layers/batch_norm_hooks.hpp"
#include "torch/torch_layers/matmul_hooks.hpp"
#include "ir/value_writes.hpp"

using namespace npu;
using namespace npu::torch_ops;
using graph_test::Graph;
using torch_test::LaidOp;
using torch_test::laid;

// Calls the hook bodies directly, from shape functions on literal shapes to steps that read linked
// operators and write shape, size, layout or values onto the result. Operators come from laid and
// g.constant in a Graph, operands before their reader, because the reader is given pointers to
// them. Flags and layouts that earlier steps of a compile would leave behind are set by hand.
// Refusals are compared by error kind and message text, so rewording a message means changing the
// test with it.
TEST_CASE("matmul shapes follow PyTorch's rules for vectors, matrices and batches") {
    struct Case {
        ir::Shape data, weight;
        std::optional<ir::Shape> bias;
        ir::Shape out;
    };
    // A vector first operand loses its row dimension, so [3] by [3, 4] gives [4]. The bias can
    // raise the rank: [1, 1, 16] against the product [4, 16] broadcasts to [1, 4, 16], while [16]
    // and [1, 16] leave the shape alone.
    const Case cases[] = {
        {{4, 8}, {8, 16}, std::nullopt, {4, 16}},
        {{2, 4, 8}, {8, 16}, std::nullopt, {2, 4, 16}},
        {{4, 8}, {1, 8, 16}, std::nullopt, {1, 4, 16}},  // weight_in is the product before the last
        {{5, 2, 3}, {3, 4}, std::nullopt, {5, 2, 4}},
        {{3}, {3, 4}, std::nullopt, {4}},
        {{4, 8}, {8, 16}, ir::Shape{16}, {4, 16}},
        {{4, 8}, {8, 16}, ir::Shape{1, 16}, {4, 16}},
        {{4, 8}, {8, 16}, ir::Shape{1, 1, 16}, {1, 4, 16}},
    };
    for (const Case& c : cases) CHECK(matmul::matmul_shape("mm", c.data, c.weight, c.bias) == c.out);
}

TEST_CASE("a matmul whose inner dimensions differ is refused with both counts") {
    CHECK_FAILS_WITH(matmul::matmul_shape("mm", {4, 8}, {6, 16}), ErrorKind::Assertion,
                     "[ERROR] MatMul operator mm: in_channel error, input data in_channel:8, weight in_channel:6.");
    // the inner count is the product before the last entry: 8, yet the rows are 1
    CHECK_FAILS_WITH(matmul::matmul_shape("mm", {4, 8}, {8, 1, 16}), ErrorKind::Assertion,
                     "shapes [4, 8] and [8, 1, 16] cannot be multiplied");
    // The product is [4, 16], and a last entry of 8 is neither 16 nor 1, so the bias cannot be
    // stretched to it.
    CHECK_FAILS_WITH(matmul::matmul_shape("mm", {4, 8}, {8, 16}, ir::Shape{8}), ErrorKind::Assertion,
                     "the bias [8] does not broadcast");
}

TEST_CASE("a vector second operand is refused with the matrix form that computes the same") {
    // The inner count is 8 on both sides for all three data shapes, so the refusal comes from the
    // weight's rank and not from a mismatch.
    for (const ir::Shape& data : {ir::Shape{3, 8}, ir::Shape{8}, ir::Shape{2, 3, 8}})
        CHECK_FAILS_WITH(matmul::matmul_shape("mm", data, {8}), ErrorKind::Assertion,
                         "[ERROR] MatMul operator mm: a vector second operand ([8]) is not compiled: multiply by a "
                         "one-column matrix and drop its dimension, (x @ w.unsqueeze(-1)).squeeze(-1), which "
                         "computes the same");
}

TEST_CASE("the matmul converter takes one weight matrix, not a batch of them") {
    // Leading ones still leave a single matrix, so they pass. The vector [16] passes here too:
    // this check only turns away batches, and the vector is left to matmul_shape to refuse.
    for (const ir::Shape& w : {ir::Shape{8, 16}, ir::Shape{16}, ir::Shape{1, 8, 16}, ir::Shape{1, 1, 8, 16}})
        CHECK_NOTHROW(matmul::check_single_weight_matrix("mm", w));
    CHECK_FAILS_WITH(matmul::check_single_weight_matrix("mm", {4, 8, 16}), ErrorKind::Assertion,
                     "[ERROR] Multi Batch MatMul operator mm is not supported. The input1 of MatMul "
                     "operator must be 2-dimensional!");
}

TEST_CASE("a linear layer replaces the last entry by the output features") {
    // A linear weight is [out, in], so the data's last entry, 256, is matched against the weight's
    // second entry and replaced by its first, 10.
    CHECK(matmul::linear_shape("fc", {4, 256}, {10, 256}) == ir::Shape{4, 10});
    CHECK(matmul::linear_shape("fc", {2, 7, 256}, {10, 256}) == ir::Shape{2, 7, 10});
    CHECK(matmul::linear_shape("fc", {256}, {10, 256}) == ir::Shape{10});
    CHECK_FAILS_WITH(matmul::linear_shape("fc", {4, 128}, {10, 256}), ErrorKind::Assertion,
                     "[ERROR] Linear operator fc: in_channel error, input data in_channel:128, weight in_channel:256.");
    // A linear weight must have exactly two dimensions; even a leading 1, which the matmul check
    // above accepts, is refused, and with a Value error instead of an assertion.
    CHECK_FAILS_WITH(matmul::linear_shape("fc", {4, 256}, {1, 10, 256}), ErrorKind::Value, "2 dimensions");
}

TEST_CASE("the shape steps size the output and hold it in the model's order") {
    Graph g;
    LaidOp& x = laid(g, "x", {2, 4, 8});
    // The input carries a layout so that the nullopt checks below mean something: the output is
    // held in the model's order and does not inherit the layout of its data.
    x.record_layout(lower::Axes{0, 2, 1});
    LaidOp& w = laid(g, "w", {8, 16});
    LaidOp& b = laid(g, "b", {16});
    LaidOp& mm = laid(g, "mm", {}, {&x, &w, &b});
    matmul::matmul_gen_shape(mm, true);
    CHECK(*mm.shape_ == ir::Shape{2, 4, 16});
    // The size counts bytes, two for each element: 2 * 4 * 16 elements take 256 bytes.
    CHECK(mm.size_ == 2 * 4 * 16 * 2);
    CHECK(mm.layout_axes() == std::nullopt);
    // The same 8 inputs and 16 outputs as w above, but stored [out, in] as the linear form reads
    // it.
    LaidOp& fw = laid(g, "fw", {16, 8});
    LaidOp& fc = laid(g, "fc", {}, {&x, &fw});
    matmul::linear_gen_shape(fc);
    CHECK(*fc.shape_ == ir::Shape{2, 4, 16});
    CHECK(fc.layout_axes() == std::nullopt);
}

TEST_CASE("a batch norm keeps its data's shape and layout, the channels last") {
    // Entry p[i] of the inverse is i. For {0, 3, 1, 2}, p[1] = 3 puts 1 at index 3, p[2] = 1 puts
    // 2 at index 1 and p[3] = 2 puts 3 at index 2, which gives {0, 2, 3, 1}.
    CHECK(batch_norm::inverse_permutation("bn", {0, 3, 1, 2}) == lower::Axes{0, 2, 3, 1});
    CHECK(batch_norm::inverse_permutation("bn", {0, 2, 1}) == lower::Axes{0, 2, 1});
    // Axis 1 appears twice and axis 2 not at all, so there is no inverse to return.
    CHECK_FAILS_WITH(batch_norm::inverse_permutation("bn", {0, 1, 1}), ErrorKind::Assertion,
                     "[ERROR] BatchNorm operator bn: attribute inference has failed");
    struct Case {
        ir::Shape data;
        LayoutAxes layout;
    };
    // In each case the model's axis 1, the channels, is held last. With two dimensions that is
    // already so in the model's order, which is why [4, 6] works with no layout at all.
    for (const Case& c : {Case{{1, 8, 8, 16}, lower::Axes{0, 3, 1, 2}}, Case{{2, 5, 3}, lower::Axes{0, 2, 1}},
                          Case{{4, 6}, lower::Axes{0, 1}}, Case{{4, 6}, std::nullopt}}) {
        Graph g;
        LaidOp& x = laid(g, "x", c.data);
        x.record_layout(c.layout);
        // Scale and shift have one entry per channel, hence the data's last dimension as their
        // length.
        LaidOp& bn = laid(g, "bn", {}, {&x, &g.constant("gamma", {c.data.back()}, {}), &g.constant("beta", {c.data.back()}, {})});
        batch_norm::gen_shape(bn);
        CHECK(*bn.shape_ == c.data);
        CHECK(bn.size_ == count_at_least_one(c.data) * 2);
        CHECK(bn.layout_axes() == c.layout);
    }
    // Without a layout the data is in the model's order, so with four dimensions the channels sit
    // in dimension 1 and not at the end.
    CHECK_FAILS_WITH(batch_norm::channel_axis("bn", {1, 16, 8, 8}, std::nullopt), ErrorKind::Assertion,
                     "channels in dimension 1");
    // A recorded layout is not enough by itself: the identity layout leaves the channels at axis 1
    // as well.
    CHECK_FAILS_WITH(batch_norm::channel_axis("bn", {1, 8, 8, 16}, lower::Axes{0, 1, 2, 3}), ErrorKind::Assertion,
                     "not the last dimension");
}

TEST_CASE("a batch norm of known data folds to what its command computes") {
    // the epsilon is in the folded scale already: 2 * 3 + 1, not 2 * 3 / sqrt(1 + eps) + 1
    CHECK(batch_norm::fold_values("bn", {2.0f}, {1, 1}, 1, {3.0f}, {1.0f}) == std::vector<float>{7.0f});
    // two channels, last: element i has channel i % 2
    const std::vector<float> y = batch_norm::fold_values("bn", {1, 1, 2, 2}, {1, 2, 2}, 2, {1, 10}, {0, 5});
    // With scales {1, 10} and shifts {0, 5}: 1 * 1 + 0 = 1, 1 * 10 + 5 = 15, 2 * 1 + 0 = 2 and 2 *
    // 10 + 5 = 25.
    CHECK(y == std::vector<float>{1, 15, 2, 25});
    // Axis 1 of the shape [1, 2] has two channels, but only one scale and one shift are given.
    CHECK_FAILS_WITH(batch_norm::fold_values("bn", {1, 1}, {1, 2}, 1, {1}, {0}), ErrorKind::Assertion,
                     "[ERROR] BatchNorm operator bn: 2 channels");
    Graph g;
    LaidOp& x = laid(g, "x", {1, 2, 2});
    // The layout holds the model's axis 1 last; a three-dimensional input with no layout would
    // have its channels in dimension 1, which the channel check refuses.
    x.record_layout(lower::Axes{0, 2, 1});
    ir::write_values(x, {1, 1, 2, 2});
    // No earlier step runs on x here, so the test itself marks its written values as known while
    // compiling.
    x.is_content_prepared_ = true;
    LaidOp& bn = laid(g, "bn", {}, {&x, &g.constant("gamma", {2}, {1, 10}), &g.constant("beta", {2}, {0, 5})});
    batch_norm::prepare_content(bn);
    CHECK(bn.is_content_prepared_);
    CHECK(bn.values() == std::vector<double>{1, 15, 2, 25});
}

TEST_CASE("the operators map onto the lowering's matrix-multiply record") {
    Graph g;
    LaidOp& x = laid(g, "x", {2, 4, 60});
    ir::Operator& w = g.constant("w", {3, 20, 10}, std::vector<double>(600, 0.5));
    w.type_ = "Const";
    LaidOp& mm = laid(g, "mm", {2, 4, 10}, {&x, &w});
    const lower::ops::MatMulRecord r = matmul::record_of(mm, matmul::Form::MatMul, false, true);
    // The leading dimensions fold into rows: [2, 4, 60] becomes 2 * 4 = 8 rows of 60.
    CHECK(r.data == ir::Shape{8, 60});
    CHECK(r.weight == ir::Shape{60, 10});  // a weight (3, 20, 10) is the matrix (60, 10)
    // The weight's rows are the inputs (60) and its columns the outputs (10); the Linear record
    // below has them the other way round and says OI.
    CHECK(r.order == "IO");
    CHECK_FALSE(r.record_on_reader);
    ir::Operator& fw = g.constant("fw", {10, 60}, std::vector<double>(600, 0.5));
    LaidOp& fc = laid(g, "fc", {2, 4, 10}, {&x, &fw});
    const lower::ops::MatMulRecord l = matmul::record_of(fc, matmul::Form::Linear, true, false);
    CHECK(l.weight == ir::Shape{10, 60});  // [out, in] as the model holds it, never transposed
    CHECK(l.order == "OI");
    CHECK(l.frozen_weight);  // a Linear's weight is always laid out
    CHECK(l.record_on_reader);
    // fc links only x and fw, so the bias in the record is not derived from the operand list.
    CHECK(l.bias);
}

TEST_CASE("a second operand is laid out while compiling only as a prepared, resident Const of no reference") {
    Graph g;
    ir::Operator& w = g.constant("w", {2, 2}, {1, 2, 3, 4});
    w.type_ = "Const";
    // The accepted case comes first, and each later check departs from it in one respect.
    CHECK(matmul::frozen_second_operand(w));
    w.ref_mode = ir::RefMode::OptiValueRef;
    CHECK_FALSE(matmul::frozen_second_operand(w));
    // The reference mode is put back before the type changes, so that the next refusal can only be
    // due to the type.
    w.ref_mode = ir::RefMode::NoRef;
    w.type_ = "Relu";  // known while compiling, yet computed by an operator
    CHECK_FALSE(matmul::frozen_second_operand(w));
    // y gets the accepted type but is a plain tensor for which no values are given.
    ir::Operator& y = g.tensor("y", {2, 2}, 0x40);
    y.type_ = "Const";
    CHECK_FALSE(matmul::frozen_second_operand(y));
}

TEST_CASE("the refusals in each form's words") {
    lower::AlignedCount c;
    // None of these counts is above the limit: the text functions only format what they are
    // handed, and the comparison is the caller's job. Each count is shown as given and as aligned,
    // 10->16 and 21->32.
    c.in = 21, c.in_aligned = 32, c.out = 10, c.out_aligned = 16, c.limit = 511;
    CHECK(matmul::texts_of("mm", matmul::Form::MatMul).over_compress_limit(c) ==
          "[ERROR] MatMul operator mm: weights cannot be greater than 511, weight co(10->16), ci(21->32)");
    CHECK(matmul::texts_of("fc", matmul::Form::Linear).over_compress_limit(c) ==
          "[ERROR] Linear operator fc: weights cannot be greater than 511, weight co(10->16), ci(21->32)");
    CHECK(matmul::texts_of("fc", matmul::Form::Linear).over_batch(300) ==
          "[ERROR] Linear operator fc with an input batch size of 300 is unsupported. The batch size "
          "should be less than 256.");
}
