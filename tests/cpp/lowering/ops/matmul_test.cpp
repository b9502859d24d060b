// The matrix-multiply plan on hand-built graphs, for both front ends' records: TensorFlow's
// [K, N] weight ("IO") and PyTorch's nn.Linear weight [N, K] ("OI") give one stream and one
// fc command; a run-time second factor takes scratch; the batch limit and the compression
// limit are refused in the caller's words, the latter before any value changes; the fold of
// known factors against the product by its definition.
#include <algorithm>

#include "commands/instr_gen/tables_mac.hpp"
#include "common/address_spaces.hpp"
#include "lowering/compile_context.hpp"
#include "lowering/ops/matmul.hpp"
#include "tensorflow/graph_fixture.hpp"
#include "test_support.hpp"
#include "weight_settings.hpp"

using namespace npu;
using namespace npu::lower::ops;
using graph_test::field;
using graph_test::Graph;
using graph_test::Words;
namespace tables = npu::instr::tables;

namespace {

// Data [4, 16] (a model input at DATA_IN 0x40) times a constant weight at WEIGHT 0x800,
// held [16, 8] ("IO") or transposed [8, 16] ("OI"), with a bias of 8, into DATA 0x1000.
struct Product {
    // Must stay the first member. The references below are bound in declaration order to operators
    // made by this graph, so it has to exist before them.
    Graph g;
    ir::Operator& data;
    ir::Operator& weight;
    ir::Operator& bias;
    ir::Operator& mm;
    MatMulRecord r;
    // The two orders differ just in the constant's shape and the order of its values. Addresses,
    // data and bias are the same, which is what allows whole command words to be compared between
    // two products.
    explicit Product(const std::string& order)
        : data(g.tensor("x", {4, 16}, 0x40, "in")),
          weight(g.constant("w", order == "IO" ? ir::Shape{16, 8} : ir::Shape{8, 16}, held(order))),
          bias(g.constant("b", {8}, tf_test::distinct(8, 3.0))),
          mm(g.tensor("mm", {4, 8}, 0x1000)) {
        weight.data_addr = 0x800;
        mm.cmd_addr = 0x100;
        Graph::link(mm, {&data, &weight, &bias});
        r.data = {4, 16};
        r.weight = *weight.shape();
        r.order = order;
        r.bias = true;
    }
    // The weight k x n = 0.5 + (k * 8 + n) / 8, as the order holds it.
    static std::vector<double> held(const std::string& order) {
        std::vector<double> v(128);
        for (int k = 0; k < 16; ++k)
            for (int n = 0; n < 8; ++n) v[static_cast<size_t>(order == "IO" ? k * 8 + n : n * 16 + k)] = 0.5 + (k * 8 + n) / 8.0;
        return v;
    }
};

}  // namespace

