// The arithmetic operators' command forms: every branch of the decision on small and
// large operand shapes, run-time and constant, each refusal with its full message, and
// the operand preparation (the both-broadcast refusal, rank extension, large and small,
// the reversed-scalar shortcut).
#include <string>
#include <vector>

#include "common/shape_math.hpp"
#include "test_support.hpp"
#include "torch/torch_layers/arith_forms.hpp"

using namespace npu;
using namespace npu::torch_ops::arith;

namespace {

// Checks how an arithmetic operator's operand shapes become a command form. extend_operands brings
// both shapes to one rank and says which operand is the large one; operand_form takes that plan
// and the constant flags and gives the form, with the reversed scalar as a case of its own.
// choose_form is also called directly, with shapes already sorted into small and large. A refusal
// is thrown, whereas a failed broadcast of constants only fills the warning text, so a caller has
// to look at both. Messages are compared in full, including the single spaces that BLANK supplies
// between their sentences.
const std::string BLANK(1, ' ');

// Builds the closing sentence shared by most refusals. The shapes come in already as text, in
// operand order.
std::string but_now(const std::string& in0, const std::string& in1) {
    return "But now, in0:" + in0 + "; in1:" + in1 + ".";
}

// One row of the form table. The small shape is listed before the large one, the reverse of the
// order in which choose_form takes its first two arguments; known says that the small operand is a
// constant.
struct FormCase {
    Shape small, large;
    bool known;
    const char* cmd_op;
    bool expand, broadcast;
};

}  // namespace

TEST_CASE("forms the operand shapes choose, run-time and constant small operands") {
    // The same shapes can give another form once the small operand is a constant. [1, 8, 1]
    // against [2, 8, 1] is a TensorVector at run time, but an ElementWise broadcast while
    // compiling as a constant. [4, 1, 1] against [4, 8, 8] is ElementWise both ways, expanded by a
    // command in the first case and broadcast beforehand in the second. In this table expand is
    // set only for run-time operands and broadcast only for constants.
    const std::vector<FormCase> cases = {
        // run-time single element: a command expands it unless the large one has one element too
        {{1, 1}, {1, 8}, false, "TensorVector", true, false},
        {{1, 1}, {1, 1}, false, "ElementWise", false, false},
        {{1, 1}, {4, 1}, false, "ElementWise", true, false},
        {{1}, {8}, false, "TensorVector", true, false},
        {{1, 1, 1}, {1, 8, 1}, false, "TensorVector", true, false},
        {{1, 1, 1, 1}, {1, 3, 4, 4}, false, "TensorVector", true, false},
        // run-time per-batch scalar
        {{4, 1, 1}, {4, 8, 8}, false, "ElementWise", true, false},
        {{4, 1, 1}, {4, 1, 1}, false, "ElementWise", false, false},
        // run-time vectors
        {{8}, {8}, false, "ElementWise", false, false},
        {{8}, {2, 8}, false, "TensorVector", false, false},
        {{1, 8}, {2, 8}, false, "TensorVector", false, false},
        {{2, 8}, {2, 8}, false, "ElementWise", false, false},
        {{2, 8, 1}, {2, 8, 1}, false, "ElementWise", false, false},
        {{1, 8, 1}, {2, 8, 1}, false, "TensorVector", false, false},
        {{1, 3, 1, 1}, {2, 3, 4, 4}, false, "TensorVector", false, false},
        {{1, 3, 4, 4}, {1, 3, 4, 4}, false, "ElementWise", false, false},
        {{1, 3, 4}, {3, 4}, false, "ElementWise", false, false},  // equal once leading 1s go
        // constants: a scalar, or broadcast while compiling where no command form reads it
        {{1}, {2, 3, 4}, true, "TensorScalar", false, false},
        {{1, 1}, {7}, true, "TensorScalar", false, false},
        {{4, 1, 1}, {4, 8, 8}, true, "ElementWise", false, true},
        {{4, 1}, {4, 1}, true, "ElementWise", false, false},
        {{8}, {2, 8}, true, "TensorVector", false, false},
        {{8}, {8}, true, "TensorVector", false, false},
        {{1, 8}, {2, 8}, true, "TensorVector", false, false},
        {{2, 8}, {2, 8}, true, "ElementWise", false, false},
        {{2, 8, 1}, {2, 8, 1}, true, "ElementWise", false, false},
        {{1, 8, 1}, {2, 8, 1}, true, "ElementWise", false, true},
        {{1, 3, 1, 1}, {1, 3, 4, 4}, true, "ElementWise", false, true},
        {{2, 3, 1, 1}, {2, 3, 4, 4}, true, "ElementWise", false, true},
        {{1, 3, 4, 4}, {1, 3, 4, 4}, true, "ElementWise", false, false},
        {{1, 1, 1, 8}, {1, 4, 4, 8}, true, "TensorVector", false, false},
        {{1, 3, 4, 1}, {1, 3, 4, 4}, true, "ElementWise", false, true},
    };
    for (const FormCase& c : cases) {
        // Both types must get the same form. Div has a reversed scalar form, but that is chosen in
        // operand_form, so a constant [1] still gives TensorScalar here.
        for (const char* type : {"Add", "Div"}) {
            std::string warning;
            // The large shape goes first and the small one second, then the two again the other
            // way round. Keep that order when adding calls, as the expected messages below rely on
            // it.
            const Form f = choose_form(c.large, c.small, c.small, c.large, c.known, type, warning);
            INFO(type << " small " << list_text(c.small) << " large " << list_text(c.large) << " known " << c.known);
            CHECK(f.cmd_op == c.cmd_op);
            CHECK(f.need_expand_cmd == c.expand);
            CHECK(f.need_broadcast == c.broadcast);
            // A form chosen without trouble must leave the warning empty, also where a constant is
            // broadcast.
            CHECK(warning.empty());
        }
    }
}

