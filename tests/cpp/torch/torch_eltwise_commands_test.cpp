// The element-wise operators' command plans, read back from their words through the field
// tables: which commands each plan makes, in which order, with which operands, calculation
// modes, scalars and output, and that they chain; the expansion geometry and the scratch sizes.
#include <string>
#include <vector>

#include "commands/instr_gen/tables_mac.hpp"
#include "commands/instr_gen/tables_op.hpp"
#include "lowering/memory_model.hpp"
#include "test_support.hpp"
#include "torch/torch_layers/eltwise_commands.hpp"
#include "eltwise_decode.hpp"

using namespace npu;
using namespace npu::torch_ops::eltwise;
using namespace torch_test;

namespace {

// Distinct addresses per operand, so a decoded command shows exactly which buffer it reads or
// writes and swapped operands cannot pass unnoticed.
constexpr int64_t IN0 = 0x30000000, IN1 = 0x10000400, OUT = 0x10000800, TMP = 0x10004000, WEIGHT = 0x50000000;
// CMD is the space the decoded command addresses carry; FE is what a TensorRScalar command holds
// as its first operand, since it reads a single tensor, the second.
constexpr int64_t CMD = 0x20000000, FE = 0xFFFFFFFE;

// Takes both fix-up flags from needs_fix_up, so a case exercises that rule together with the
// commands. Expansion, weights and scalar keep their defaults until the case sets them.
ArithPlan plan(const char* op_type, const char* cmd_op, int small_index, const Shape& shape) {
    ArithPlan p;
    p.op_type = op_type;
    p.cmd_op = cmd_op;
    p.small_index = small_index;
    p.negation = std::string(op_type) == "Sub" && needs_fix_up(cmd_op, small_index);
    p.reciprocal = std::string(op_type) == "Div" && needs_fix_up(cmd_op, small_index);
    p.in0_addr = IN0;
    p.in1_addr = IN1;
    p.out_addr = OUT;
    p.tmp_addr = TMP;
    p.shape = shape;
    return p;
}

// The run and the decoder must be given the same start, 0x100, or the chained command addresses
// would not match.
std::vector<Command> run_arith(const ArithPlan& p) {
    lower::CommandRun run(0x100);
    arithmetic(run, p, lower::Settings{});
    return decode(run, 0x100);
}

// Calculation modes of the tables: tensor with tensor (and reversed scalar) Sub 1, Mul 2,
// Div 3; tensor with scalar Pow 4; Active Sigmoid 2.
constexpr int64_t SUB = 1, MUL = 2, DIV = 3, POW = 4, ADD = 0;

}  // namespace