// Each product gets its own Weights, so the two streams are laid out independently and then
// compared. The request keeps the shape and order as the model holds them, while weight_matrix
// turns either one into [K, N].
TEST_CASE("matmul plan: an IO and an OI record of one weight give one stream and one fc command") {
    Product tf("IO"), torch("OI");
    tf_test::Weights tf_weights, torch_weights;
    MatMulTexts none;
    for (auto [p, w] : {std::pair{&tf, &tf_weights}, std::pair{&torch, &torch_weights}}) {
        lower::RequestRecord request;
        record_shapes(p->r, request);
        CHECK(*request.get<ir::Shape>("weight_shape") == p->r.weight);  // as the model holds it
        CHECK(*request.get<std::string>("weight_format") == p->r.order);
        CHECK(*request.get<ir::Shape>("out_shape") == ir::Shape{4, 8});
        CHECK(weight_matrix(p->r) == ir::Shape{16, 8});
        // The layout comes before the commands, since weight_len is taken from the laid-out codes.
        const MatMulWeight laid = lay_out_matmul_weight(p->mm, p->r, none, *w);
        CHECK(laid.use == lower::StreamUse::LaysOut);
        CHECK(p->weight.weights_processed_);
        // The bias now travels as a row of the weight's stream; its own values are emptied so that
        // they are not stored a second time.
        CHECK(w->kept[&p->bias].values->empty());  // laid into the stream
        CHECK(matmul_scratch_bytes(p->mm, p->r) == 0);
        write_matmul_commands(p->mm, p->r, *w, request);
        CHECK(*request.get<int64_t>("weight_len") == static_cast<int64_t>(w->kept[&p->weight].codes.size()));
    }
    CHECK(tf_weights.kept[&tf.weight].codes == torch_weights.kept[&torch.weight].codes);
    // Comparing every word also covers the fields that are not checked one by one below.
    CHECK(tf.mm.cmd_words == torch.mm.cmd_words);
    CHECK(tf.mm.cmd_kinds == std::vector<std::string>{"fc"});
    const Words& words = tf.mm.cmd_words;
    CHECK(field(words, 0, NPU_FIELD(tables::MATMUL, "data_addr")) == (BASE_DATA_IN_ADDR | 0x40));
    CHECK(field(words, 0, NPU_FIELD(tables::MATMUL, "weight_addr")) == (BASE_WEIGHT_ADDR | 0x800));
    CHECK(field(words, 0, NPU_FIELD(tables::MATMUL, "out_addr")) == (BASE_DATA_ADDR | 0x1000));
    // 16 is the inner extent without the bias row, which add_bias announces apart.
    CHECK(field(words, 0, NPU_FIELD(tables::MATMUL, "w_total_row")) == 16);
    CHECK(field(words, 0, NPU_FIELD(tables::MATMUL, "w_total_col")) == 8);
    CHECK(field(words, 0, NPU_FIELD(tables::MATMUL, "batch")) == 4);
    CHECK(field(words, 0, NPU_FIELD(tables::MATMUL, "add_bias")) == 1);
    // 16 * 8 = 128 weights and one bias for each of the 8 outputs.
    CHECK(matmul_weight_count(tf.mm, true) == 128 + 8);
}

// The factor has no values at compile time, so there is no stream and no weight_len in the
// request. The command reads it from scratch in data memory, which must be placed before the
// commands are written.
TEST_CASE("matmul plan: a run-time second factor is copied into scratch, never laid out") {
    Graph g;
    ir::Operator& data = g.tensor("x", {4, 128}, 0x40, "in");
    ir::Operator& factor = g.tensor("y", {128, 8}, 0x2000);
    ir::Operator& mm = g.tensor("mm", {4, 8}, 0x1000);
    mm.cmd_addr = 0x100;
    mm.tmp_addr = 0x4000;
    Graph::link(mm, {&data, &factor});
    MatMulRecord r;
    r.frozen_weight = false;
    r.data = {4, 128};
    r.weight = {128, 8};
    // 128 rows span two tiles of the MAC array's 64: the whole factor is copied, tile by tile.
    CHECK(matmul_scratch_bytes(mm, r) == 128 * 8 * 2);
    tf_test::Weights weights;
    lower::RequestRecord request;
    write_matmul_commands(mm, r, weights, request);
    CHECK_FALSE(*request.get<bool>("frozen_weight"));
    CHECK(*request.get<int64_t>("tmp_addr") == (BASE_DATA_ADDR | 0x4000));
    CHECK(request.find("weight_len") == nullptr);
    CHECK(mm.cmd_kinds == std::vector<std::string>{"fc"});
    // The copies are counted under the one fc entry, so the kinds alone do not show them. A reader
    // that takes an fc for a fixed number of words would go wrong here.
    CHECK(mm.cmd_words.size() > static_cast<size_t>(instr::kind_by_name("fc")->ins_num));  // copies lead
    // Computed at compile time: nothing written.
    ir::Operator& folded = g.tensor("folded", {4, 8}, 0x3000);
    // An operator whose content is already known needs no run-time work, so the writer leaves it
    // alone even though it has no command or scratch address.
    folded.is_content_prepared_ = true;
    Graph::link(folded, {&data, &factor});
    write_matmul_commands(folded, r, weights, request);
    CHECK(folded.cmd_words.empty());
}

