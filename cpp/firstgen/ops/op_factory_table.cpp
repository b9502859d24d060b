/*
 * Holds two constant tables of operator types and answers lookups on them by type string. One
 * lists the types paired with a host class name and a note on their limits, the other lists step
 * types with nothing but a view form. view_form_of consults the first table through factory_row
 * and then the second, so the two together decide which types have a view form.
 */
#include "op_factory_table.hpp"

namespace npu::firstgen {

// Built once, on the first call, and shared by reference afterwards. Several types may name one
// class: "Add" and "AddV2" both give "OpsAdd", whose own catalogue type is "Add". Class names are
// the host's, so "Merge" gives "OpsJoin" and not the C++ name MergeOp.
const std::vector<FactoryRow>& factory_rows() {
    // A row that stops after its note takes the default view form of FactoryRow, so a type that
    // needs Skip, Whole or Part must say so. In the longer notes, adjacent literals join into one
    // string and the \n at the end of a piece separates the limits; leaving it out runs two limits
    // together, and a stray comma between pieces would shift the columns. ValueCopy is the one row
    // with false in the third column.
    static const std::vector<FactoryRow> rows = {
        {"Placeholder", "OpsPlaceholder", true, ""},
        {"Const", "OpsConst", true, ""},
        {"Identity", "OpsIdentity", true, "", ir::ViewForm::Skip},
        {"MatMul", "OpsMatMul", true, "第2个参数（权重）数值必须编译时确定"},
        {"Add", "OpsAdd", true, ""},
        {"AddV2", "OpsAdd", true, ""},
        {"Sub", "OpsSub", true, ""},
        {"Mul", "OpsMul", true, ""},
        {"Div", "OpsDiv", true, ""},
        {"Softmax", "OpsSoftmax", true, ""},
        {"Sigmoid", "OpsSigmoid", true, ""},
        {"Tanh", "OpsTanh", true, ""},
        {"Relu", "OpsRelu", true, ""},
        {"Relu6", "OpsRelu6", true, ""},
        {"Selu", "OpsSelu", true, ""},
        {"Shape", "OpsShape", true, "只支持编译时计算"},
        {"Fill", "OpsFill", true, "只支持编译时计算"},
        {"StridedSlice", "OpsStridedSlice", true, "维度信息必须编译时确定"},
        {"Concat", "OpsConcat", true, "维度信息必须编译时确定"},
        {"ConcatV2", "OpsConcatV2", true, "维度信息必须编译时确定"},
        {"BiasAdd", "OpsBiasAdd", true, ""},
        {"Split", "OpsSplit", true, "", ir::ViewForm::Part},
        {"Pack", "OpsPack", true, ""},
        {"Conv2D", "OpsConv2D", true,
         "第2个参数（权重）数值必须编译时确定\n"
         "数据格式为NCHW时计算效率更高\n"
         "卷积核H<=11，W<=11，H和W相等且是奇数时效率较高，stride<=63"},
        {"MaxPool", "OpsMaxPool", true,
         "数据格式为NCHW时计算效率更高\n"
         "stride<=63"},
        {"AvgPool", "OpsAvgPool", true,
         "数据格式为NCHW时计算效率更高\n"
         "stride<=63"},
        {"Rank", "OpsRank", true, "只支持编译时计算"},
        {"Range", "OpsRange", true, "只支持编译时计算"},
        {"Reshape", "OpsReshape", true, "第2个参数数值必须编译时确定", ir::ViewForm::Whole},
        {"Gather", "OpsGather", true, "第2个参数数值必须编译时确定"},
        {"GatherV2", "OpsGatherV2", true, "第2第3个参数数值必须编译时确定"},
        {"Sum", "OpsSum", true, "维度信息必须编译时确定"},
        {"Cast", "OpsCast", true, "只支持编译时计算"},
        {"Squeeze", "OpsSqueeze", true, "", ir::ViewForm::Whole},
        {"Less", "OpsLess", true, ""},
        {"Reciprocal", "OpsReciprocal", true, ""},
        {"Square", "OpsSquare", true, ""},
        {"Rsqrt", "OpsRsqrt", true, ""},
        {"Neg", "OpsNeg", true, ""},
        {"TensorArrayV3", "OpsTensorArrayV3", true, ""},
        {"TensorArrayWriteV3", "OpsTensorArrayWriteV3", true, "", ir::ViewForm::Skip},
        {"TensorArrayReadV3", "OpsTensorArrayReadV3", true, ""},
        {"TensorArrayScatterV3", "OpsTensorArrayScatterV3", true, "", ir::ViewForm::Skip},
        {"TensorArraySizeV3", "OpsTensorArraySizeV3", true, ""},
        {"TensorArrayGatherV3", "OpsTensorArrayGatherV3", true, ""},
        {"Switch", "OpsSwitch", true, "", ir::ViewForm::Skip},
        {"Merge", "OpsJoin", true, ""},
        {"Enter", "OpsEnter", true, "", ir::ViewForm::Skip},
        {"Exit", "OpsExit", true, "", ir::ViewForm::Skip},
        {"LoopCond", "OpsLoopCond", true, "", ir::ViewForm::Skip},
        {"NextIteration", "OpsNextIteration", true, "", ir::ViewForm::Skip},
        {"ValueCopy", "OpsValueCopy", false, ""},
        {"Pad", "OpsPad", true, "第2个参数数值必须编译时确定"},
        {"Log", "OpsLog", true, ""},
        {"Equal", "OpsEqual", true, ""},
        {"StopGradient", "OpsStopGradient", true, "", ir::ViewForm::Skip},
        {"RealDiv", "OpsRealDiv", true, ""},
        {"Sqrt", "OpsSqrt", true, ""},
        {"Mean", "OpsMean", true, "第2个参数数值必须编译时确定"},
        {"ExpandDims", "OpsExpandDims", true, "第2个参数数值必须编译时确定", ir::ViewForm::Whole},
        {"SquaredDifference", "OpsSquaredDifference", true, ""},
        {"Unpack", "OpsUnpack", true, "", ir::ViewForm::Part},
        {"AddN", "OpsAddN", true, ""},
        {"Transpose", "OpsTranspose", true, "第2个参数数值必须编译时确定"},
        {"Slice", "OpsSlice", true, "第2第3个参数数值必须编译时确定"},
        {"Pow", "OpsPow", true, "第2个参数数值必须编译时确定"},
        {"LogicalAnd", "OpsLogicalAnd", true, ""},
        {"LogicalOr", "OpsLogicalOr", true, ""},
        {"LogicalXor", "OpsLogicalXor", true, ""},
        {"LogicalNot", "OpsLogicalNot", true, ""},
        {"Prod", "OpsProd", true, "只支持编译时计算"},
        {"Print", "OpsPrint", true, "", ir::ViewForm::Skip},
        {"LogSoftmax", "OpsLogSoftmax", true, "只支持编译时计算"},
        {"Max", "OpsMax", true, "第2个参数数值必须编译时确定"},
        {"Min", "OpsMin", true, "第2个参数数值必须编译时确定"},
        {"FloorDiv", "OpsFloorDiv", true, ""},
        {"FloorMod", "OpsFloorMod", true, ""},
        {"DepthwiseConv2dNative", "OpsDepthwiseConv2dNative", true,
         "第2个参数（权重）数值必须编译时确定\n"
         "只支持数据格式为NCHW\n"
         "卷积核H<=11，W<=11，H和W相等且是奇数时效率较高，stride<=63"},
        {"Conv2DBackpropInput", "OpsConv2DBackpropInput", true,
         "第1第2个参数数值必须编译时确定\n"
         "只支持数据格式为NCHW\n"
         "卷积核H<=11，W<=11，H和W相等且是奇数时效率较高，stride<=63"},
        {"Maximum", "OpsMaximum", true, ""},
        {"Minimum", "OpsMinimum", true, ""},
        {"GreaterEqual", "OpsGreaterEqual", true, ""},
        {"LessEqual", "OpsLessEqual", true, ""},
        {"Assert", "OpsAssert", true, "", ir::ViewForm::Skip},
        {"Tile", "OpsTile", true, "第2个参数数值必须编译时确定"},
        {"All", "OpsAll", true, "第2个参数数值必须编译时确定"},
        {"Any", "OpsAny", true, "第2个参数数值必须编译时确定"},
        {"BatchMatMul", "OpsBatchMatMul", true, "第2个参数（权重）数值必须编译时确定"},
        {"ReverseV2", "OpsReverseV2", true, ""},
        {"Exp", "OpsExp", true, ""},
        {"Select", "OpsSelect", true, ""},
        {"ListDiff", "OpsListDiff", true, "只支持编译时计算"},
        {"Abs", "OpsAbs", true, ""},
        {"SpaceToBatchND", "OpsSpaceToBatchND", true, "第2第3个参数数值必须编译时确定"},
        {"BatchToSpaceND", "OpsBatchToSpaceND", true, "第2第3个参数数值必须编译时确定"},
    };
    // The vector is const and lives until the program ends, so pointers to its rows, such as those
    // factory_row returns, stay valid.
    return rows;
}

// These types have no factory row, so factory_row returns null for them and only view_form_of
// finds them.
const std::vector<StepRow>& step_rows() {
    using V = ir::ViewForm;
    // The view form is stated by hand and cannot be worked out from the class's base: LoopWait
    // derives straight from OpsBase and is Skip, as is Div_2, which derives from OpsRefBase. A row
    // with only a type takes the default of StepRow.
    static const std::vector<StepRow> rows = {
        {"Softmax_1"},
        {"Split_1", V::Part},
        {"Conv2D_1"},
        {"MaxPool_1"},
        {"Softmax_2"},
        {"Softmax_3"},
        {"Softmax_4", V::Skip},
        {"TensorArrayV3_1", V::Skip},
        {"TensorArrayScatterV3_1"},
        {"Switch_1", V::Skip},
        {"LoopWait", V::Skip},
        {"Merge_1"},
        {"Log_1", V::Skip},
        {"Unpack_1"},
        {"Div_1"},
        {"Div_2", V::Skip},
        {"Pow_1"},
        {"Add_Conv"},
        {"Sub_Conv"},
        {"Mul_Conv"},
        {"Div_Conv"},
        {"Arith_2", V::Skip},
        {"DumpInput"},
        {"AvgPool_1"},
        {"Conv2D_1x1_TO_NHWC"},
        {"Conv2D_1x1_TO_NCHW"},
        {"Conv2DAdd"},
        {"Moments"},
        {"MomentsMean"},
        {"MomentsVariance"},
        {"SoftmaxAndLog"},
        {"SoftmaxAndLogMcu"},
        {"SoftmaxAndLogBefore"},
        {"Prelu"},
        {"DilatedConv2D"},
        {"Conv2D_1x1_Transpose"},
    };
    return rows;
}

// Tells an unknown type apart from a known one with the default form. "Reshape" is found in the
// factory table and gives Whole, "Split_1" falls through to the step table and gives Part,
// "Conv2D_1" gives the default, and a type in neither table gives an empty optional.
std::optional<ir::ViewForm> view_form_of(const std::string& type) {
    // The factory table is asked first, so its form would win if a type were ever put in both.
    if (const FactoryRow* row = factory_row(type)) return row->view;
    for (const StepRow& row : step_rows())
        if (type == row.type) return row.view;
    // Callers must test for this empty result before they read a form.
    return std::nullopt;
}

// Compares whole strings, case included, and returns the first match, so a second row for the same
// type would never be reached. "Conv2D" finds its row; "Conv2D_1" does not match it and gives
// null.
const FactoryRow* factory_row(const std::string& type) {
    for (const FactoryRow& row : factory_rows())
        if (type == row.type) return &row;
    // Null says only that the type has no factory row: "Merge_1" ends here although step_rows
    // lists it.
    return nullptr;
}

}  // namespace npu::firstgen