TEST_CASE("refusals, in the order of the checks, with their messages") {
    struct Refusal {
        Shape small, large;
        bool known;
        std::string message;
    };
    // Takes the shapes in the order of the table, small first, but prints the large one as in0,
    // because the calls below pass the large shape first.
    auto m = [](const Shape& small, const Shape& large) { return but_now(list_text(large), list_text(small)); };
    const std::string batch = "[ERROR] Sub operator: The batch size of in0 and in1 must be the same!" + BLANK;
    // Where several checks could apply, the rows show which speaks first. [4, 1, 1] against [2, 8,
    // 8] fails on the batch sizes, 4 and 2; against [4, 8] the batches agree and the ranks, 3 and
    // 2, do not. That second refusal is worded differently for a run-time and a constant operand,
    // so both are listed. The last row, [2, 3, 1, 1] against [2, 3, 4, 4], is refused only at run
    // time: as a constant it is broadcast in the form table above.
    const std::vector<Refusal> refusals = {
        {{4, 1, 1}, {2, 8, 8}, false, batch + m({4, 1, 1}, {2, 8, 8})},                                      // M1
        {{4, 1, 1}, {4, 8}, false,                                                                              // M2
         "[ERROR] Sub operator: When the input batch size is not 1," + BLANK +
             "the dimensions of in0 and in1 must be the same!" + BLANK + m({4, 1, 1}, {4, 8})},
        {{4, 1, 1}, {2, 8, 8}, true, batch + m({4, 1, 1}, {2, 8, 8})},                                       // M1
        {{4, 1, 1}, {4, 8}, true,                                                                               // M3
         "[ERROR] When the input batch size of Sub operator is not 1," + BLANK +
             "the dimensions of in0 and in1 must be the same!" + BLANK + m({4, 1, 1}, {4, 8})},
        {{8}, {6}, false,                                                                                       // M4
         "[ERROR] Sub operator: When the small input has a vector shape (shape == [c])," + BLANK +
             "the shape of large input should be constrained to include [c], [1,c], [b,c]." + BLANK + m({8}, {6})},
        {{8}, {2, 3, 8}, true,
         "[ERROR] Sub operator: When the small input has a vector shape (shape == [c])," + BLANK +
             "the shape of large input should be constrained to include [c], [1,c], [b,c]." + BLANK +
             m({8}, {2, 3, 8})},
        {{3, 8}, {2, 8}, false, batch + m({3, 8}, {2, 8})},
        {{1, 8}, {1, 2, 8}, false,                                                                              // M5
         "[ERROR] Sub operator: When the small input has a vector shape (shape == [1,c], [b,c])," + BLANK +
             "the shape of large input should be constrained to include [1,c], [b,c]," + BLANK + m({1, 8}, {1, 2, 8})},
        {{1, 8, 1}, {1, 8}, false,                                                                              // M6
         "[ERROR] Sub operator: The dimensions of in0 and in1 must be the same!" + BLANK + m({1, 8, 1}, {1, 8})},
        {{2, 8, 1}, {2, 4, 1}, true,                                                                            // M7
         "[ERROR] Sub operator: The size of vector in0 and vector in1 must be the same!" + BLANK +
             m({2, 8, 1}, {2, 4, 1})},
        {{1, 8, 1, 1}, {1, 3, 4, 4}, false,                                                                     // M8
         "[ERROR] Sub operator: When in0 is a tensor and in1 is a vector(single batch)," + BLANK +
             "the in1 vector size must be the same as the in0 channel size!" + BLANK +
             "But now, in0:[1, 3, 4, 4]; in1:[1, 8, 1, 1]."},
        {{1, 1, 3, 4}, {3, 4, 1, 1}, false,                                                                     // M9
         "[ERROR] Sub When inputs is all tensor and small op is variable," + BLANK +
             "the shape of in0 and in1 must be the same!" + BLANK + m({1, 1, 3, 4}, {3, 4, 1, 1})},
        {{2, 3, 1, 1}, {2, 3, 4, 4}, false,                                                                     // M14
         "[ERROR] Sub operator: TODO! Multi-batch tensor and multi-batch vector! The NPU reads a vector computed at"
         " run time against a tensor of batch 1 only." + BLANK + m({2, 3, 1, 1}, {2, 3, 4, 4})},
    };
    for (const Refusal& r : refusals) {
        INFO("small " << list_text(r.small) << " large " << list_text(r.large) << " known " << r.known);
        std::string warning;
        // The checks on the error sit in the catch block and would be skipped if choose_form
        // returned normally; this flag makes such a return fail the test.
        bool refused = false;
        try {
            choose_form(r.large, r.small, r.small, r.large, r.known, "Sub", warning);
        } catch (const Error& e) {
            refused = true;
            // The kind is checked beside the text because a shape without dimensions fails with
            // the Index kind instead, as the next test shows.
            CHECK(e.kind() == ErrorKind::Assertion);
            CHECK(std::string(e.what()) == r.message);
        }
        CHECK(refused);
    }
}

