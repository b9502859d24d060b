// layout_permute's core: the data-format decisions of the PyTorch operators.
#include <string>
#include <vector>

#include "test_support.hpp"
#include "torch/layout_permute/permute_decisions.hpp"

using namespace npu;
using namespace npu::layout;

// Checks the functions that decide whether an operator's input must be permuted and which format
// the result has. Formats and layout types are plain texts, and an empty one is refused wherever
// the decision needs it. input_permute and copy_input_permute judge a single input,
// consumer_format turns the readers' layout types into one format, and arith_permute and
// concat_permute return a Choice with one flag per input, in input order. Flags and format belong
// together: the format is the one that holds once the flagged inputs have been permuted.
TEST_CASE("the common decision: LayoutRelate computes in NS, Forbidden in SAME, LayoutIndependent follows") {
    struct Case {
        const char* layout;
        const char* input;
        bool need;
        const char* format;
    };
    // The format column is the one after the permute: Forbidden reading NS needs a permute and
    // then computes in SAME. LayoutIndependent is the only type here whose result depends on the
    // input's format.
    const Case cases[] = {{"LayoutRelate", "SAME", true, "NS"},       {"LayoutRelate", "NS", false, "NS"},
                          {"LayoutIndependent", "SAME", false, "SAME"}, {"LayoutIndependent", "NS", false, "NS"},
                          {"Forbidden", "SAME", false, "SAME"},        {"Forbidden", "NS", true, "SAME"}};
    for (const Case& c : cases) {
        const Decision d = input_permute(c.layout, "Op", "in", c.input);
        CHECK(d.need_permute == c.need);
        CHECK(d.data_format == c.format);
    }
    // the layout type is judged before the input's format
    CHECK_THROWS_WITH(input_permute("SpecForbidden", "Copy", "in", "NS"),
                      "[ERROR] The 'SpecForbidden' operator Copy should use its dedicated inference function.");
    // Both the layout type and the format are empty here, and the message about the layout type
    // wins.
    CHECK_THROWS_WITH(input_permute("", "Op", "in", ""), "[ERROR] The layout type of Op operator is wrong!");
    for (const char* layout : {"LayoutRelate", "LayoutIndependent", "Forbidden"})
        CHECK_THROWS_WITH(input_permute(layout, "Op", "in", ""), "[ERROR] The input data format of operator in is wrong!");
}

TEST_CASE("the Copy decision goes by the input's layout type first") {
    // An empty format is accepted here because the layout type alone settles the answer; only
    // LayoutIndependent has to look at the format, as the refusal below shows.
    CHECK(copy_input_permute("Forbidden", "in", "").need_permute == false);
    CHECK(copy_input_permute("LayoutRelate", "in", "").need_permute == true);
    CHECK(copy_input_permute("SpecForbidden", "in", "NS").need_permute == true);
    CHECK(copy_input_permute("LayoutIndependent", "in", "SAME").data_format == "SAME");
    // Unlike the messages of input_permute, these two carry no [ERROR] prefix, and the comparison
    // is with the whole text.
    CHECK_THROWS_WITH(copy_input_permute("LayoutIndependent", "in", ""), "The data format of operator in is wrong!");
    CHECK_THROWS_WITH(copy_input_permute("", "in", "NS"), "The layout type of operator in is wrong!");
}

TEST_CASE("consumers vote, a tie goes to NS") {
    // With no consumers the count is nought to nought, which is a tie as well.
    CHECK(consumer_format({}, "op") == "NS");
    CHECK(consumer_format({"LayoutRelate", "Forbidden"}, "op") == "NS");
    // SpecForbidden counts on the side of Forbidden: two for SAME against one for NS.
    CHECK(consumer_format({"Forbidden", "SpecForbidden", "LayoutRelate"}, "op") == "SAME");
    CHECK(consumer_format({"LayoutIndependent", "LayoutIndependent"}, "op") == "NS");
    // One consumer without a layout type spoils the whole vote, even beside a valid one. The
    // message names the operator passed in, not the consumer.
    CHECK_THROWS_WITH(consumer_format({"LayoutRelate", ""}, "add"), "[ERROR] The layout type of operator add is wrong!");
}