TEST_CASE("arithmetic plans: the expansion, the operand order and the fix-up of a small first operand") {
    SUBCASE("Mul ElementWise, expanded [1, 3, 1, 1] second: [3, 1] by a row of 20 into the scratch") {
        ArithPlan p = plan("Mul", "ElementWise", 1, {1, 3, 4, 5});
        // The expansion splits the 60 output elements as 1 * 3 = 3 rows of 4 * 5 = 20, so a [3, 1]
        // by [1, 20] product repeats each of the three values 20 times.
        p.expand = true;
        p.expansion = {3, 20};  // the lowering's expansion of [1, 3, 1, 1] over [1, 3, 4, 5]
        p.weight_addr = WEIGHT;
        p.weight_len = 20;
        check_commands(run_arith(p), {{"MatMul", -1, IN1, WEIGHT, TMP, -1}, {"ElementWise", MUL, IN0, TMP, OUT, -1}});
        p.small_index = 0;  // the expanded operand keeps its input position
        check_commands(run_arith(p), {{"MatMul", -1, IN0, WEIGHT, TMP, -1}, {"ElementWise", MUL, TMP, IN1, OUT, -1}});
    }
    SUBCASE("Sub TensorVector, one element first, expanded: into the output, x - it into the scratch, 0 - that") {
        // Two intermediates need two buffers: the expanded operand borrows the output, the
        // difference takes the scratch, and the last command writes over the borrowed output. With
        // 5 first and x = 3: 3 - 5 = -2, then 0 - (-2) = 2, which is 5 - 3.
        ArithPlan p = plan("Sub", "TensorVector", 0, {1, 8, 16});
        CHECK(p.negation);
        p.expand = true;
        p.expansion = {1, 16};  // the lowering's expansion of [1, 1, 1] over [1, 8, 16]
        p.weight_addr = WEIGHT;
        check_commands(run_arith(p), {{"MatMul", -1, IN0, WEIGHT, OUT, -1},
                                      {"TensorVector", SUB, IN1, OUT, TMP, -1},
                                      {"TensorRScalar", SUB, FE, TMP, OUT, 0}});
    }
    SUBCASE("Div TensorVector, vector first, not expanded: x / v into the scratch, then 1 / that") {
        // The form divides by its vector, so the quotient comes out inverted. With v = 6 and x =
        // 3: 3 / 6 = 0.5, then 1 / 0.5 = 2, which is 6 / 3. 0x3C00 is 1.0 in fp16.
        ArithPlan p = plan("Div", "TensorVector", 0, {1, 4, 8});
        CHECK(p.reciprocal);
        check_commands(run_arith(p), {{"TensorVector", DIV, IN1, IN0, TMP, -1},
                                      {"TensorRScalar", DIV, FE, TMP, OUT, 0x3C00}});
    }
    SUBCASE("a broadcast constant first in the ElementWise form: c - x and c / x keep their order") {
        // ElementWise takes two full tensors in input order, so even the operators that do not
        // commute need no second command here.
        for (auto [type, mode] : {std::pair{"Sub", SUB}, std::pair{"Div", DIV}, std::pair{"Add", ADD}}) {
            ArithPlan p = plan(type, "ElementWise", 0, {4, 8, 8});
            CHECK(!(p.negation || p.reciprocal));
            check_commands(run_arith(p), {{"ElementWise", mode, IN0, IN1, OUT, -1}});
        }
    }
    SUBCASE("scalar forms: x - c reads the constant's code; c - x is the reversed scalar") {
        // 0x4200 is 3.0 in fp16. The constant travels inside the command, so the second operand's
        // address is not read.
        ArithPlan p = plan("Sub", "TensorScalar", 1, {2, 3});
        p.scalar = 0x4200;
        check_commands(run_arith(p), {{"TensorScalar", SUB, IN0, -1, OUT, 0x4200}});
        // The reversed form computes scalar minus tensor by itself, so a constant in first place
        // needs no negation.
        ArithPlan r = plan("Sub", "TensorRScalar", 0, {2, 3});
        r.scalar = 0x4200;
        CHECK(!r.negation);
        check_commands(run_arith(r), {{"TensorRScalar", SUB, FE, IN1, OUT, 0x4200}});
        // The tensor is read from IN1 because the constant holds position 0. With c = 2 (0x4000)
        // and x = 4: 4 / 2 = 2, then 1 / 2 = 0.5, which is 2 / 4.
        ArithPlan d = plan("Div", "TensorScalar", 0, {2, 3});  // c / x in the scalar form: x / c, then 1 / it
        d.scalar = 0x4000;
        check_commands(run_arith(d), {{"TensorScalar", DIV, IN1, -1, TMP, 0x4000},
                                      {"TensorRScalar", DIV, FE, TMP, OUT, 0x3C00}});
    }
    SUBCASE("a form no command has is refused") {
        // The unknown form is refused both without and with an expansion, so the expanding path
        // cannot let it through.
        ArithPlan p = plan("Add", "Broadcast", 1, {2});
        lower::CommandRun run(0);
        CHECK_FAILS_WITH(arithmetic(run, p, lower::Settings{}), ErrorKind::Assertion, "[BUG] Cmd op type Broadcast error");
        p.expand = true;
        CHECK_FAILS_WITH(arithmetic(run, p, lower::Settings{}), ErrorKind::Assertion, "[BUG] Cmd op type Broadcast");
    }
}

TEST_CASE("arithmetic scratch sizes") {
    // Expansion bytes are rows times columns times 2: 1 * 16 * 2 = 32. A fix-up needs room for the
    // whole result, given as the fourth argument; with both, the larger counts, as in max(400,
    // 256) = 400. With neither, the last argument comes back unchanged.
    CHECK(arith_tmp_size(true, {1, 16}, false, 256, 0) == 32);
    CHECK(arith_tmp_size(true, {4, 64}, false, 512, 0) == 512);
    CHECK(arith_tmp_size(true, {1, 16}, true, 256, 0) == 256);  // the larger of the expansion and the result
    CHECK(arith_tmp_size(true, {1, 200}, true, 256, 0) == 400);
    CHECK(arith_tmp_size(false, {}, true, 96, 0) == 96);
    CHECK(arith_tmp_size(false, {}, false, 96, 7) == 7);
}

