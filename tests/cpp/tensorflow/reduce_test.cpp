// The reduction family's hook bodies (Sum, Mean) on hand-built graphs: the shape step and
// its passes, the refusals, the value at compile time against numpy's on the same data
// (bit for bit: its order of additions), the Reduce commands against the words the field
// tables compose, the copy of an empty axis list, and the FLOPs.
#include <cmath>

#include "commands/instr_gen/command_kinds.hpp"
#include "commands/instr_gen/tables_data_move.hpp"
#include "family_test.hpp"
#include "lowering/reduction.hpp"
#include "tensorflow/graphdef_layers/reduce.hpp"

namespace {

// Values over twelve decades, so that the order of their additions shows in the sums.
std::vector<double> spread(size_t n) {
    // The 11 factors and 13 exponents have coprime periods, so a pair of them comes back only
    // after 143 values.
    std::vector<double> v(n);
    // The factor runs from -5 to 5 and the exponent from -6 to 6: i = 1 gives (4 - 5) * 10^-1 +
    // 0.001 = -0.099. The last term keeps a value from being 0 where the factor is: i = 4 gives
    // 0.004.
    for (size_t i = 0; i < n; ++i)
        v[i] = (static_cast<double>((i * 37) % 11) - 5.0) * std::pow(10.0, static_cast<double>((i * 5) % 13) - 6.0) +
               static_cast<double>(i) * 1e-3;
    return v;
}

// A reduction of `type` over `axes` of a model input of `in_shape` (or of a constant
// holding `values`), its output at DATA 0x200.
struct ReduceGraph {
    // Must stay the first member: the references below are initialised in declaration order, from
    // operators made in this graph.
    Graph g;
    ir::Operator& input;
    ir::Operator& axes;
    ir::Operator& op;
    ReduceFields f;
    ReduceGraph(const char* type, ir::Shape in_shape, std::vector<double> axis_list, bool keep = false,
                std::optional<std::vector<double>> values = std::nullopt)
        : input(values ? g.constant("c", in_shape, *values) : g.tensor("x", in_shape, 0x40, "in")),
          axes(g.constant("axes", {static_cast<int64_t>(axis_list.size())}, axis_list)),
          op(g.tensor("r", {}, 0x200)) {
        // The {} passed to the tensor above is a real shape, a scalar's, and also the right answer
        // for {6} reduced over axis 0. Cleared, the shape a test reads can only come from the
        // shape step.
        op.shape_.reset();
        op.type_ = type;
        op.cmd_op = "Reduce";
        op.input_num_ = 2;
        // The base of the next_cmd_addr that the command test expects.
        op.cmd_addr = 0x100;
        f.keep_dims = keep;
        // The order matters: the data is input 0 and the axes input 1, the index that the run-time
        // axes refusal names.
        Graph::link(op, {&input, &axes});
    }
};

}  // namespace