TEST_CASE("constant tensors that do not broadcast: the warning is given, the form still chosen") {
    std::string warning;
    // The channel sizes 3 and 2 differ and neither is 1, so no broadcast exists. The call returns
    // all the same, with the form that a valid broadcast would get, so only the warning tells the
    // two apart.
    const Form f = choose_form({1, 3, 4, 4}, {1, 2, 4, 4}, {1, 2, 4, 4}, {1, 3, 4, 4}, true, "Mul", warning);
    CHECK(f.cmd_op == "ElementWise");
    CHECK(f.need_broadcast);
    // The text starts with [ERROR] like a refusal, yet it is handed back through the last argument
    // and nothing is thrown.
    CHECK(warning == "[ERROR] Operator Mul: When all inputs are tensor," + BLANK +
                         "the shape of in0 and in1 must be the same!" + BLANK +
                         "if not, in0 and in1 should be broadcastable," + BLANK +
                         "but the current attempt to broadcast has failed." + BLANK +
                         "in0: [1, 3, 4, 4]; in1: [1, 2, 4, 4].");
    // The large shape has no dimension to compare with the 2 of [2, 3], so the call ends in an
    // Index error rather than one of the worded refusals.
    CHECK_FAILS_WITH(choose_form({}, {}, {2, 3}, {}, false, "Add", warning), ErrorKind::Index, "out of range");
}

