// The element-wise families' hook bodies (arithmetic, activations, one-input math, Pow) on
// hand-built graphs of IR operators: the shapes and the layout source, the operand
// positions and fix-ups, the expansion's weights and scratch, and the commands read back
// from their words through the field tables at the addresses the operands were placed at,
// with the request each records.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "commands/instr_gen/op_kinds.hpp"
#include "common/fp16.hpp"
#include "eltwise_decode.hpp"
#include "graph_fixture.hpp"
#include "lowering/compile_context.hpp"
#include "lowering/stream_keys.hpp"
#include "lowering/weights.hpp"
#include "lowering/weight_request.hpp"
#include "test_support.hpp"
#include "torch/torch_layers/arithmetic.hpp"
#include "torch/torch_layers/eltwise_hooks.hpp"

using namespace npu;
using namespace npu::torch_ops;
using graph_test::Graph;
using torch_test::check_commands;
using torch_test::decode;
using torch_test::FE_ADDR;

namespace {

// The weight store the hooks read constants through.
lower::WeightStore& weights() {
    // One static store serves the whole program, so the claims made before a write and the reads
    // made during it meet in the same object.
    static lower::ValueWeights store;
    return store;
}


// Spaces as the memory plan places tensors: model inputs, the data space, constants and
// read-only weights, the commands.
constexpr int64_t IN = 0x30000000, DATA = 0x10000000, CONST = 0x60000000, CMD = 0x20000000;
// Offsets within a space. Expected addresses are written as space | offset, which equals their sum
// because the offsets share no bits with the bases: IN | X_AT is 0x30000040.
constexpr int64_t X_AT = 0x40, C_AT = 0x400, OUT_AT = 0x800, TMP_AT = 0x4000, RO_AT = 0x100, CMD_AT = 0x200;

// Calculation modes of the tensor tables: Add 0, Sub 1, Mul 2, Div 3; tensor with scalar Pow 4.
constexpr int64_t ADD = 0, SUB = 1, MUL = 2, DIV = 3, POW = 4;

// The name must be one the table has, since the result is dereferenced at once.
int64_t active_mode(const char* name) { return instr::find_active_mode(name)->id; }

// An operator of `type` reading `inputs`, its output in DATA at OUT_AT, its scratch at TMP_AT.
ir::Operator& reader(Graph& g, const char* type, const std::vector<ir::Operator*>& inputs) {
    // The operator is named after its type, which is why messages below read "Sub operator Sub".
    ir::Operator& op = g.tensor(type, {}, OUT_AT);
    // Clearing the shape makes sure that a shape checked later was computed by a hook and not left
    // over from the fixture.
    op.shape_.reset();
    op.type_ = type;
    op.cmd_addr = CMD_AT;
    op.tmp_addr = TMP_AT;
    // The order of the inputs is the operand order; the positions used by the arithmetic hooks
    // index into it.
    Graph::link(op, inputs);
    return op;
}

// A model input of `shape` and a second operand: another input in DATA, or a constant.
struct Operands {
    // The graph must stay the first member: members are initialized in declaration order, and both
    // references are bound to operators created in it.
    Graph g;
    ir::Operator& x;
    ir::Operator& other;
    Operands(ir::Shape x_shape, ir::Shape other_shape, std::vector<double> constant = {})
        : x(g.tensor("x", std::move(x_shape), X_AT, "in")),
          other(constant.empty() ? g.tensor("y", std::move(other_shape), C_AT)
                                 : g.constant("c", std::move(other_shape), std::move(constant))) {
        // Gives a constant the same offset as an ordinary second input, so expected addresses
        // differ by their space alone.
        other.data_addr = C_AT;
    }
};

// An arithmetic operator of the form `cmd_op` over `in0`, `in1`, shaped and placed.
ir::Operator& arith(Graph& g, const char* type, const char* cmd_op, ir::Operator& in0, ir::Operator& in1,
                    ArithFields& f, int small) {
    // The order matters: marking the fix-up reads the command form and the positions, so both are
    // set before it. `small` is the input index of the operand that is broadcast or scalar, and
    // the other operand takes the remaining index.
    ir::Operator& op = reader(g, type, {&in0, &in1});
    op.cmd_op = cmd_op;
    f.positions = checked_positions(op.name_, 1 - small, small);
    mark_fix_up(op, f);
    arith_gen_shape(op, "SAME", "SAME", "SAME");
    return op;
}

// Claims the constants, then writes the commands and returns the request recorded on the way.
// `weight_len` is the length of the expansion's weights and stays 0 for operators that expand
// nothing.
lower::RequestRecord written(ir::Operator& op, const ArithFields& f, int64_t weight_len = 0) {
    lower::RequestRecord r;
    // the weights step's claims: a constant operand is read by the key it asks for
    lower::claim_operands(op, op.input_operators(), weights());
    arith_write_op_cmd(op, f, weight_len, weights(), r);
    return r;
}

}  // namespace