// The counterpart of the case above: 40 rows fit in one tile of 64, so there is nothing to
// rearrange and the factor is read where it lies.
TEST_CASE("matmul plan: a run-time second factor of one tile is read in place, with no scratch") {
    Graph g;
    ir::Operator& data = g.tensor("x", {4, 40}, 0x40, "in");
    ir::Operator& factor = g.tensor("y", {40, 8}, 0x2000);
    ir::Operator& mm = g.tensor("mm", {4, 8}, 0x1000);
    mm.cmd_addr = 0x100;  // tmp_addr stays unplaced: the plan sizes no scratch
    REQUIRE(mm.tmp_addr < 0);
    Graph::link(mm, {&data, &factor});
    MatMulRecord r;
    r.frozen_weight = false;
    r.data = {4, 40};
    r.weight = {40, 8};
    CHECK(matmul_scratch_bytes(mm, r) == 0);
    tf_test::Weights weights;
    lower::RequestRecord request;
    write_matmul_commands(mm, r, weights, request);
    // An unplaced scratch address is negative. The request shows the bare base for it, so the
    // negative offset is not mixed into the address.
    CHECK(*request.get<int64_t>("tmp_addr") == BASE_DATA_ADDR);
    CHECK(mm.cmd_kinds == std::vector<std::string>{"fc"});
    CHECK(mm.cmd_words.size() == static_cast<size_t>(instr::kind_by_name("fc")->ins_num));  // no copies
}

TEST_CASE("matmul plan: the batch limit in the caller's words") {
    MatMulTexts texts;
    // The limit is enforced when the caller supplies a message for it; without one even 300 rows
    // pass.
    CHECK_NOTHROW(check_rows(300, texts));  // no words: no limit checked
    texts.over_batch = [](int64_t rows) { return "[ERROR] mm batch " + std::to_string(rows) + " over 255"; };
    // 255 is the last count allowed and 256 the first refused.
    CHECK_NOTHROW(check_rows(255, texts));
    CHECK_FAILS_WITH(check_rows(256, texts), ErrorKind::Assertion, "[ERROR] mm batch 256 over 255");
    // The leading extents fold into the rows, 2 * 3 = 6, and the last one stays as the inner
    // extent. A plain vector becomes a single row.
    CHECK(as_rows({2, 3, 20}) == ir::Shape{6, 20});
    CHECK(as_rows({20}) == ir::Shape{1, 20});
}