TEST_CASE("operands: the both-broadcast refusal, rank extension, the reversed scalar") {
    SUBCASE("an output that broadcasts both operands is refused naming them") {
        // The output [1, 3, 4] equals neither operand: in0 would have to grow along the last axis
        // and in1 along the middle one. One operand must already have the shape of the output.
        CHECK_FAILS_WITH(extend_operands("Add", {1, 3, 1}, {1, 1, 4}, {1, 3, 4}), ErrorKind::Assertion,
                         "[ERROR] NPU Add operator does not support broadcasting for all inputs." +
                             BLANK + "in0:[1, 3, 1]; in1:[1, 1, 4]");
    }
    SUBCASE("the shorter operand gets leading 1s; equal shapes make operand 0 the large one") {
        // [3] becomes [1, 3], and the output [2, 3] equals in1, which makes operand 1 the large
        // one.
        const OperandPlan p = extend_operands("Mul", {3}, {2, 3}, {2, 3});
        CHECK(p.in0 == Shape{1, 3});
        CHECK(p.in1 == Shape{2, 3});
        CHECK(p.large_index == 1);
        CHECK(extend_operands("Mul", {1, 3}, {1, 3}, {1, 3}).large_index == 0);
    }
    struct Case {
        const char* type;
        Shape in0, in1;
        bool in0_known, in1_known;
        const char* cmd_op;
        bool expand;
    };
    // A reversed scalar needs three things together: the type Sub or Div, a one-element first
    // operand, and that operand being a constant. Add and Mul give the same result in either order
    // and keep TensorScalar. The run-time first operand is extended to [1, 1] and takes the
    // expanded TensorVector form, as [1, 1] against [1, 8] does in the form table. In the last row
    // operand 0 is the large one, so the run-time operand 1 counts as small and the constant flag
    // of operand 0 does not matter.
    const std::vector<Case> cases = {
        {"Sub", {1}, {1, 8}, true, false, "TensorRScalar", false},  // c - x
        {"Div", {1}, {1, 8}, true, false, "TensorRScalar", false},  // c / x
        {"Add", {1}, {1, 8}, true, false, "TensorScalar", false},
        {"Mul", {1}, {1, 8}, true, false, "TensorScalar", false},
        {"Sub", {1, 8}, {1}, false, true, "TensorScalar", false},  // x - c: the second operand is never reversed
        {"Sub", {1}, {1, 8}, false, false, "TensorVector", true},   // a run-time one-element first operand
        {"Sub", {1, 8}, {1, 8}, true, false, "ElementWise", false},  // equal shapes: operand 0 the large one
    };
    for (const Case& c : cases) {
        INFO(c.type << " " << list_text(c.in0) << " " << list_text(c.in1));
        // The third argument is the output shape, taken here as the operand of higher rank. That
        // is enough for these rows: the ranks differ only where one operand is [1], and where they
        // agree the shapes are equal. A row with two different shapes of one rank would need its
        // output spelled out.
        const OperandPlan p = extend_operands(c.type, c.in0, c.in1, c.in0.size() > c.in1.size() ? c.in0 : c.in1);
        std::string warning;
        // The constant flags are passed in operand order, not as small and large; the plan's
        // large_index says which of them belongs to the small operand.
        const Form f = operand_form(c.type, p, c.in0_known, c.in1_known, warning);
        CHECK(f.cmd_op == c.cmd_op);
        CHECK(f.need_expand_cmd == c.expand);
    }
}