TEST_CASE("arithmetic shape: the operands' broadcast in the compile's element size, the layout source") {
    struct Case {
        ir::Shape in0, in1, out;
    };
    // Dimensions align from the right: [2, 1, 8] with [4, 1] gives 8 against 1, 1 against 4, and a
    // lone 2, so [2, 4, 8].
    for (const Case& c : {Case{{1, 3, 4, 5}, {1, 3, 1, 1}, {1, 3, 4, 5}}, Case{{2, 1, 8}, {4, 1}, {2, 4, 8}},
                          Case{{1}, {2, 3}, {2, 3}}}) {
        Operands o(c.in0, c.in1);
        ir::Operator& op = reader(o.g, "Add", {&o.x, &o.other});
        // The layouts are given as output, first input, second input. An output in SAME with both
        // inputs in NS has no input to take its layout from, so the source is empty.
        CHECK_FALSE(arith_gen_shape(op, "SAME", "NS", "NS").input.has_value());
        CHECK(*op.shape_ == c.out);
        CHECK(op.size_ == count_at_least_one(c.out) * 2);
    }
    Operands o({1, 8}, {1, 8});
    ir::Operator& op = reader(o.g, "Sub", {&o.x, &o.other});
    // An NS output takes its layout from the input that is also NS, and the result is that input's
    // index. When neither input is NS the request is refused.
    CHECK(arith_gen_shape(op, "NS", "NS", "SAME").input == std::optional<size_t>(0));
    CHECK(arith_gen_shape(op, "NS", "SAME", "NS").input == std::optional<size_t>(1));
    CHECK_FAILS_WITH(arith_gen_shape(op, "NS", "SAME", "SAME"), ErrorKind::Assertion,
                     "[ERROR] Sub operator Sub: input data format wrong! Sub data format: NS, in0 data format: SAME,");

    SUBCASE("the element size is the compile's") {
        auto context = std::make_shared<lower::CompileContext>();
        // Without a context the element size is 2 bytes; here 8 elements of 4 bytes make 32.
        context->sizes.float_size = int64_t{4};
        op.set_graph_context(context);
        arith_gen_shape(op, "SAME", "SAME", "SAME");
        CHECK(op.size_ == 8 * 4);
    }
    SUBCASE("shapes that do not broadcast") {
        // 3 against 4 cannot broadcast, as the sizes differ and neither is 1.
        Operands bad({1, 3}, {1, 4});
        ir::Operator& add = reader(bad.g, "Add", {&bad.x, &bad.other});
        CHECK_FAILS_WITH(arith_gen_shape(add, "SAME", "SAME", "SAME"), ErrorKind::Value, "broadcasting error");
    }
}