// The aligned count is exactly 512, so the two limits stand on either side of the boundary: equal
// passes, one less is refused. In both orders the bias row adds to the inputs, 20 + 1, whichever
// dimension holds them.
TEST_CASE("matmul plan: the compression limit counts the aligned weight, bias row included, before any change") {
    // MAC unit 16, [K, N] = (20, 10) with a bias: in 21 -> 32, out 10 -> 16, 512 values, in
    // either order of the weight.
    for (const std::string order : {"IO", "OI"}) {
        CAPTURE(order);
        for (int64_t limit : {512, 511}) {
            // Made anew for each limit, because a successful layout changes the constants and
            // would spoil the next round.
            Graph g;
            ir::Operator& data = g.tensor("x", {2, 20}, 0x40, "in");
            ir::Shape shape = order == "IO" ? ir::Shape{20, 10} : ir::Shape{10, 20};
            ir::Operator& weight = g.constant("w", shape, tf_test::distinct(200, 0.5));
            ir::Operator& bias = g.constant("b", {10}, tf_test::distinct(10, 1.0));
            ir::Operator& mm = g.tensor("mm", {2, 10}, 0x1000);
            Graph::link(mm, {&data, &weight, &bias});
            // The limit comes from the graph context of the operator that reads the weight, so it
            // is set there and not on the constant.
            mm.set_graph_context(graph_test::compressing_matmuls(16, limit));
            MatMulRecord r;
            r.data = {2, 20};
            r.weight = shape;
            r.order = order;
            r.bias = true;
            // Asks for the compression record on the multiply as well as on the weight; the
            // passing case checks that the two agree.
            r.record_on_reader = true;
            MatMulTexts texts;
            texts.over_compress_limit = [](const lower::AlignedCount& c) {
                return "[ERROR] mm: " + std::to_string(c.count()) + " > " + std::to_string(c.limit) + ", co(" +
                       std::to_string(c.out) + "->" + std::to_string(c.out_aligned) + "), ci(" + std::to_string(c.in) +
                       "->" + std::to_string(c.in_aligned) + ")";
            };
            tf_test::Weights weights;
            if (limit == 512) {
                const MatMulWeight laid = lay_out_matmul_weight(mm, r, texts, weights);
                CHECK(laid.compress);
                REQUIRE(weight.weights_compression_);
                REQUIRE(mm.weights_compression_);  // the reader keeps it too
                CHECK(mm.weights_compression_->mask_len == weight.weights_compression_->mask_len);
            } else {
                CHECK_FAILS_WITH(lay_out_matmul_weight(mm, r, texts, weights), ErrorKind::Assertion,
                                 "[ERROR] mm: 512 > 511, co(10->16), ci(21->32)");
                // The refusal must leave the constants as they were, neither marked as processed
                // nor laid out.
                CHECK_FALSE(weight.weights_processed_);
                CHECK(weights.kept[&weight].codes.empty());
                // No values entry at all is the untouched state. After a layout the entry is there
                // but empty, as the test of the two orders checks, so the two must not be
                // confused.
                CHECK_FALSE(weights.kept[&bias].values);  // not emptied into a stream
            }
        }
    }
}