TEST_CASE("arithmetic: the known operand takes the permute, else the consumers decide") {
    // The fields of an Operand are its name, its format, whether it is a constant, and its shape.
    // The format is given separately because the shape alone does not tell it.
    const Operand small_const{"s", "SAME", true, {8, 4, 4}}, large_run{"l", "NS", false, {1, 8, 4, 4}};
    // The constant in SAME is permuted to meet the run-time operand in NS. The Forbidden consumer
    // would ask for SAME but has no say, since one operand is known.
    Choice c = arith_permute(small_const, large_run, 0, "ElementWise", {"Forbidden"}, "add", "Add");
    CHECK(c.need_permute == std::vector<bool>{true, false});
    CHECK(c.data_format == "NS");
    const Operand small_run{"s", "SAME", false, {8, 4, 4}};
    // Neither operand is a constant and their formats differ, so the consumers decide: two
    // Forbidden against one LayoutRelate give SAME, and the operand held in NS has to move.
    c = arith_permute(large_run, small_run, 1, "ElementWise", {"Forbidden", "Forbidden", "LayoutRelate"}, "add", "Add");
    CHECK(c.need_permute == std::vector<bool>{true, false});  // the large operand, at position 0
    CHECK(c.data_format == "SAME");
    const Operand last_axis{"o", "SAME", true, {1, 1, 1, 4}};  // a vector along the model's last axis
    // The operator is named add and has the type Mul; the refusal prints the type.
    CHECK_THROWS_WITH(arith_permute(large_run, last_axis, 1, "TensorVector", {}, "add", "Mul"),
                      "[ERROR] Data format adjustment rules: the shapes of in0 and in1 for the operator Mul must be "
                      "the same!");
    // Here the message names the operand whose format is empty, not the operator.
    const Operand unset{"u", "", false, {1, 8, 4, 4}};
    CHECK_THROWS_WITH(arith_permute(large_run, unset, 1, "ElementWise", {}, "add", "Add"),
                      "[ERROR] The input data format of operator u is wrong!");
}

TEST_CASE("arithmetic: a broadcast operand passes where no permute would pair other elements") {
    const Operand run_ns{"x", "NS", false, {1, 8, 4, 4}}, run_same{"x", "SAME", false, {1, 8, 4, 4}};
    // a single value, in either layout against either: nothing moves, the large operand's format
    for (const Operand* large : {&run_ns, &run_same})
        for (const char* format : {"NS", "SAME"}) {
            const Operand scalar{"c", format, true, {1}};
            Choice c = arith_permute(*large, scalar, 1, "TensorScalar", {"Forbidden"}, "sub", "Sub");
            CHECK(c.need_permute == std::vector<bool>{false, false});
            CHECK(c.data_format == large->data_format);
        }
    const Operand none{"c", "SAME", true, {}};
    // A shape without dimensions counts as a single value too, and the small operand may stand
    // first.
    CHECK(arith_permute(none, run_ns, 0, "TensorScalar", {}, "mul", "Mul").data_format == "NS");
    // a per-batch column of the expanded ElementWise form in the model's layout against the
    // model's layout: read as its shapes say, nothing moves
    const Operand batch_column{"b", "SAME", false, {2, 1, 1, 1}}, batches{"x", "SAME", false, {2, 8, 4, 4}};
    // The LayoutRelate consumer would vote for NS, but both operands are already in SAME, so it is
    // not followed.
    Choice c = arith_permute(batches, batch_column, 1, "ElementWise", {"LayoutRelate"}, "add", "Add");
    CHECK(c.need_permute == std::vector<bool>{false, false});
    CHECK(c.data_format == "SAME");
    // against the NPU's layout it would be permuted as a whole tensor: refused
    const Operand batches_ns{"x", "NS", false, {2, 8, 4, 4}};
    CHECK_THROWS_WITH(arith_permute(batches_ns, batch_column, 1, "ElementWise", {}, "add", "Add"),
                      "[ERROR] Data format adjustment rules: the shapes of in0 and in1 for the operator Add must be "
                      "the same!");
}