TEST_CASE("arithmetic positions and fix-ups: Sub and Div with the small operand first where the form puts it second") {
    // The two positions must be 0 and 1 in either order: a repeated index or one past the second
    // operand is refused.
    CHECK_FAILS_WITH(checked_positions("n", 0, 0), ErrorKind::Assertion, "[BUG] n names its operands at positions 0 and 0");
    CHECK_FAILS_WITH(checked_positions("n", 2, 1), ErrorKind::Assertion, "positions 1 and 2");
    struct Case {
        const char* type;
        const char* cmd_op;
        int small;
        bool negation, reciprocal;
    };
    // A flag needs three things together: an operator that does not commute, the small operand
    // first, and a form that fixes it second. TensorRScalar and ElementWise keep the input order,
    // and Add and Mul give the same result either way round.
    const Case cases[] = {{"Sub", "TensorVector", 0, true, false},  {"Sub", "TensorVector", 1, false, false},
                          {"Sub", "TensorScalar", 0, true, false},  {"Sub", "TensorRScalar", 0, false, false},
                          {"Sub", "ElementWise", 0, false, false},  {"Div", "TensorVector", 0, false, true},
                          {"Div", "TensorScalar", 0, false, true},  {"Add", "TensorVector", 0, false, false},
                          {"Mul", "TensorScalar", 0, false, false}};
    for (const Case& c : cases) {
        CAPTURE(c.type);
        CAPTURE(c.cmd_op);
        CAPTURE(c.small);
        // A bare operator is enough, with no graph and no inputs, because the decision rests on
        // type, form and positions.
        ir::Operator op("n");
        op.type_ = c.type;
        op.cmd_op = c.cmd_op;
        ArithFields f;
        f.positions = checked_positions("n", 1 - c.small, c.small);
        mark_fix_up(op, f);
        CHECK(f.negation == c.negation);
        CHECK(f.reciprocal == c.reciprocal);
    }
    // A form that keeps the operands in place reads no position; any other needs them.
    ir::Operator op("n");
    op.type_ = "Sub";
    op.cmd_op = "TensorRScalar";
    // Default fields carry no positions. The reversed scalar form passes with them, while
    // TensorVector has to know which operand is the small one and fails.
    ArithFields none;
    mark_fix_up(op, none);
    CHECK_FALSE(none.negation);
    op.cmd_op = "TensorVector";
    CHECK_FAILS_WITH(mark_fix_up(op, none), ErrorKind::Assertion, "[BUG] n has no operand positions");
}

