// Graphviz record labels of the operator graph drawing: the label frame every
// generator shares, the rows the generator families insert into it, and the
// choice of generator row for an operator type. Plain C++: the host edge turns
// each value into its text form and hands the texts in.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace npu::plotter {

// `text` with the characters that structure a record label ("{", "}", "|",
// "<", ">") and the backslash that escapes them preceded by a backslash, so a
// value never adds, closes or splits a record field.
std::string escape_record_text(const std::string& text);

// The text forms of the fields every label shows.
struct FrameTexts {
    std::string name;
    std::string op_type;
    std::string shape;        // text form of the operator's own stored shape
    std::string layout_type;
    std::string data_format;
    std::string q;
};

// "{name|type|<inserted rows>|shape:..|layout LF format|Q}"; the inserted rows
// are already built (escaped) record fields.
std::string frame_label(const FrameTexts& frame, const std::vector<std::string>& inserted_rows);
// "{name|type|data_format|Q}", the shortened label of a constant.
std::string const_label(const FrameTexts& frame);

// `prefix` followed by the escaped `value`.
std::string field(const std::string& prefix, const std::string& value);

struct Operand {
    std::string name;
    std::string shape;
    bool is_const;
};
// One "Const name: shape" / "Var name: shape" line per operand, each ended by LF.
std::string operand_row(const std::vector<Operand>& operands);

// "output_tensor_info" LF, then "name: shape" LF per output.
std::string output_row(const std::vector<std::string>& names, const std::vector<std::string>& shapes);

// "slice: " and "start:end" per dimension, separated by ", ".
std::string slice_row(const std::vector<long long>& starts, const std::vector<long long>& ends);

// "weight:<shape>", with LF "bias:<shape>" when a bias shape is given.
std::string weight_row(const std::string& weight_shape, const std::optional<std::string>& bias_shape);

// "strides:.. LF padding:.. LF dilation:.. LF groups:.. LF".
std::string conv_attr_row(const std::string& strides, const std::string& padding, const std::string& dilation,
                          const std::string& groups);

// One row of the label table: the operator type that selects a generator (its
// class is the type followed by "LabelGen") and the generator's fill colour.
struct LabelRow {
    std::string op_type;
    std::string colour;
};
// The label table, in the order its rows are entered.
const std::vector<LabelRow>& label_table();
// The fill colour of an operator type no row fits, drawn with the plain frame.
extern const char* const kPlainFrameColour;

// The label-table row that draws an operator type: the type itself when it has
// a row; for the PyTorch operator types the table does not name, the row of the
// generator that fits them (the convolutions the bias-add convolution rows, the
// half-to-single conversion the Copy row); nullopt when no row fits, in which
// case the plain label frame draws the operator.
std::optional<std::string> label_row_for(const std::string& op_type);

}  // namespace npu::plotter