TEST_CASE("reduction shape: axes dropped or kept as 1, the input folded around them for the passes") {
    struct Case {
        ir::Shape in;
        std::vector<double> axes;
        // `reduce_shape` merges neighbouring dimensions that are all reduced or all kept: {1, 8,
        // 8, 16} over {1, 2} becomes {1, 64, 16}. Where the last dimension is reduced, a 1 is
        // appended behind it. `indices` lists the passes from the innermost outwards, and -1 and 3
        // of rank 4 are one axis, so {-3, -1, 3} gives {3, 1}. No axes leave both empty.
        ir::Shape shape, keep_shape, reduce_shape, indices;
    };
    // the shapes TensorFlow's reduce_sum gives; the passes as the lowering folds them
    const Case cases[] = {
        {{1, 8, 8, 16}, {1, 2}, {1, 16}, {1, 1, 1, 16}, {1, 64, 16}, {1}},
        {{1, 8, 8, 16}, {-1}, {1, 8, 8}, {1, 8, 8, 1}, {1, 8, 8, 16, 1}, {3}},
        {{2, 3, 4, 5}, {0, 2}, {3, 5}, {1, 3, 1, 5}, {2, 3, 4, 5}, {2, 0}},
        {{2, 3, 4, 5}, {-3, -1, 3}, {2, 4}, {2, 1, 4, 1}, {2, 3, 4, 5, 1}, {3, 1}},
        {{6}, {0}, {}, {1}, {6, 1}, {0}},
        {{2, 3}, {}, {2, 3}, {2, 3}, {}, {}},
    };
    for (const Case& c : cases) {
        for (bool keep : {false, true}) {
            CAPTURE(c.in);
            CAPTURE(keep);
            ReduceGraph r("Sum", c.in, c.axes, keep);
            REQUIRE(reduce_gen_shape(r.op, r.f));
            // Only the output's shape depends on keep_dims; the folded shape and the passes are
            // the same for both.
            const ir::Shape& expected = keep ? c.keep_shape : c.shape;
            CHECK(*r.op.shape_ == expected);
            // Two bytes an element: {1, 16} takes 32.
            CHECK(r.op.size_ == 2 * count_at_least_one(expected));
            CHECK(r.f.reduce_shape == c.reduce_shape);
            CHECK(r.f.reduce_indices == c.indices);
        }
    }
    // An input with no shape yet is no error: the step returns false, where the refusals below
    // throw.
    ReduceGraph unshaped("Sum", {2, 3}, {0});
    unshaped.input.shape_.reset();
    CHECK_FALSE(reduce_gen_shape(unshaped.op, unshaped.f));
}

TEST_CASE("reduction refusals name the operator") {
    // The limit counts the input's own dimensions, before folding: this one would fold to {1, 2,
    // 60} and is refused all the same.
    ReduceGraph rank5("Sum", {1, 2, 3, 4, 5}, {1});
    CHECK_THROWS_WITH(reduce_gen_shape(rank5.op, rank5.f),
                      "[ERROR] r Reduce shape [1, 2, 3, 4, 5] error, dim num greater than 4 is not supported");
    // For rank 2 the axes run from -2 to 1. The message gives the axis as it was written, not
    // after the rank is added.
    ReduceGraph outside("Sum", {1, 2}, {-3});
    CHECK_THROWS_WITH(reduce_gen_shape(outside.op, outside.f),
                      "[ERROR] r Reduce axis -3 is outside the input's 2 dimensions");
    ReduceGraph run_time("Sum", {2, 3}, {1});
    // The values stay in the constant; clearing the flag alone makes the step treat them as
    // unknown.
    run_time.axes.is_content_prepared_ = false;
    CHECK_THROWS_WITH(reduce_gen_shape(run_time.op, run_time.f),
                      "[ERROR] r Reduce input_ops[1] error!: its axes 'axes' are computed when the model runs, not known "
                      "when it compiles");
    ReduceGraph one("Sum", {2, 3}, {1});
    one.op.set_input_operators({&one.input});
    CHECK_THROWS_WITH(reduce_gen_shape(one.op, one.f), "[ERROR] r Sum input_ops error: 1 input (x), where Sum reads 2 inputs");
}