// The results are compared for exact equality, with no tolerance, so the reference has to add its
// products in the same order as the fold wherever rounding comes in.
TEST_CASE("matmul fold: known factors multiplied as numpy does") {
    // The product by the definition, element by element, summed over k in order.
    auto by_definition = [](const std::vector<double>& a, const std::vector<double>& b, int64_t rows, int64_t k,
                            int64_t n) {
        std::vector<double> out;
        for (int64_t r = 0; r < rows; ++r)
            for (int64_t j = 0; j < n; ++j) {
                double sum = 0.0;
                for (int64_t i = 0; i < k; ++i) sum += a[static_cast<size_t>(r * k + i)] * b[static_cast<size_t>(i * n + j)];
                out.push_back(sum);
            }
        return out;
    };
    struct Case {
        const char* front_end;
        int64_t rows, k, n;
        std::vector<double> bias;
    };
    // The bias comes in two sizes: one value per output column, or one for every element of the
    // result. An empty list stands for no bias.
    const Case cases[] = {
        {"TensorFlow MatMulBiasAdd, a bias per output column", 2, 3, 4, {0.5, -1.0, 2.0, 0.25}},
        {"TensorFlow BatchMatMul, its batch folded into the rows", 6, 5, 2, {}},
        {"TensorFlow MatMulBiasAdd, a bias of every element", 3, 2, 3, {1, 2, 3, 4, 5, 6, 7, 8, 9}},
    };
    for (const Case& c : cases) {
        CAPTURE(c.front_end);
        std::vector<double> a, b;
        // These are multiples of a quarter, and the second factor's of an eighth, so the products
        // and sums are exact in double precision.
        for (int64_t i = 0; i < c.rows * c.k; ++i) a.push_back(0.25 * static_cast<double>(i % 7) - 0.5);
        for (int64_t i = 0; i < c.k * c.n; ++i) b.push_back(1.5 - 0.125 * static_cast<double>(i % 11));
        std::vector<double> expected = by_definition(a, b, c.rows, c.k, c.n);
        // The index wraps at the bias length. With four columns, element 6 is row 1, column 2 and
        // takes bias 6 % 4 = 2; a bias of all 9 elements never wraps. The empty check in the
        // condition also keeps the modulo from dividing by zero.
        for (size_t i = 0; i < expected.size() && !c.bias.empty(); ++i) expected[i] += c.bias[i % c.bias.size()];
        const ir::Bulk bias(c.bias);
        const ir::Bulk got = matmul_values(ir::Bulk(a), ir::Bulk(b), c.rows, c.k, c.n, c.bias.empty() ? nullptr : &bias);
        CHECK(got.doubles() == expected);
    }
    const ir::Bulk two(std::vector<double>{1, 2});
    // A [2, 2] factor needs four values and gets two. In the next check the factors fit, but the
    // result is a single element, so a bias of two matches neither permitted size.
    CHECK_FAILS_WITH(matmul_values(two, two, 2, 2, 1), ErrorKind::Assertion, "[BUG]");
    CHECK_FAILS_WITH(matmul_values(two, two, 1, 2, 1, &two), ErrorKind::Assertion, "[BUG]");

    // Batched products: each pair multiplied on its own, in turn.
    struct Batched {
        const char* front_end;
        int64_t pairs, rows, k, n;
    };
    // With an inner extent of 0 both factors are empty, yet each pair still gives a [2, 3] result,
    // so 12 zeros are expected and not an empty list.
    const Batched batched[] = {
        {"first generation MatMul, one pair", 1, 3, 4, 2},
        {"first generation BatchMatMul [2, 3] batches", 6, 2, 3, 4},
        {"first generation BatchMatMul of vectors", 3, 1, 5, 1},
        {"first generation BatchMatMul, an empty inner extent", 2, 2, 0, 3},
    };
    for (const Batched& c : batched) {
        CAPTURE(c.front_end);
        std::vector<double> a, b, expected;
        for (int64_t i = 0; i < c.pairs * c.rows * c.k; ++i) a.push_back(0.375 * static_cast<double>(i % 5) - 0.75);
        // Tenths have no exact binary form, so unlike the factors above these bring rounding into
        // the sums.
        for (int64_t i = 0; i < c.pairs * c.k * c.n; ++i) b.push_back(0.1 * static_cast<double>(i % 13) - 0.4);
        // Cuts out the p-th pair and appends its product, so the results lie one behind the other
        // in pair order.
        for (int64_t p = 0; p < c.pairs; ++p) {
            const std::vector<double> pa(a.begin() + p * c.rows * c.k, a.begin() + (p + 1) * c.rows * c.k);
            const std::vector<double> pb(b.begin() + p * c.k * c.n, b.begin() + (p + 1) * c.k * c.n);
            const std::vector<double> one = by_definition(pa, pb, c.rows, c.k, c.n);
            expected.insert(expected.end(), one.begin(), one.end());
        }
        const ir::Bulk got = batched_matmul_values(ir::Bulk(a), ir::Bulk(b), c.pairs, c.rows, c.k, c.n);
        CHECK(got.doubles() == expected);
    }
    const ir::Bulk six(std::vector<double>{1, 2, 3, 4, 5, 6});
    // Each pair multiplies a row of two by the same two values as a column: 1 + 4 = 5, 9 + 16 =
    // 25, 25 + 36 = 61.
    CHECK(batched_matmul_values(six, six, 3, 1, 2, 1).doubles() == std::vector<double>{5, 25, 61});
    // Three pairs need six values on each side. The first factor has them and the second has two,
    // so one short factor is enough for a refusal.
    CHECK_FAILS_WITH(batched_matmul_values(six, two, 3, 1, 2, 1), ErrorKind::Assertion,
                     "[BUG] a product of factors that do not fill [1, 2] x [2, 1] 3 times");
}