TEST_CASE("arithmetic expansion: Mul ElementWise of [1, 3, 4, 5] by [1, 3, 1, 1] is [3, 1] times a row of 20 ones") {
    Operands o({1, 3, 4, 5}, {1, 3, 1, 1});
    ArithFields f;
    f.need_expand_cmd = true;
    ir::Operator& op = arith(o.g, "Mul", "ElementWise", o.x, o.other, f, 1);
    const eltwise::Expansion e = arith_expansion(op, "ElementWise", o.other);
    // The batch is the product of the dimensions up to the channels, 1 * 3, and the output width
    // is what remains, 4 * 5 = 20.
    CHECK((e.batch == 3 && e.out == 20));

    // The weights: the matrix multiply's stream of a [1, 20] weight of ones, as the lowering lays it out.
    const std::vector<float> ones(20, 1.0f);
    // The expected stream comes from the same layout function that matrix multiply weights use, so
    // the hook is held to that layout and not to literal words.
    const lower::WeightStream expected = lower::lay_out_weights(lower::WeightKind::MatMul, ones.data(), 20, {1, 20}, {},
                                                                lower::Settings{});
    // A stale record would describe an uncompressed stream as compressed, so an update that does
    // not compress has to clear it.
    op.weights_compression_ = ir::CompressionRecord{1, 2, 3, 4};  // from an earlier layout: let go
    std::optional<ExpansionWeights> w = arith_update_weights(op, f, weights());
    REQUIRE(w.has_value());
    CHECK(w->values == expected.values);
    CHECK(w->words == expected.codes);
    CHECK_FALSE(op.weights_compression_.has_value());

    SUBCASE("compressed when the matrix multiplies compress: the mask, then the kept values, with their record") {
        // doctest runs the test case afresh for each subcase, so this context does not reach the
        // subcases that follow.
        auto context = std::make_shared<lower::CompileContext>();
        context->weights.compress_matmul = true;
        op.set_graph_context(context);
        std::optional<ExpansionWeights> packed = arith_update_weights(op, f, weights());
        REQUIRE(packed.has_value());
        // Compression changes the stored words alone; the hook still returns the uncompressed
        // values next to them.
        const lower::CompressedWeights reference = lower::compress(expected.values.data(), expected.values.size(), std::nullopt);
        CHECK(packed->words == reference.words);
        CHECK(packed->values == expected.values);
        REQUIRE(op.weights_compression_.has_value());
        // Lengths are in bytes and words are 2 bytes wide. Mask and kept values together must
        // cover the stream exactly, because they are stored one behind the other.
        CHECK(op.weights_compression_->mask_len == static_cast<int64_t>(reference.mask_count) * 2);
        CHECK(op.weights_compression_->mask_len + op.weights_compression_->compress_len ==
              static_cast<int64_t>(reference.words.size()) * 2);
        CHECK((op.weights_compression_->scale_f16 == reference.scale && op.weights_compression_->bias_f16 == reference.bias));
    }
    SUBCASE("the scratch holds the expanded operand; the read-only size is the stream's") {
        // The scratch takes 3 * 20 elements of 2 bytes, 120 in all. The read-only size follows
        // from the stored words, so it shrinks or grows with compression.
        arith_acquire_tmp_size(op, f, static_cast<int64_t>(w->words.size()));
        CHECK(op.tmp_size == 3 * 20 * 2);
        CHECK(op.ro_size == static_cast<int64_t>(w->words.size()) * 2);
    }
    SUBCASE("commands: the expansion into the scratch, then the product with the expanded operand in its place") {
        // The space and the offset of the read-only weights combine into CONST | RO_AT, the
        // address the MatMul must read its ones from.
        op.ro_type = "const";
        op.ro_addr = RO_AT;
        arith_acquire_tmp_size(op, f, static_cast<int64_t>(w->words.size()));
        // The write hook is given the count of values, while the size hook above is given the
        // count of stored words; the two can differ once the stream is compressed.
        const lower::RequestRecord r = written(op, f, static_cast<int64_t>(w->values.size()));
        const auto got = decode(op);
        check_commands(got, {{"MatMul", -1, DATA | C_AT, CONST | RO_AT, DATA | TMP_AT, -1},
                             {"ElementWise", MUL, IN | X_AT, DATA | TMP_AT, DATA | OUT_AT, -1}});
        CHECK(got.front().at == (CMD | CMD_AT));
        CHECK(*r.get<std::string>("calc_type") == "Mul");
        CHECK(*r.get<int64_t>("data0_addr") == (IN | X_AT));
        // The record names the scratch as the second operand, not the original [1, 3, 1, 1]
        // tensor, because that is what the ElementWise command reads.
        CHECK(*r.get<int64_t>("data1_addr") == (DATA | TMP_AT));
        CHECK(*r.get<ir::Shape>("shape") == ir::Shape{1, 3, 4, 5});
    }
    SUBCASE("an operator that expands nothing has no weights") {
        ArithFields plain = f;
        plain.need_expand_cmd = false;
        CHECK_FALSE(arith_update_weights(op, plain, weights()).has_value());
    }
}

