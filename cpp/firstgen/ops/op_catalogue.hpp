// The first-generation operator classes in creation order, from one table. Plain C++.
//
// X(class, (bases), type, device, inputs, declared)
// - class: the C++ class, known to the host by host_class_name(class);
// - bases: in order; a class's method lookup is the linearisation of its bases, left to
//   right, each class after all of its subclasses;
// - type and device: the type string and device its constructor sets ("" for a base that
//   sets neither); a device the settings decide is one of the markers below;
// - inputs: its number of data inputs (-1: the base's);
// - declared: GENERATED, a class whose family is not built yet, declared from its row with
//   the base hooks; FAMILY, a class its family header declares (a class with a second base,
//   or with a base shared along two paths, is always declared by hand, since the shared
//   base is virtual).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "common/errors.hpp"
#include "numeric/optype_table/optype_table.hpp"

namespace npu::firstgen {

// The type id of `type`, which the type-id table holds (a type it lacks is an internal fault).
inline int32_t known_type_id(const char* type) {
    // The table answers with an empty optional for a type it does not hold, so the dereference
    // happens only after the test in the same condition. The match is on the type string, not the
    // class name: the id of OpsSoftmaxSum is found under "Softmax_1", the string its catalogue row
    // gives. The rows of pure bases carry "" as their type, which names no operator, so a walk
    // over the catalogue has to leave them out before it asks for ids.
    if (std::optional<int32_t> id = optype::type_id_of(type)) return *id;
    // Nothing is returned after this call, so the function relies on fail not coming back; if it
    // did, control would run off the end of a function that must yield an int32_t, which is
    // undefined behaviour. The message is built from `type`, so `type` must be a valid string and
    // not null, on this path as well as in the lookup.
    fail("[BUG] the type-id table holds no type " + std::string(type));
}

// The host class name of catalogue class `cls`: its C++ name, except for the classes whose
// C++ name says what they are where the host keeps the name the factory and the graph
// builder give them (the control-flow Merge and its copies, the port operators of a
// Switch, a Split and an Unpack).
inline const char* host_class_name(const char* cls) {
    // Each pair is the C++ name, then the host name. The first half is a string_view so that the
    // comparison below looks at characters; two const char pointers would compare addresses, and
    // equal names from different places could then miss. The host names here have to agree with
    // those other tables use: the factory row for "Merge" names "OpsJoin", which is what "MergeOp"
    // becomes here. Being static, the array outlives the call, so the pointers handed out stay
    // valid.
    static constexpr std::pair<std::string_view, const char*> renamed[] = {
        {"MergeOp", "OpsJoin"},        {"MergeCopy", "OpsJoin_1"}, {"SwitchPort", "OpsSwitch_1"},
        {"SplitPort", "OpsSplit_1"}, {"UnpackPort", "OpsUnpack_1"},
    };
    // The scan is linear over a handful of pairs and takes whole names only. "SplitPort" matches
    // and gives "OpsSplit_1", while "OpsSplit" matches nothing and falls through to the return
    // below. A class whose C++ name differs from its host name needs a pair here as well as its
    // catalogue row, or its C++ name goes out as the host name.
    for (const auto& [cpp_name, host_name] : renamed)
        if (cpp_name == cls) return host_name;
    // An unlisted name comes back as the very pointer passed in, not a copy, so here the result
    // lives only as long as the caller's string. A literal, or a class name turned into a string
    // by the catalogue's expansion, lasts for the whole run; the c_str() of a temporary string
    // would leave the result dangling.
    return cls;
}

// "npu" when the compile's ACT_FUNC_USE_NPU is true, else "cpu".
inline constexpr char ACT_DEVICE[] = "npu if ACT_FUNC_USE_NPU else cpu";
// "npu" when the compile's ACT_FUNC_USE_NPU is true and its NPU_UNIT is not "NPU64", else "cpu".
inline constexpr char SQRT_DEVICE[] = "npu if ACT_FUNC_USE_NPU and NPU_UNIT != NPU64 else cpu";

}  // namespace npu::firstgen

