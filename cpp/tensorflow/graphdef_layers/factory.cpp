/*
 * Keeps the fixed table that ties each operation type to its operator class, support note and view
 * form, and answers lookups on it. op_type_row scans the table by type, and its result points into
 * static storage, so it stays valid while the program runs. support_note starts from such a row
 * and writes the engines' limits into its text. view_by_kind looks the operator up by its own
 * type, turns the row's view form into a reference mode and hands the work to ir::make_view. A
 * kind without a view form ends in a failure there, so a new view kind needs its column set first.
 */
#include "factory.hpp"

#include "common/errors.hpp"
#include "common/hardware_limits.hpp"
#include "ir/compile_graph.hpp"

namespace npu::ops {
namespace {

// Support notes; a note of several lines joins them with one line feed.
const char* const N1 = "第2个参数数值必须编译时确定";
// The batch of the first input must stay below the number in braces. The row keeps the braces as
// they are; support_note replaces them.
const char* const N2 = "第1个参数的Batch必须小于{batch+1}";
// Conv2D has two sets of limits: with one input channel it takes VALID padding only and the
// depthwise limits, including the one on H*W; with more channels the conv limits on each side and
// the stride apply.
const char* const N3 =
    "第2个参数（权重）数值必须编译时确定\n"
    "第1个参数的Batch必须小于{batch+1}\n"
    "数据格式只支持NHWC\n"
    "input channel为1时，只支持VALID，卷积核H*W<={depthwise_taps}，H<={depthwise_side}，W<={depthwise_side}，stride<={depthwise_stride}\n"
    "input channel不为1时，卷积核H<={conv_side}，W<={conv_side}，stride<={conv_stride}";
const char* const N4 =
    "第2个参数（权重）数值必须编译时确定\n"
    "第1个参数的Batch必须小于{batch+1}\n"
    "数据格式只支持NHWC\n"
    "卷积核H*W<={depthwise_taps}，H<={depthwise_side}，W<={depthwise_side}，stride<={depthwise_stride}";
// Besides true 2-D transposes, this admits those that amount to one: [1, 6, 4] with perm [0, 2, 1]
// is a 6 by 4 matrix transposed.
const char* const N5 =
    "第2个参数数值必须编译时确定\n"
    "只支持二维转置或可以当成二维转置的操作";
const char* const N6 = "维度信息必须编译时确定";
// The window must equal the stride in both directions, so windows neither overlap nor leave gaps,
// and a 1 by 1 window is refused.
const char* const N7 =
    "数据格式只支持NHWC\n"
    "池化窗口H和W范围必须是1-{pool_side}\n"
    "池化窗口H和W不能都是1\n"
    "池化窗口H和stride_h必须相同，池化窗口W和stride_w必须相同";
const char* const N8 =
    "第2个参数（指数）数值必须编译时确定\n"
    "第1个参数（数据）必须大于0";
// Shared by SpaceToBatchND and BatchToSpaceND, which are accepted only where they turn into a
// convolution with dilation above 1.
const char* const N9 = "只支持转成卷积dilation>1的情况";
const char* const N10 = "两个输入Tensor必须shape一致";

// In table order: the graph operation types, then the types only the compiler creates.
const std::vector<OpTypeRow> ROWS = {
    {"Placeholder", "OpsPlaceholder", true, ""},
    {"Const", "OpsConst", true, ""},
    {"Identity", "OpsIdentity", true, "", ViewForm::Skip},
    {"Reshape", "OpsReshape", true, N1, ViewForm::Whole},
    {"Squeeze", "OpsSqueeze", true, "", ViewForm::Whole},
    {"ExpandDims", "OpsExpandDims", true, N1, ViewForm::Whole},
    {"MatMul", "OpsMatMul", true, N2},
    {"BatchMatMulV2", "OpsBatchMatMulV2", true, N2},
    {"Conv2D", "OpsConv2D", true, N3},
    {"DepthwiseConv2dNative", "OpsDepthwiseConv2dNative", true, N4},
    {"Transpose", "OpsTranspose", true, N5, ViewForm::Part},
    {"Add", "OpsAdd", true, ""},
    {"AddV2", "OpsAddV2", true, ""},
    {"Sub", "OpsSub", true, ""},
    {"Mul", "OpsMul", true, ""},
    {"Div", "OpsDiv", true, ""},
    {"RealDiv", "OpsDiv", true, ""},
    {"BiasAdd", "OpsBiasAdd", true, ""},
    {"Relu", "OpsRelu", true, ""},
    {"Relu6", "OpsRelu6", true, ""},
    {"Selu", "OpsSelu", true, ""},
    {"Sigmoid", "OpsSigmoid", true, ""},
    {"Tanh", "OpsTanh", true, ""},
    {"Concat", "OpsConcat", true, N6},
    {"ConcatV2", "OpsConcatV2", true, N6},
    {"StridedSlice", "OpsStridedSlice", true, N6, ViewForm::Part},
    {"Slice", "OpsSlice", true, N6, ViewForm::Part},
    {"Sum", "OpsSum", true, N6},
    {"Mean", "OpsMean", true, N6},
    {"MaxPool", "OpsMaxPool", true, N7},
    {"AvgPool", "OpsAvgPool", true, N7},
    {"Log", "OpsLog", true, ""},
    {"Exp", "OpsExp", true, ""},
    {"Pow", "OpsPow", true, N8},
    {"Shape", "OpsShape", true, ""},
    {"Square", "OpsSquare", true, ""},
    {"Sqrt", "OpsSqrt", true, ""},
    {"Reciprocal", "OpsReciprocal", true, ""},
    {"Neg", "OpsNeg", true, ""},
    {"Rsqrt", "OpsRsqrt", true, ""},
    {"Split", "OpsSplit", true, "", ViewForm::Part},
    {"Pack", "OpsPack", true, ""},
    {"FusedBatchNorm", "OpsFusedBatchNorm", true, ""},
    {"FusedBatchNormV2", "OpsFusedBatchNorm", true, ""},
    {"FusedBatchNormV3", "OpsFusedBatchNorm", true, ""},
    {"SpaceToBatchND", "OpsSpaceToBatchND", true, N9},
    {"BatchToSpaceND", "OpsBatchToSpaceND", true, N9},
    {"Pad", "OpsPad", true, ""},
    {"SquaredDifference", "OpsSquaredDifference", true, N10},
    {"SubSplit", "OpsSubSplit", false, "", ViewForm::Part},
    {"Fp16ToFp32", "OpsFp16ToFp32", false, ""},
    {"Copy", "OpsCopy", false, ""},
    {"Abs", "OpsAbs", true, ""},
    {"MatMulBiasAdd", "OpsMatMulBiasAdd", false, ""},
    {"Conv2DBiasAdd", "OpsConv2DBiasAdd", false, ""},
    {"DepthwiseConv2dBiasAdd", "OpsDepthwiseConv2dBiasAdd", false, ""},
    {"Conv2DBiasAddRelu", "OpsConv2DBiasAddRelu", false, ""},
    {"DepthwiseConv2dBiasAddRelu", "OpsDepthwiseConv2dBiasAddRelu", false, ""},
    {"ExpTemp", "OpsExpTemp", false, ""},
    {"SeluNeg", "OpsSeluNeg", false, ""},
};

}  // namespace

const std::vector<OpTypeRow>& op_type_rows() { return ROWS; }

std::string support_note(const OpTypeRow& row) { return limits::with_limits(row.note); }

// Compares the text exactly, case included, and the first match wins. Several types may share a
// class: "Div" and "RealDiv" both give OpsDiv.
const OpTypeRow* op_type_row(const std::string& type) {
    for (const OpTypeRow& row : ROWS)
        if (type == row.type) return &row;
    return nullptr;
}

void view_by_kind(ir::Operator& op, ir::Operator& target, int64_t offset_bytes) {
    const OpTypeRow* row = op_type_row(op.type_);
    // An unknown type counts as a copy, so it reaches the same failure as a known kind that has no
    // view form.
    const ViewForm form = row ? row->view : ViewForm::Copy;
    // the reference mode of each form: a skip shows its input's shape and values, a whole
    // view its input's values in a shape of its own, a part view values of its own where
    // they lie in its input's block
    switch (form) {
    case ViewForm::Skip: return ir::make_view(op, target, ir::RefMode::ShapeValueRef, offset_bytes);
    case ViewForm::Whole: return ir::make_view(op, target, ir::RefMode::ValueRef, offset_bytes);
    case ViewForm::Part: return ir::make_view(op, target, ir::RefMode::OptiValueRef, offset_bytes);
    // Leaves the switch for the failure below; the other forms have returned by then.
    case ViewForm::Copy: break;
    }
    fail("[BUG] " + op.name_ + " " + op.type_ + " would be a view of " + target.name_ +
         ", where the table of kinds makes it a copy");
}

}  // namespace npu::ops