TEST_CASE("one-input math: forms, scalars, Rsqrt and Abs through the scratch, Silu, Pow") {
    struct Form {
        const char* type;
        const char* cmd_op;
        const char* calc;
        int64_t scalar;
    };
    // Rsqrt and Abs have an empty form: no single command computes them, and that emptiness is
    // what sends them through the scratch.
    for (const Form& f : std::vector<Form>{{"Exp", "TensorScalar", "Exp", 0}, {"Log", "TensorScalar", "Log", 0},
                                           {"Sqrt", "TensorScalar", "Pow", 0x3800}, {"Square", "ElementWise", "Mul", 0},
                                           {"Reciprocal", "TensorRScalar", "RDiv", 0x3C00},
                                           {"Neg", "TensorRScalar", "RSub", 0}, {"Rsqrt", "", "", 0}, {"Abs", "", "", 0}}) {
        const UnaryForm u = unary_form(f.type);
        CHECK(u.cmd_op == f.cmd_op);
        CHECK(u.calc_type == f.calc);
        CHECK(u.scalar == f.scalar);
        // Shape [2, 3] is 6 fp16 elements, 12 bytes. Abs keeps two intermediates and needs 24,
        // Rsqrt keeps one, and the single-command types need none.
        CHECK(lower::ops::unary_scratch_bytes(f.type, {2, 3}) == (u.cmd_op.empty() ? 12 : 0) * (f.type == std::string("Abs") ? 2 : 1));
    }
    CHECK_FAILS_WITH(unary_form("Negative"), ErrorKind::Assertion, "[BUG] Unitary OP type error: Negative");
    auto commands_of = [](const char* type) {
        lower::CommandRun run(0x100);
        lower::ops::unary_commands(run, type, IN0, TMP, OUT, {1, 40}, lower::Settings{});
        return decode(run, 0x100);
    };
    // |x| = max(x, 0) - min(x, 0): the maxima in the scratch, the minima behind them (40 fp16 elements on)
    constexpr int64_t MAXIMUM = 7, MINIMUM = 8;
    // Subtracting the minima flips the negative part: for x = -3 the maximum is 0, the minimum -3,
    // and 0 - (-3) = 3. The two halves sit 80 bytes apart so that neither overwrites the other.
    check_commands(commands_of("Abs"), {{"TensorScalar", MAXIMUM, IN0, -1, TMP, 0},
                                        {"TensorScalar", MINIMUM, IN0, -1, TMP + 80, 0},
                                        {"ElementWise", SUB, TMP, TMP + 80, OUT, -1}});
    CHECK(commands_of("Abs")[2].at == (CMD | (0x100 + 2 * 68)));  // behind the two TensorScalar commands
    // A square root, then its reciprocal: x = 4 gives 2, then 1 / 2 = 0.5. The scalar 0x3800 is
    // 0.5 in fp16, the exponent of a root.
    check_commands(commands_of("Rsqrt"), {{"TensorScalar", POW, IN0, -1, TMP, 0x3800},
                                          {"TensorRScalar", DIV, FE, TMP, OUT, 0x3C00}});
    check_commands(commands_of("Square"), {{"ElementWise", MUL, IN0, IN0, OUT, -1}});
    check_commands(commands_of("Neg"), {{"TensorRScalar", SUB, FE, IN0, OUT, 0}});
    check_commands(commands_of("Sqrt"), {{"TensorScalar", POW, IN0, -1, OUT, 0x3800}});

    // Both functions append to the same run, so this also checks that commands from different
    // calls chain. Pow may write TMP because the product has already consumed the sigmoid held
    // there.
    lower::CommandRun run(0x100);
    silu(run, IN0, TMP, OUT, {1, 8, 4, 4}, lower::Settings{});
    power(run, 0x4200, OUT, TMP, {1, 8, 4, 4});
    check_commands(decode(run, 0x100), {{"Active", 2, IN0, -1, TMP, -1},
                                        {"ElementWise", MUL, IN0, TMP, OUT, -1},
                                        {"TensorScalar", POW, OUT, -1, TMP, 0x4200}});
    CHECK(fp16_scratch({1, 8, 4, 4}) == 256);
    // An empty shape counts as one element, hence 2 bytes and not 0.
    CHECK(fp16_scratch({}) == 2);
}