TEST_CASE("arithmetic commands: scalar forms read the constant's value, a small first operand keeps its order") {
    const float c = 2.5f;
    // 2.5 is 1.25 * 2, so its fp16 code is 0x4100. The commands carry this code, not the float.
    const int64_t code = fp16::from_float(c);
    SUBCASE("x - c: TensorScalar with the constant's code") {
        Operands o({1, 8}, {1}, {c});
        ArithFields f;
        ir::Operator& op = arith(o.g, "Sub", "TensorScalar", o.x, o.other, f, 1);
        const lower::RequestRecord r = written(op, f);
        check_commands(decode(op), {{"TensorScalar", SUB, IN | X_AT, -1, DATA | OUT_AT, code}});
        CHECK(*r.get<int64_t>("scalar") == code);
        CHECK(*r.get<int64_t>("data_addr") == (IN | X_AT));
    }
    SUBCASE("c - x: TensorRScalar, the constant first") {
        Operands o({1, 8}, {1}, {c});
        ArithFields f;
        // The constant is passed first and `small` is 0 to match; the two must agree, since the
        // positions decide which input supplies the scalar.
        ir::Operator& op = arith(o.g, "Sub", "TensorRScalar", o.other, o.x, f, 0);
        written(op, f);
        check_commands(decode(op), {{"TensorRScalar", SUB, FE_ADDR, IN | X_AT, DATA | OUT_AT, code}});
    }
    SUBCASE("c / x in the TensorScalar form: x / c, then its reciprocal through the scratch") {
        Operands o({1, 8}, {1}, {c});
        ArithFields f;
        // With x = 10: 10 / 2.5 = 4, then 1 / 4 = 0.25, which is 2.5 / 10. The intermediate
        // quotient is as large as the result, so the scratch equals the output size.
        ir::Operator& op = arith(o.g, "Div", "TensorScalar", o.other, o.x, f, 0);
        CHECK(f.reciprocal);
        arith_acquire_tmp_size(op, f, 0);
        CHECK(op.tmp_size == op.size_);
        written(op, f);
        check_commands(decode(op), {{"TensorScalar", DIV, IN | X_AT, -1, DATA | TMP_AT, code},
                                    {"TensorRScalar", DIV, FE_ADDR, DATA | TMP_AT, DATA | OUT_AT, fp16::from_float(1.0f)}});
    }
    SUBCASE("Sub TensorVector, the expanded small operand first: MatMul, TensorVector, then 0 - it") {
        // The [1, 1] operand is widened to [1, 8] in the output buffer, since the scratch is
        // needed for the difference. Both are 8 elements, 16 bytes, so the larger of the two is
        // the output size.
        Operands o({1, 1}, {1, 8});
        ArithFields f;
        f.need_expand_cmd = true;
        ir::Operator& op = arith(o.g, "Sub", "TensorVector", o.x, o.other, f, 0);
        CHECK(f.negation);
        op.ro_type = "const";
        op.ro_addr = RO_AT;
        arith_acquire_tmp_size(op, f, 64);
        CHECK(op.tmp_size == op.size_);  // the larger of the expanded [1, 8] and the result before its fix-up
        written(op, f, 8);
        check_commands(decode(op), {{"MatMul", -1, IN | X_AT, CONST | RO_AT, DATA | OUT_AT, -1},
                                    {"TensorVector", SUB, DATA | C_AT, DATA | OUT_AT, DATA | TMP_AT, -1},
                                    {"TensorRScalar", SUB, FE_ADDR, DATA | TMP_AT, DATA | OUT_AT, 0}});
    }
    SUBCASE("ElementWise without expansion, the constant first: c - x stays c - x") {
        // The constant has a full tensor's shape, so it is read from its address in the constant
        // space and not folded into a scalar field.
        Operands o({1, 8}, {1, 8}, std::vector<double>(8, c));
        ArithFields f;
        ir::Operator& op = arith(o.g, "Sub", "ElementWise", o.other, o.x, f, 0);
        CHECK_FALSE(f.negation);
        written(op, f);
        check_commands(decode(op), {{"ElementWise", SUB, CONST | C_AT, IN | X_AT, DATA | OUT_AT, -1}});
    }
    SUBCASE("a scalar operand without a value, and an operator computed while compiling") {
        // The second operand is an ordinary input, so no value exists that could be written into
        // the scalar field.
        Operands o({1, 8}, {1});
        ArithFields f;
        ir::Operator& op = arith(o.g, "Mul", "TensorScalar", o.x, o.other, f, 1);
        CHECK_FAILS_WITH(written(op, f), ErrorKind::Assertion, "[ERROR] The scalar operand y has no value known while compiling");
        // With the content already prepared, the same operator that just failed succeeds: the hook
        // returns before it looks for the scalar and leaves both the record and the command words
        // empty.
        op.is_content_prepared_ = true;
        CHECK(written(op, f).empty());
        CHECK(op.cmd_words.empty());
    }
}

