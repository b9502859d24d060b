/*
 * Turns operator field texts into Graphviz record labels and picks the table row and fill colour
 * for an operator type. Row builders such as operand_row and weight_row escape each value through
 * field, then frame_label or const_label joins the rows with bars inside one pair of braces.
 * Escaping comes before joining, because the bars and braces added last must keep their structural
 * meaning. Both type tables are function-local statics, built at first use.
 */
#include "torch/graph_plotter/record_label.hpp"

#include <algorithm>
#include <utility>

namespace npu::plotter {

namespace {

const char kLineFeed = '\n';

std::string join(const std::vector<std::string>& parts, const std::string& separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += separator;
        out += parts[i];
    }
    return out;
}

// Takes rows that are already escaped: "a" and "b" give "{a|b}".
std::string record(const std::vector<std::string>& rows) { return "{" + join(rows, "|") + "}"; }

}  // namespace

std::string escape_record_text(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // The backslash goes before the character, so "a|b" becomes "a\|b"; a line feed passes
        // through unchanged.
        if (c == '{' || c == '}' || c == '|' || c == '<' || c == '>' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

std::string field(const std::string& prefix, const std::string& value) { return prefix + escape_record_text(value); }

std::string frame_label(const FrameTexts& frame, const std::vector<std::string>& inserted_rows) {
    std::vector<std::string> rows{escape_record_text(frame.name), escape_record_text(frame.op_type)};
    // Inserted rows go in as they are; a second escape would double their backslashes and show
    // them in the drawing.
    rows.insert(rows.end(), inserted_rows.begin(), inserted_rows.end());
    rows.push_back(field("shape:", frame.shape));
    rows.push_back(escape_record_text(frame.layout_type) + kLineFeed + escape_record_text(frame.data_format));
    rows.push_back(escape_record_text(frame.q));
    return record(rows);
}

std::string const_label(const FrameTexts& frame) {
    return record({escape_record_text(frame.name), escape_record_text(frame.op_type),
                   escape_record_text(frame.data_format), escape_record_text(frame.q)});
}

std::string operand_row(const std::vector<Operand>& operands) {
    std::string row;
    for (const Operand& operand : operands)
        row += field(operand.is_const ? "Const " : "Var ", operand.name) + field(": ", operand.shape) + kLineFeed;
    return row;
}

std::string output_row(const std::vector<std::string>& names, const std::vector<std::string>& shapes) {
    // The literal is wrapped in std::string first, since adding a char to a bare literal would
    // move the pointer instead of appending.
    std::string row = std::string("output_tensor_info") + kLineFeed;
    for (std::size_t i = 0; i < std::min(names.size(), shapes.size()); ++i)
        row += escape_record_text(names[i]) + field(": ", shapes[i]) + kLineFeed;
    return row;
}

std::string slice_row(const std::vector<long long>& starts, const std::vector<long long>& ends) {
    std::vector<std::string> entries;
    // The shorter list sets the number of entries. Starts 0, 2 with ends 1, 4 give "slice: 0:1,
    // 2:4", which has no character to escape.
    for (std::size_t i = 0; i < std::min(starts.size(), ends.size()); ++i)
        entries.push_back(std::to_string(starts[i]) + ":" + std::to_string(ends[i]));
    return "slice: " + join(entries, ", ");
}

std::string weight_row(const std::string& weight_shape, const std::optional<std::string>& bias_shape) {
    std::string row = field("weight:", weight_shape);
    if (bias_shape) row += kLineFeed + field("bias:", *bias_shape);
    return row;
}

std::string conv_attr_row(const std::string& strides, const std::string& padding, const std::string& dilation,
                          const std::string& groups) {
    return field("strides:", strides) + kLineFeed + field("padding:", padding) + kLineFeed +
           field("dilation:", dilation) + kLineFeed + field("groups:", groups) + kLineFeed;
}

// A const pointer at namespace scope is local to its file by default; the header's extern
// declaration is what lets other files link to it.
const char* const kPlainFrameColour = "Gray40";

const std::vector<LabelRow>& label_table() {
    // A new row also needs kTableRows raised and a builder in bind_label_gens.cpp: binding throws
    // when the sizes differ, and the builder lookup throws for an unlisted type.
    static const std::vector<LabelRow> rows{
        {"Const", "Black"},           {"Placeholder", "Azure4"},  {"Conv2D", "RoyalBlue"},
        {"Conv2DBiasAdd", "RoyalBlue"}, {"Conv2DBiasAddRelu", "RoyalBlue"}, {"DepthwiseConv2D", "RoyalBlue"},
        {"DepthwiseConv2DBiasAdd", "RoyalBlue"}, {"DepthwiseConv2DBiasAddRelu", "RoyalBlue"},
        {"Relu", "IndianRed4"},       {"Sigmoid", "IndianRed4"},  {"Tanh", "IndianRed4"},
        {"Selu", "IndianRed4"},       {"Flatten", "Burlywood4"},  {"Linear", "RoyalBlue"},
        {"MatMul", "RoyalBlue"},      {"Permute", "Sienna"},      {"Copy", "Azure4"},
        {"Reshape", "Sienna"},        {"Squeeze", "Sienna"},      {"UnSqueeze", "Sienna"},
        {"Concat", "Sienna"},         {"Split", "Sienna"},        {"SubSplit", "Sienna"},
        {"Add", "Black"},             {"Mul", "Black"},           {"Sub", "Black"},
        {"Div", "Black"},             {"FusedSlice", "Sienna"},   {"ReduceSum", "RoyalBlue"}};
    return rows;
}

std::optional<std::string> label_row_for(const std::string& op_type) {
    // The comparison is case-sensitive: "Conv2D" matches its own row here, while "Conv2d" falls
    // through to the aliases and yields "Conv2DBiasAdd".
    for (const LabelRow& row : label_table())
        if (row.op_type == op_type) return op_type;
    // Each target must itself be a table row, because LabelGenFactory uses the result as a key of
    // its generator map.
    static const std::vector<std::pair<std::string, std::string>> aliases{
        {"Conv2d", "Conv2DBiasAdd"},           {"Conv1d", "Conv2DBiasAdd"},
        {"TransposedConv2d", "Conv2DBiasAdd"}, {"DepthwiseConv2d", "DepthwiseConv2DBiasAdd"},
        {"DepthwiseConv1d", "DepthwiseConv2DBiasAdd"}, {"Fp16ToFp32", "Copy"}};
    for (const auto& alias : aliases)
        if (alias.first == op_type) return alias.second;
    return std::nullopt;
}

}  // namespace npu::plotter