TEST_CASE("arithmetic: a channel vector of the TensorVector form is applied channels last") {
    // The form runs the vector along the last axis: the operands come channels last,
    // whichever layout they are held in, and the result stays so.
    const Operand run_ns{"x", "NS", false, {1, 8, 4, 4}}, run_same{"x", "SAME", false, {1, 8, 4, 4}};
    struct Case {
        const Operand* large;
        Operand column;
        int small_index;
        std::vector<bool> need_permute;
    };
    // The flags go by input position, not by large and small. In the third case the column comes
    // first and is already in NS, so {false, true} permutes the large operand. In the last case
    // both are in SAME and both move, although the Forbidden consumer would prefer SAME.
    const std::vector<Case> cases = {
        {&run_ns, {"c", "NS", false, {1, 8, 1, 1}}, 1, {false, false}},  // a squeeze-excite weight
        {&run_ns, {"c", "SAME", false, {1, 8, 1, 1}}, 1, {false, true}},
        {&run_same, {"c", "NS", false, {1, 8, 1, 1}}, 0, {false, true}},
        {&run_same, {"c", "SAME", false, {1, 8, 1, 1}}, 1, {true, true}},
    };
    for (const Case& k : cases) {
        // small_index says where the column stands, so the operands must be put in that order
        // before the call.
        const Operand& in0 = k.small_index == 0 ? k.column : *k.large;
        const Operand& in1 = k.small_index == 0 ? *k.large : k.column;
        const Choice c = arith_permute(in0, in1, k.small_index, "TensorVector", {"Forbidden"}, "mul", "Mul");
        CHECK(c.need_permute == k.need_permute);
        CHECK(c.data_format == "NS");
    }
    // a Conv1d's channel column [1, C, 1]
    const Operand signal{"s", "SAME", false, {1, 8, 10}}, column{"c", "SAME", false, {1, 8, 1}};
    CHECK(arith_permute(signal, column, 1, "TensorVector", {}, "mul", "Mul").need_permute == std::vector<bool>{true, true});
    // one of a lower rank than the tensor has no layout permute of the tensor's rank: refused
    const Operand low{"c", "SAME", false, {8, 1, 1}};
    CHECK_THROWS_WITH(arith_permute(low, run_same, 0, "TensorVector", {}, "add", "Add"),
                      "[ERROR] Data format adjustment rules: the shapes of in0 and in1 for the operator Add must be "
                      "the same!");
    // a vector along the last axis is no channel vector: in the model's layout nothing moves
    const Operand row{"r", "SAME", false, {1, 1, 1, 4}};
    // The same kind of row was refused above against an operand in NS; here both are in SAME, so
    // the last axis of one is the last axis of the other.
    CHECK(arith_permute(run_same, row, 1, "TensorVector", {}, "add", "Add").data_format == "SAME");
}

TEST_CASE("concat: run-time inputs vote, consumers break ties, constants follow") {
    // Two run-time inputs in NS outvote the one in SAME, which is then the only one permuted; no
    // consumer is needed.
    Choice c = concat_permute({{"a", "NS", false, {}}, {"b", "NS", false, {}}, {"c", "SAME", false, {}}}, {}, "cat");
    CHECK(c.data_format == "NS");
    CHECK(c.need_permute == std::vector<bool>{false, false, true});
    // One against one is a tie, and the two Forbidden consumers turn it to SAME.
    c = concat_permute({{"a", "NS", false, {}}, {"b", "SAME", false, {}}}, {"Forbidden", "Forbidden"}, "cat");
    CHECK(c.data_format == "SAME");
    // With constants alone the result is SAME, although the LayoutRelate consumer would vote for
    // NS, and the constant held in NS is permuted to match.
    c = concat_permute({{"a", "SAME", true, {}}, {"b", "NS", true, {}}}, {"LayoutRelate"}, "cat");
    CHECK(c.data_format == "SAME");
    CHECK(c.need_permute == std::vector<bool>{false, true});
    CHECK_THROWS_WITH(concat_permute({{"a", "NS", false, {}}, {"b", "", false, {}}}, {}, "cat"),
                      "[ERROR] The input data format of operator b is wrong!");
    // Without inputs there is no format to choose, so the call throws; only the error's type is
    // checked, not its text.
    CHECK_THROWS_AS(concat_permute({}, {}, "cat"), npu::Error);
}