TEST_CASE("activations, one-input math and Pow: the input's dimensions, one command or several through the scratch") {
    Graph g;
    ir::Operator& x = g.tensor("x", {1, 8, 4, 4}, X_AT, "in");
    // Builds an operator on x unless other inputs are given, and shapes it from its input, so the
    // inputs are linked first. Operators built here share the same output, scratch and command
    // offsets, which is harmless because their words are decoded separately.
    auto one = [&](const char* type, std::vector<ir::Operator*> inputs = {}) -> ir::Operator& {
        if (inputs.empty()) inputs = {&x};
        ir::Operator& op = reader(g, type, inputs);
        keep_input_dims(op);
        return op;
    };
    using namespace npu::instr;
    SUBCASE("the output keeps the input's dimensions") {
        ir::Operator& op = one("Relu");
        CHECK(*op.shape_ == ir::Shape{1, 8, 4, 4});
        // 1 * 8 * 4 * 4 = 128 elements of 2 bytes.
        CHECK(op.size_ == 128 * 2);
    }
    SUBCASE("Relu6 and Sigmoid: one Active command; only a bound is recorded") {
        ir::Operator& relu6 = one("Relu6");
        lower::RequestRecord r;
        // Relu6 is the Relu mode plus an upper bound. The bound goes into its field as the plain
        // integer 6, not as an fp16 code.
        activation_write_op_cmd(relu6, "Relu", 6, r);
        check_commands(decode(relu6), {{"Active", active_mode("Relu"), IN | X_AT, -1, DATA | OUT_AT, -1}});
        CHECK(torch_test::field(relu6.cmd_words, 0, field_of(tables::ACTIVE, "relu_max_value")) == 6);
        CHECK(*r.get<int64_t>("relu_max_value") == 6);
        ir::Operator& sigmoid = one("Sigmoid");
        lower::RequestRecord s;
        // A bound of -1 means none, and the record then lacks the key altogether, so readers must
        // test for its presence.
        activation_write_op_cmd(sigmoid, "Sigmoid", -1, s);
        check_commands(decode(sigmoid), {{"Active", active_mode("Sigmoid"), IN | X_AT, -1, DATA | OUT_AT, -1}});
        CHECK(s.find("relu_max_value") == nullptr);
        CHECK(*s.get<std::string>("calc_type") == "Sigmoid");
    }
    SUBCASE("Silu: the sigmoid into 256 bytes of scratch for [1, 8, 4, 4], then the input times it") {
        ir::Operator& op = one("Silu");
        // The sigmoid needs a buffer of its own because the product still reads the original
        // input: 128 elements of 2 bytes.
        silu_acquire_tmp_size(op);
        CHECK(op.tmp_size == 256);
        silu_write_op_cmd(op);
        check_commands(decode(op), {{"Active", active_mode("Sigmoid"), IN | X_AT, -1, DATA | TMP_AT, -1},
                                    {"ElementWise", MUL, IN | X_AT, DATA | TMP_AT, DATA | OUT_AT, -1}});
    }
    SUBCASE("PRelu: the data and the slopes in one Active command") {
        ir::Operator& slopes = g.tensor("s", {1, 8, 4, 4}, C_AT, "const");
        ir::Operator& op = one("PRelu", {&x, &slopes});
        // the weights step asks for the slopes at this reader's size and layout
        CHECK(lower::claim_built(op, slopes, "PReLU slopes [1, 8, 4, 4] NS", weights()) == lower::StreamUse::LaysOut);
        lower::RequestRecord r;
        prelu_write_op_cmd(op, weights(), r);
        check_commands(decode(op), {{"Active", active_mode("PRelu"), IN | X_AT, -1, DATA | OUT_AT, -1}});
        // The slopes' address is read straight from its field, as the expected tuple leaves the
        // second operand of an Active command at -1.
        CHECK(torch_test::field(op.cmd_words, 0, field_of(tables::ACTIVE, "data1_addr")) == (CONST | C_AT));
        CHECK((*r.get<std::string>("calc_type") == "PRelu" && *r.get<int64_t>("data1_addr") == (CONST | C_AT)));
    }
    SUBCASE("one-command math: its form's command and scalar") {
        struct Case {
            const char* type;
            torch_test::Expected command;
        };
        const int64_t half = fp16::from_float(0.5f), unit = fp16::from_float(1.0f);
        // Pins the converter to literal codes, so a conversion error shows up here and not as a
        // mismatch in the commands.
        CHECK((half == 0x3800 && unit == 0x3C00));
        const Case cases[] = {
            {"Sqrt", {"TensorScalar", POW, IN | X_AT, -1, DATA | OUT_AT, half}},
            {"Reciprocal", {"TensorRScalar", DIV, FE_ADDR, IN | X_AT, DATA | OUT_AT, unit}},
            {"Neg", {"TensorRScalar", SUB, FE_ADDR, IN | X_AT, DATA | OUT_AT, 0}},
            {"Square", {"ElementWise", MUL, IN | X_AT, IN | X_AT, DATA | OUT_AT, -1}},
        };
        for (const Case& c : cases) {
            CAPTURE(c.type);
            ir::Operator& op = one(c.type);
            const eltwise::UnaryForm form = eltwise::unary_form(c.type);
            // The form supplies the operator's command type as well as the mode and scalar, so it
            // is set before the write.
            op.cmd_op = form.cmd_op;
            lower::RequestRecord r;
            unary_write_op_cmd(op, form, r);
            check_commands(decode(op), {c.command});
            // The record keeps the form's own name, such as RDiv or RSub, although the decoded
            // command carries the same mode number as Div or Sub.
            CHECK(*r.get<std::string>("calc_type") == form.calc_type);
        }
    }
    SUBCASE("Rsqrt and Abs: their commands through the scratch") {
        ir::Operator& rsqrt = one("Rsqrt");
        // One intermediate of 128 elements fills 256 bytes: the square root, which the second
        // command then inverts.
        two_step_acquire_tmp_size(rsqrt);
        CHECK(rsqrt.tmp_size == 256);
        two_step_write_op_cmd(rsqrt);
        check_commands(decode(rsqrt), {{"TensorScalar", POW, IN | X_AT, -1, DATA | TMP_AT, fp16::from_float(0.5f)},
                                       {"TensorRScalar", DIV, FE_ADDR, DATA | TMP_AT, DATA | OUT_AT, fp16::from_float(1.0f)}});
        ir::Operator& abs = one("Abs");
        two_step_acquire_tmp_size(abs);
        CHECK(abs.tmp_size == 2 * 256);  // the maxima, then the minima
        two_step_write_op_cmd(abs);
        // The minima start right after the 256 bytes of maxima, at 0x4100, so this offset has to
        // follow the size of the input.
        constexpr int64_t MAXIMUM = 7, MINIMUM = 8, MINIMA_AT = TMP_AT + 256;
        check_commands(decode(abs), {{"TensorScalar", MAXIMUM, IN | X_AT, -1, DATA | TMP_AT, 0},
                                     {"TensorScalar", MINIMUM, IN | X_AT, -1, DATA | MINIMA_AT, 0},
                                     {"ElementWise", SUB, DATA | TMP_AT, DATA | MINIMA_AT, DATA | OUT_AT, -1}});
    }
    SUBCASE("Pow: the exponent's fp16 code is the scalar (2, 3, -1, 0.5: 0x4000, 0x4200, 0xBC00, 0x3800)") {
        // The codes are written out to check the conversion independently: -1.0 is 1.0's 0x3C00
        // with the sign bit set, 0xBC00. Fractional and negative exponents take the same single
        // command as whole ones.
        const std::pair<double, int64_t> exponents[] = {{2.0, 0x4000}, {3.0, 0x4200}, {-1.0, 0xBC00}, {0.5, 0x3800}};
        for (const auto& [exponent, part_code] : exponents) {
            CAPTURE(exponent);
            ir::Operator& op = one("Pow");
            lower::RequestRecord r;
            pow_write_op_cmd(op, exponent, r);
            const int64_t code = fp16::from_float(static_cast<float>(exponent));
            CHECK(code == part_code);
            check_commands(decode(op), {{"TensorScalar", POW, IN | X_AT, -1, DATA | OUT_AT, code}});
            CHECK(*r.get<int64_t>("scalar") == code);
        }
    }
    SUBCASE("an operator computed while compiling writes nothing") {
        ir::Operator& op = one("Tanh");
        // Set after the shape was computed, so shaping still happens for such an operator and just
        // the command and its record are skipped.
        op.is_content_prepared_ = true;
        lower::RequestRecord r;
        activation_write_op_cmd(op, "Tanh", -1, r);
        CHECK((r.empty() && op.cmd_words.empty()));
    }
}