// Expands X once per row, in row order, so one list can produce declarations, registrations and
// lookups that cannot drift apart. The caller passes the name of a six-parameter macro and decides
// what each row becomes. Class names, FAMILY and GENERATED are bare tokens, so X can turn them
// into strings or paste them into other names; types are string literals, and devices are literals
// or the marker constants above.
#define NPU_FIRSTGEN_OPS(X)                                                                             \
    X(OpsPadBase, (OpsBase), "", "", -1, FAMILY)                                                        \
    X(OpsRefBase, (OpsBase), "", "", -1, FAMILY)                                                        \
    X(OpsLoopWait, (OpsBase), "LoopWait", "cpu", 0, FAMILY)                                             \
    X(OpsValueCopy, (OpsBase), "ValueCopy", "cpu", 1, FAMILY)                                           \
    X(OpsPlaceholder, (OpsBase), "Placeholder", "cpu", 0, FAMILY)                                       \
    X(OpsConst, (OpsBase), "Const", "ignore", 0, FAMILY)                                                \
    X(OpsRefSkipBase, (OpsRefBase), "", "", -1, FAMILY)                                                 \
    X(OpsIdentity, (OpsRefSkipBase), "Identity", "skip", 1, FAMILY)                                     \
    X(OpsPrint, (OpsRefSkipBase), "Print", "skip", 1, FAMILY)                                           \
    X(OpsAssert, (OpsRefSkipBase), "Assert", "skip", 1, FAMILY)                                         \
    X(OpsEnter, (OpsIdentity), "Enter", "skip", 1, FAMILY)                                              \
    X(OpsExit, (OpsIdentity), "Exit", "skip", 1, FAMILY)                                                \
    X(OpsNextIteration, (OpsIdentity), "NextIteration", "skip", 1, FAMILY)                              \
    X(OpsLoopCond, (OpsIdentity), "LoopCond", "skip", 1, FAMILY)                                        \
    X(OpsStopGradient, (OpsIdentity), "StopGradient", "skip", 1, FAMILY)                                \
    X(OpsMatMul, (OpsBase), "MatMul", "npu", 2, FAMILY)                                                 \
    X(OpsBatchMatMul, (OpsBase), "BatchMatMul", "npu", 2, FAMILY)                                       \
    X(OpsArith, (OpsBase), "", "", 2, FAMILY)                                                           \
    X(OpsArithConv, (OpsBase), "", "", 1, FAMILY)                                                       \
    X(OpsArith_2, (OpsRefBase), "Arith_2", "cpu", 1, FAMILY)                                            \
    X(OpsAdd, (OpsArith), "Add", "npu", 2, FAMILY)                                                      \
    X(OpsAddConv, (OpsArithConv), "Add_Conv", "cpu", 1, FAMILY)                                         \
    X(OpsSub, (OpsArith), "Sub", "npu", 2, FAMILY)                                                      \
    X(OpsSubConv, (OpsArithConv), "Sub_Conv", "cpu", 1, FAMILY)                                         \
    X(OpsMul, (OpsArith), "Mul", "npu", 2, FAMILY)                                                      \
    X(OpsMulConv, (OpsArithConv), "Mul_Conv", "cpu", 1, FAMILY)                                         \
    X(OpsBiasAdd, (OpsArith), "BiasAdd", "npu", 2, FAMILY)                                              \
    X(OpsMaclaurinSeries, (OpsBase), "", "", -1, FAMILY)                                                \
    X(OpsSoftmax, (OpsMaclaurinSeries), "Softmax", ACT_DEVICE, 1, FAMILY)                               \
    X(OpsExp, (OpsMaclaurinSeries), "Exp", "npu", 1, FAMILY)                                            \
    X(OpsSoftmaxSum, (OpsBase), "Softmax_1", "npu", 1, FAMILY)                                          \
    X(OpsSoftmaxMcu, (OpsBase), "Softmax_2", "cpu", 1, FAMILY)                                          \
    X(OpsSoftmaxDiv, (OpsBase), "Softmax_3", "npu", 1, FAMILY)                                          \
    X(OpsSoftmaxMcu2, (OpsRefBase), "Softmax_4", "cpu", 1, FAMILY)                                      \
    X(OpsSigmoid, (OpsMaclaurinSeries), "Sigmoid", ACT_DEVICE, 1, FAMILY)                               \
    X(OpsTanh, (OpsMaclaurinSeries), "Tanh", ACT_DEVICE, 1, FAMILY)                                     \
    X(OpsRelu, (OpsMaclaurinSeries), "Relu", "npu", 1, FAMILY)                                          \
    X(OpsRelu6, (OpsMaclaurinSeries), "Relu6", "npu", 1, FAMILY)                                        \
    X(OpsAbs, (OpsMaclaurinSeries), "Abs", "npu", 1, FAMILY)                                            \
    X(OpsSelu, (OpsMaclaurinSeries), "Selu", "npu", 1, FAMILY)                                          \
    X(OpsShape, (OpsBase), "Shape", "ignore", 1, FAMILY)                                                \
    X(OpsFill, (OpsBase), "Fill", "ignore", 2, FAMILY)                                                  \
    X(OpsSliceBase, (OpsBase), "", "", -1, FAMILY)                                                      \
    X(OpsStridedSlice, (OpsSliceBase), "StridedSlice", "cpu", 4, FAMILY)                                \
    X(OpsSlice, (OpsSliceBase), "Slice", "cpu", 3, FAMILY)                                              \
    X(OpsConcatBase, (OpsBase), "", "", -1, FAMILY)                                                     \
    X(OpsConcat, (OpsConcatBase), "Concat", "npu", 2, FAMILY)                                           \
    X(OpsConcatV2, (OpsConcatBase), "ConcatV2", "npu", 2, FAMILY)                                       \
    X(OpsSplit, (OpsBase), "Split", "cpu", 2, FAMILY)                                                   \
    X(SplitPort, (OpsRefBase), "Split_1", "npu", 1, FAMILY)                                             \
    X(OpsPack, (OpsBase), "Pack", "cpu", 1, FAMILY)                                                     \
    X(OpsConv2DBase, (OpsPadBase), "", "", -1, FAMILY)                                                  \
    X(OpsConv2D, (OpsConv2DBase), "Conv2D", "npu", 2, FAMILY)                                           \
    X(OpsDepthwiseConv2dNative, (OpsConv2DBase), "DepthwiseConv2dNative", "npu", 2, FAMILY)             \
    X(OpsConv2DAdd, (OpsConv2D, OpsPadBase), "Conv2DAdd", "npu", -1, FAMILY)                            \
    X(OpsNCHW2NHWC, (OpsBase), "", "", -1, FAMILY)                                                      \
    X(OpsConv2D_1, (OpsNCHW2NHWC), "Conv2D_1", "cpu", 1, FAMILY)                                        \
    X(OpsPoolBase, (OpsBase), "", "npu", 1, FAMILY)                                                     \
    X(OpsMaxPool, (OpsPoolBase), "MaxPool", "npu", 1, FAMILY)                                           \
    X(OpsMaxPool_1, (OpsNCHW2NHWC), "MaxPool_1", "cpu", 1, FAMILY)                                      \
    X(OpsAvgPool, (OpsPoolBase), "AvgPool", "npu", 1, FAMILY)                                           \
    X(OpsAvgPool_1, (OpsNCHW2NHWC), "AvgPool_1", "cpu", 1, FAMILY)                                      \
    X(OpsRank, (OpsBase), "Rank", "ignore", 1, FAMILY)                                                  \
    X(OpsRange, (OpsBase), "Range", "ignore", 3, FAMILY)                                                \
    X(OpsReshape, (OpsRefBase), "Reshape", "ignore", 2, FAMILY)                                         \
    X(OpsTranspose, (OpsBase), "Transpose", "cpu", 2, FAMILY)                                           \
    X(OpsCast, (OpsBase), "Cast", "cpu", 1, FAMILY)                                                     \
    X(OpsSqueeze, (OpsRefBase), "Squeeze", "ignore", 1, FAMILY)                                         \
    X(OpsMcuTwoInputs, (OpsBase), "", "", -1, FAMILY)                                                   \
    X(OpsPow, (OpsMcuTwoInputs), "Pow", ACT_DEVICE, 2, FAMILY)                                          \
    X(OpsPow_1, (OpsBase), "Pow_1", "cpu", 1, FAMILY)                                                   \
    X(OpsLogicalAnd, (OpsMcuTwoInputs), "LogicalAnd", "cpu", 2, FAMILY)                                 \
    X(OpsLogicalOr, (OpsMcuTwoInputs), "LogicalOr", "cpu", 2, FAMILY)                                   \
    X(OpsLogicalXor, (OpsMcuTwoInputs), "LogicalXor", "cpu", 2, FAMILY)                                 \
    X(OpsLogicalNot, (OpsBase), "LogicalNot", "cpu", 1, FAMILY)                                         \
    X(OpsDiv, (OpsMcuTwoInputs, OpsArith), "Div", "cpu", 2, FAMILY)                                     \
    X(OpsDiv_1, (OpsBase), "Div_1", "cpu", 1, FAMILY)                                                   \
    X(OpsDivConv, (OpsBase), "Div_Conv", "cpu", 1, FAMILY)                                              \
    X(OpsDiv_2, (OpsRefBase), "Div_2", "cpu", 1, FAMILY)                                                \
    X(OpsLess, (OpsMcuTwoInputs), "Less", "cpu", 2, FAMILY)                                             \
    X(OpsEqual, (OpsMcuTwoInputs), "Equal", "npu", 2, FAMILY)                                           \
    X(OpsGreaterEqual, (OpsMcuTwoInputs), "GreaterEqual", "cpu", 2, FAMILY)                             \
    X(OpsLessEqual, (OpsMcuTwoInputs), "LessEqual", "cpu", 2, FAMILY)                                   \
    X(OpsTensorArrayV3, (OpsBase), "TensorArrayV3", "ignore", 1, FAMILY)                                \
    X(OpsTensorArrayV3_1, (OpsRefBase), "TensorArrayV3_1", "ignore", 1, FAMILY)                         \
    X(OpsTensorArrayWriteV3, (OpsRefBase), "TensorArrayWriteV3", "cpu", 4, FAMILY)                      \
    X(OpsTensorArrayReadV3, (OpsRefBase), "TensorArrayReadV3", "cpu", 3, FAMILY)                        \
    X(OpsTensorArrayScatterV3, (OpsRefBase), "TensorArrayScatterV3", "ignore", 4, FAMILY)               \
    X(OpsTensorArrayScatterV3_1, (OpsBase), "TensorArrayScatterV3_1", "cpu", 4, FAMILY)                 \
    X(OpsTensorArraySizeV3, (OpsBase), "TensorArraySizeV3", "cpu", 2, FAMILY)                           \
    X(OpsTensorArrayGatherV3, (OpsBase), "TensorArrayGatherV3", "cpu", 3, FAMILY)                       \
    X(OpsGatherBase, (OpsBase), "", "", -1, FAMILY)                                                     \
    X(OpsGather, (OpsGatherBase), "Gather", "npu", 2, FAMILY)                                           \
    X(OpsGatherV2, (OpsGatherBase), "GatherV2", "npu", 3, FAMILY)                                       \
    X(OpsReduce, (OpsBase), "", "", -1, FAMILY)                                                         \
    X(OpsSum, (OpsReduce), "Sum", "cpu", 2, FAMILY)                                                     \
    X(OpsAll, (OpsReduce), "All", "npu", 2, FAMILY)                                                     \
    X(OpsAny, (OpsReduce), "Any", "npu", 2, FAMILY)                                                     \
    X(OpsReciprocal, (OpsBase), "Reciprocal", "cpu", 1, FAMILY)                                         \
    X(OpsSquare, (OpsBase), "Square", "npu", 1, FAMILY)                                                 \
    X(OpsRsqrt, (OpsMaclaurinSeries), "Rsqrt", "cpu", 1, FAMILY)                                        \
    X(OpsNeg, (OpsBase), "Neg", "cpu", 1, FAMILY)                                                       \
    X(OpsPad, (OpsPadBase), "Pad", "npu", 2, FAMILY)                                                    \
    X(OpsSwitch, (OpsRefBase), "Switch", "cpu", 2, FAMILY)                                              \
    X(SwitchPort, (OpsRefBase), "Switch_1", "ignore", 1, FAMILY)                                        \
    X(MergeOp, (OpsBase), "Merge", "ignore", 0, FAMILY)                                                 \
    X(MergeCopy, (OpsBase), "Merge_1", "npu", 1, FAMILY)                                                \
    X(OpsLog, (OpsMaclaurinSeries), "Log", ACT_DEVICE, 1, FAMILY)                                       \
    X(OpsLogUpdate, (OpsRefBase), "Log_1", "cpu", 1, FAMILY)                                            \
    X(OpsRealDiv, (OpsDiv), "RealDiv", "cpu", 2, FAMILY)                                                \
    X(OpsSqrt, (OpsMaclaurinSeries), "Sqrt", SQRT_DEVICE, 1, FAMILY)                                    \
    X(OpsMean, (OpsReduce), "Mean", "npu", 2, FAMILY)                                                   \
    X(OpsMax, (OpsReduce), "Max", "npu", 2, FAMILY)                                                     \
    X(OpsMin, (OpsReduce), "Min", "npu", 2, FAMILY)                                                     \
    X(OpsExpandDims, (OpsRefBase), "ExpandDims", "ignore", 2, FAMILY)                                   \
    X(OpsSquaredDifference, (OpsMcuTwoInputs), "SquaredDifference", "npu", 2, FAMILY)                   \
    X(OpsUnpack, (OpsBase), "Unpack", "cpu", 1, FAMILY)                                                 \
    X(UnpackPort, (OpsBase), "Unpack_1", "npu", 1, FAMILY)                                              \
    X(OpsAddN, (OpsBase), "AddN", "npu", 2, FAMILY)                                                     \
    X(OpsProd, (OpsReduce), "Prod", "cpu", 2, FAMILY)                                                   \
    X(OpsSoftmaxAndLogBefore, (OpsBase), "SoftmaxAndLogBefore", "npu_cpu", 1, FAMILY)                   \
    X(OpsSoftmaxAndLog, (OpsBase), "SoftmaxAndLog", "npu_cpu", 2, FAMILY)                               \
    X(OpsSoftmaxAndLogMcu, (OpsBase), "SoftmaxAndLogMcu", "cpu", 1, FAMILY)                             \
    X(OpsLogSoftmax, (OpsBase), "LogSoftmax", "npu", 1, FAMILY)                                         \
    X(OpsFloorDiv, (OpsMcuTwoInputs), "FloorDiv", "cpu", 2, FAMILY)                                     \
    X(OpsFloorMod, (OpsMcuTwoInputs), "FloorMod", "cpu", 2, FAMILY)                                     \
    X(OpsConv2DBackpropInput, (OpsConv2DBase), "Conv2DBackpropInput", "npu", 3, FAMILY)                 \
    X(OpsMaximum, (OpsMcuTwoInputs), "Maximum", "npu", 2, FAMILY)                                       \
    X(OpsMinimum, (OpsMcuTwoInputs), "Minimum", "npu", 2, FAMILY)                                       \
    X(OpsTile, (OpsBase), "Tile", "npu", 2, FAMILY)                                                     \
    X(OpsReverseV2, (OpsBase), "ReverseV2", "npu", 2, FAMILY)                                           \
    X(OpsSelect, (OpsBase), "Select", "cpu", 3, FAMILY)                                                 \
    X(OpsListDiff, (OpsBase), "ListDiff", "cpu", 2, FAMILY)                                             \
    X(OpsSpaceToBatchND, (OpsBase), "SpaceToBatchND", "cpu", 3, FAMILY)                                 \
    X(OpsBatchToSpaceND, (OpsBase), "BatchToSpaceND", "cpu", 3, FAMILY)   