TEST_CASE("numpy's sums bit for bit: pairwise along a reduced innermost run, in turn elsewhere") {
    // np.sum(x, axis) of x = spread(240).reshape(2, 3, 40), and of spread(200)
    const std::vector<double> x = spread(240);
    struct Case {
        ir::Shape axes;
        std::vector<double> numpy;
    };
    // The results lie in row-major order of the kept dimensions: six over axis 2, three over {0,
    // 2}, one over all.
    const Case cases[] = {
        {{2}, {2693916.718155, -1640625.926384, 3796031.1191609995, -618411.7258839991, -6063864.460628, 4391622.596027001}},
        {{1, 2}, {4849321.910932001, -2290653.590485001}},
        {{0, 2}, {2075504.9922710008, -7704490.387012, 8187653.715188}},
        {{0, 1, 2}, {2558668.3204469997}},
    };
    for (const Case& c : cases) {
        CAPTURE(c.axes);
        // Compared without a tolerance, since another order of additions would differ only in the
        // last bits.
        CHECK(numpy_sum(x, {2, 3, 40}, c.axes) == c.numpy);
    }
    // numpy adds at most 128 values in one pairwise block, so 200 are split, into 96 and 104. A
    // run of 40 never gets there.
    CHECK(numpy_sum(spread(200), {200}, {0}) == std::vector<double>{-1832954.2755800001});
    // over dimensions of 1 only, and over no axis: each value plus 0, as numpy adds
    CHECK(numpy_sum({-0.0, 2.5}, {1, 2}, {0}) == std::vector<double>{0.0, 2.5});
    // -0.0 == 0.0 holds, so only the sign bit shows that 0 was added.
    CHECK_FALSE(std::signbit(numpy_sum({-0.0}, {1}, {})[0]));
    // A reduced dimension of length 0 still gives one 0 for each kept element.
    CHECK(numpy_sum({}, {0, 3}, {0}) == std::vector<double>{0.0, 0.0, 0.0});
}

TEST_CASE("reductions at compile time: numpy's sum and mean, nothing written") {
    const std::vector<double> x = spread(240);
    // The axes are given out of order on purpose of the same result: each mean is the sum over {1,
    // 2} above divided by 120, as 4849321.91 / 120 = 40411.016.
    ReduceGraph mean("Mean", {2, 3, 40}, {2, 1}, false, x);
    REQUIRE(reduce_gen_shape(mean.op, mean.f));
    reduce_prepare_content(mean.op, "Mean");
    REQUIRE(mean.op.is_content_prepared_);
    CHECK(mean.op.is_resident_);
    // np.mean(x, axis=(1, 2))
    CHECK(mean.op.values() == std::vector<double>{40411.01592443334, -19088.77992070834});
    reduce_write_op_cmd(mean.op, mean.f);
    // The value is already known, so the writer leaves the operator without commands.
    CHECK(mean.op.cmd_words.empty());

    ReduceGraph sum("Sum", {2, 3, 40}, {-1}, true, x);
    REQUIRE(reduce_gen_shape(sum.op, sum.f));
    reduce_prepare_content(sum.op, "Sum");
    CHECK(sum.op.values() == numpy_sum(x, {2, 3, 40}, {2}));
    CHECK(*sum.op.shape_ == ir::Shape{2, 3, 1});

    ReduceGraph short_value("Sum", {2, 3}, {0}, false, std::vector<double>{1.0, 2.0});
    CHECK_THROWS_WITH(reduce_prepare_content(short_value.op, "Sum"), "cannot reshape array of size 2 into shape [2, 3]");
    // The input is well formed here, so the type alone causes the refusal.
    ReduceGraph product("Prod", {2}, {0}, false, std::vector<double>{1.0, 2.0});
    CHECK_THROWS_WITH(reduce_prepare_content(product.op, "Prod"), "[BUG] Reduce OP type error: Prod");
}

