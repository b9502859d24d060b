// The first-generation operator classes in creation order, from one table: class name,
// its base, the type string and device its constructor sets ("" for a base, which sets
// neither) and its number of data inputs (-1: the base's). Plain C++.
//
// OpsConv2DAdd names OpsPadBase as a second base, which OpsConv2D already derives from;
// its method lookup is that of its first base, so the table lists that one.
#pragma once

// X(class, base, type, device, inputs)
#define NPU_FIRSTGEN_OPS_PART_ONE(X)                                          \
    X(OpsPadBase, OpsBase, "", "", -1)                                        \
    X(OpsRefBase, OpsBase, "", "", -1)                                        \
    X(OpsLoopWait, OpsBase, "LoopWait", "cpu", 0)                             \
    X(OpsValueCopy, OpsBase, "ValueCopy", "cpu", 1)                           \
    X(OpsPlaceholder, OpsBase, "Placeholder", "cpu", 0)                       \
    X(OpsConst, OpsBase, "Const", "ignore", 0)                                \
    X(OpsRefSkipBase, OpsRefBase, "", "", -1)                                 \
    X(OpsIdentity, OpsRefSkipBase, "Identity", "skip", 1)                     \
    X(OpsPrint, OpsRefSkipBase, "Print", "skip", 1)                           \
    X(OpsAssert, OpsRefSkipBase, "Assert", "skip", 1)                         \
    X(OpsEnter, OpsIdentity, "Enter", "skip", 1)                              \
    X(OpsExit, OpsIdentity, "Exit", "skip", 1)                                \
    X(OpsNextIteration, OpsIdentity, "NextIteration", "skip", 1)              \
    X(OpsLoopCond, OpsIdentity, "LoopCond", "skip", 1)                        \
    X(OpsStopGradient, OpsIdentity, "StopGradient", "skip", 1)                \
    X(OpsMatMul, OpsBase, "MatMul", "npu", -1)                                \
    X(OpsBatchMatMul, OpsBase, "BatchMatMul", "npu", -1)                      \
    X(OpsArith, OpsBase, "", "", -1)                                          \
    X(OpsArithConv, OpsBase, "", "", -1)                                      \
    X(OpsArith_2, OpsRefBase, "Arith_2", "cpu", -1)                           \
    X(OpsAdd, OpsArith, "Add", "npu", -1)                                     \
    X(OpsAddConv, OpsArithConv, "Add_Conv", "cpu", -1)                        \
    X(OpsSub, OpsArith, "Sub", "npu", -1)                                     \
    X(OpsSubConv, OpsArithConv, "Sub_Conv", "cpu", -1)                        \
    X(OpsMul, OpsArith, "Mul", "npu", -1)                                     \
    X(OpsMulConv, OpsArithConv, "Mul_Conv", "cpu", -1)                        \
    X(OpsBiasAdd, OpsArith, "BiasAdd", "npu", -1)                             \
    X(OpsMaclaurinSeries, OpsBase, "", "", -1)                                \
    X(OpsSoftmax, OpsMaclaurinSeries, "Softmax", ACT_DEVICE, -1)              \
    X(OpsExp, OpsMaclaurinSeries, "Exp", "npu", -1)                           \
    X(OpsSoftmaxSum, OpsBase, "Softmax_1", "npu", -1)                         \
    X(OpsSoftmaxMcu, OpsBase, "Softmax_2", "cpu", -1)                         \
    X(OpsSoftmaxDiv, OpsBase, "Softmax_3", "npu", -1)                         \
    X(OpsSoftmaxMcu2, OpsRefBase, "Softmax_4", "cpu", -1)                     \
    X(OpsSigmoid, OpsMaclaurinSeries, "Sigmoid", ACT_DEVICE, -1)              \
    X(OpsTanh, OpsMaclaurinSeries, "Tanh", ACT_DEVICE, -1)                    \
    X(OpsRelu, OpsMaclaurinSeries, "Relu", "npu", -1)                         \
    X(OpsRelu6, OpsMaclaurinSeries, "Relu6", "npu", -1)                       \
    X(OpsAbs, OpsMaclaurinSeries, "Abs", "npu", -1)                           \
    X(OpsSelu, OpsMaclaurinSeries, "Selu", "npu", -1)                         \
    X(OpsShape, OpsBase, "Shape", "ignore", -1)                               \
    X(OpsFill, OpsBase, "Fill", "ignore", -1)                                 \
    X(OpsSliceBase, OpsBase, "", "", -1)                                      \
    X(OpsStridedSlice, OpsSliceBase, "StridedSlice", "cpu", -1)               \
    X(OpsSlice, OpsSliceBase, "Slice", "cpu", -1)                             \
    X(OpsConcatBase, OpsBase, "", "", -1)                                     \
    X(OpsConcat, OpsConcatBase, "Concat", "npu", -1)                          \
    X(OpsConcatV2, OpsConcatBase, "ConcatV2", "npu", -1)                      \
    X(OpsSplit, OpsBase, "Split", "cpu", -1)                                  \
    X(OpsSplit_1, OpsRefBase, "Split_1", "npu", -1)                           \
    X(OpsPack, OpsBase, "Pack", "cpu", -1)                                    \
    X(OpsConv2DBase, OpsPadBase, "", "", -1)                                  \
    X(OpsConv2D, OpsConv2DBase, "Conv2D", "npu", -1)                          \
    X(OpsDepthwiseConv2dNative, OpsConv2DBase, "DepthwiseConv2dNative", "npu", -1) \
    X(OpsConv2DAdd, OpsConv2D, "Conv2DAdd", "npu", -1)                        \
    X(OpsNCHW2NHWC, OpsBase, "", "", -1)                                      \
    X(OpsConv2D_1, OpsNCHW2NHWC, "Conv2D_1", "cpu", -1)                       \
    X(OpsPoolBase, OpsBase, "", "", -1)
