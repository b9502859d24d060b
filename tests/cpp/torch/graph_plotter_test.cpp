// graph_plotter's core: record labels, their escaping and the choice of label row.
#include <optional>
#include <set>
#include <string>

#include "test_support.hpp"
#include "torch/graph_plotter/record_label.hpp"

using namespace npu::plotter;

namespace {

// Compares the strings that the plotter's row and label functions return with exact expected text,
// so a changed separator, line break or escape fails here. In a whole label, braces enclose the
// record and bars part its rows; the row functions are also called on their own. The last test
// walks label_table() and looks names up through label_row_for(), which ties the two together. The
// helper below fixes four of the six texts, so a frame test varies only name and type.
FrameTexts frame(const std::string& name, const std::string& type) {
    return FrameTexts{name, type, "[1, 8]", "LayoutRelate", "NS", "3"};
}

}  // namespace

TEST_CASE("record-structuring characters and the backslash are escaped, everything else kept") {
    struct Case {
        const char* text;
        const char* escaped;
    };
    // Backslashes are doubled once more by the C++ literal: "a\\{b\\}c" is the text a\{b\}c.
    // Square brackets and the line break must pass unchanged, since shapes and multi-line rows are
    // made of them.
    const Case cases[] = {{"conv_out", "conv_out"}, {"a{b}c", "a\\{b\\}c"}, {"x|y", "x\\|y"},
                          {"<p>", "\\<p\\>"},     {"tail\\", "tail\\\\"}, {"", ""}, {"[1, 2]\n", "[1, 2]\n"}};
    for (const Case& c : cases) CHECK(escape_record_text(c.text) == c.escaped);
}

TEST_CASE("the frame puts inserted rows between the type and shape rows and escapes every value") {
    CHECK(frame_label(frame("r", "Relu"), {}) == "{r|Relu|shape:[1, 8]|LayoutRelate\nNS|3}");
    CHECK(frame_label(frame("a|b", "Permute"), {field("dims:", "[0, 2]"), "x"}) ==
          "{a\\|b|Permute|dims:[0, 2]|x|shape:[1, 8]|LayoutRelate\nNS|3}");
    // The special characters sit in the values, so they gain a backslash, while the braces and
    // bars that frame_label adds itself must stay bare.
    FrameTexts hostile{"{n}", "T<", "[]", "L|", "F}", "<q>"};
    CHECK(frame_label(hostile, {}) == "{\\{n\\}|T\\<|shape:[]|L\\|\nF\\}|\\<q\\>}");
    // The shape "[3]" and the fourth text "x" do not appear in a constant's label, and the empty
    // fifth text still leaves its row, hence the two bars together.
    CHECK(const_label(FrameTexts{"w0", "Const", "[3]", "x", "", "7"}) == "{w0|Const||7}");
}

TEST_CASE("operand, output, slice, weight and convolution rows") {
    CHECK(operand_row({}) == "");
    CHECK(operand_row({{"x_a", "[1, 8]", false}, {"x|b", "[2]", true}}) == "Var x_a: [1, 8]\nConst x\\|b: [2]\n");
    CHECK(output_row({}, {}) == "output_tensor_info\n");
    CHECK(output_row({"o0", "o1"}, {"[1]", "[2]"}) == "output_tensor_info\no0: [1]\no1: [2]\n");
    CHECK(slice_row({}, {}) == "slice: ");
    CHECK(slice_row({0, -1, 2}, {5, 3, 9}) == "slice: 0:5, -1:3, 2:9");
    CHECK(weight_row("[10, 20]", std::nullopt) == "weight:[10, 20]");
    CHECK(weight_row("[10, 20]", std::string("[10]")) == "weight:[10, 20]\nbias:[10]");
    CHECK(conv_attr_row("[1, 1]", "(0, 0)", "1", "same") == "strides:[1, 1]\npadding:(0, 0)\ndilation:1\ngroups:same\n");
}

TEST_CASE("label rows: 29 distinct types; aliases fit the operator core's convolutions and conversion") {
    std::set<std::string> types;
    for (const LabelRow& row : label_table()) {
        // insert() reports false for a type already in the set, so a duplicate row fails here and
        // not only in the count below.
        CHECK(types.insert(row.op_type).second);
        CHECK(label_row_for(row.op_type) == row.op_type);
        CHECK(!row.colour.empty());
    }
    CHECK(types.size() == 29);
    struct Case {
        const char* type;
        std::optional<std::string> row;
    };
    // An alias maps to the type of an existing row; a name without one gives nullopt, as the last
    // three do, and the caller must handle that.
    const Case cases[] = {{"Conv2d", "Conv2DBiasAdd"},
                          {"Conv1d", "Conv2DBiasAdd"},
                          {"TransposedConv2d", "Conv2DBiasAdd"},
                          {"DepthwiseConv2d", "DepthwiseConv2DBiasAdd"},
                          {"DepthwiseConv1d", "DepthwiseConv2DBiasAdd"},
                          {"Fp16ToFp32", "Copy"},
                          {"MaxPool2d", std::nullopt},
                          {"relu", std::nullopt},
                          {"", std::nullopt}};
    for (const Case& c : cases) CHECK(label_row_for(c.type) == c.row);
}