TEST_CASE("reduction commands: one Reduce pass per folded run of axes, through the scratch") {
    SUBCASE("a global mean: one pass over the 16 pixels of each channel, divided by 16") {
        ReduceGraph r("Mean", {1, 4, 4, 8}, {1, 2});
        REQUIRE(reduce_gen_shape(r.op, r.f));
        reduce_acquire_tmp_size(r.op, r.f);
        // A single pass writes straight into the output and needs no scratch.
        CHECK(r.op.tmp_size == 0);
        reduce_write_op_cmd(r.op, r.f);
        const Words& w = r.op.cmd_words;
        REQUIRE(r.op.cmd_kinds == std::vector<std::string>{"op"});
        // A byte address in the command space: the command's own address plus 4 bytes for each of
        // its words, which is where the next one starts.
        CHECK(field(w, 0, NPU_FIELD(tables::REDUCE, "next_cmd_addr")) == (CMD | (0x100 + 4 * int64_t(w.size()))));
        CHECK(field(w, 0, NPU_FIELD(tables::REDUCE, "data_addr")) == (DATA_IN | 0x40));
        CHECK(field(w, 0, NPU_FIELD(tables::REDUCE, "out_addr")) == (DATA | 0x200));
        CHECK(field(w, 0, NPU_FIELD(tables::REDUCE, "reduce_mode")) == 0);
        // The exponent field of 0x4C00 is 19; less the bias of 15 that is 2^4 = 16, the 4 x 4
        // pixels.
        CHECK(field(w, 0, NPU_FIELD(tables::REDUCE, "para")) == 0x4C00);  // the divisor, fp16 16.0
        CHECK(field(w, 0, NPU_FIELD(tables::REDUCE, "channel")) == 8);
    }
    SUBCASE("two passes: the first into the scratch behind its partial results, the second into the output") {
        ReduceGraph r("Sum", {2, 3, 4, 5}, {1, 3});
        REQUIRE(reduce_gen_shape(r.op, r.f));
        // Axis 3 goes first, then axis 1, which reads the first pass's result.
        REQUIRE(r.f.reduce_indices == ir::Shape{3, 1});
        reduce_acquire_tmp_size(r.op, r.f);
        CHECK(r.op.tmp_size == lower::reduction_tmp_size(r.f.reduce_shape, r.f.reduce_indices));
        // Keeps the comparison above from passing with 0 on both sides.
        CHECK(r.op.tmp_size > 0);
        // Set by hand between sizing and writing, because the commands carry addresses built from
        // it.
        r.op.tmp_addr = 0x1000;
        reduce_write_op_cmd(r.op, r.f);
        const Words& w = r.op.cmd_words;
        // Also guards the subtraction below, which would wrap around with no commands.
        REQUIRE(r.op.cmd_kinds.size() >= 2);
        const size_t words = static_cast<size_t>(instr::kind_by_name("op")->ins_num);
        const size_t last = words * (r.op.cmd_kinds.size() - 1);
        CHECK(field(w, 0, NPU_FIELD(tables::REDUCE, "data_addr")) == (DATA_IN | 0x40));
        // The top four bits select the address space, so the mask checks that the scratch lies in
        // DATA.
        CHECK((field(w, 0, NPU_FIELD(tables::REDUCE, "out_addr")) & 0xF0000000) == DATA);
        // A lower bound, not an equality, as partial results may lie in front of the pass's
        // result.
        CHECK(field(w, 0, NPU_FIELD(tables::REDUCE, "out_addr")) >= (DATA | 0x1000));
        CHECK(field(w, last, NPU_FIELD(tables::REDUCE, "data_addr")) == field(w, 0, NPU_FIELD(tables::REDUCE, "out_addr")));
        CHECK(field(w, last, NPU_FIELD(tables::REDUCE, "out_addr")) == (DATA | 0x200));
        CHECK(field(w, last, NPU_FIELD(tables::REDUCE, "para")) == 0x3C00);  // a sum divides by fp16 1.0
        CHECK(reduce_op_flops(r.op) > 0);
    }
    SUBCASE("no axis: the input copied whole into the output, no scratch, no FLOPs") {
        ReduceGraph r("Mean", {1, 4, 4, 8}, {});
        REQUIRE(reduce_gen_shape(r.op, r.f));
        reduce_acquire_tmp_size(r.op, r.f);
        CHECK(r.op.tmp_size == 0);
        CHECK(reduce_op_flops(r.op) == 0);
        reduce_write_op_cmd(r.op, r.f);
        // With no axis even a Mean divides nothing, so the one command is read through the COPY
        // table, not the REDUCE one.
        REQUIRE(r.op.cmd_kinds.size() == 1);
        CHECK(field(r.op.cmd_words, 0, NPU_FIELD(tables::COPY, "data_addr")) == (DATA_IN | 0x40));
        CHECK(field(r.op.cmd_words, 0, NPU_FIELD(tables::COPY, "out_addr")) == (DATA | 0x200));
    }
}
