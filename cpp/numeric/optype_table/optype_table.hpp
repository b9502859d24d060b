// Type ids of the first-generation operators, in ascending id order.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace npu::optype {

struct OpType {
    const char* name;
    int32_t id;
};

// Types whose id is above this have their MCU routine in private firmware.
constexpr int32_t PRIVATE_FIRMWARE_MIN_ID = 10000;

inline constexpr std::array<OpType, 130> OP_TYPES = {{
    {"Placeholder", 16}, {"Const", 17}, {"Identity", 18}, {"MatMul", 19}, {"Add", 20},
    {"Sub", 21}, {"Mul", 22}, {"Div", 23}, {"Softmax", 24}, {"Sigmoid", 25},
    {"Tanh", 26}, {"Relu", 27}, {"Shape", 28}, {"Fill", 29}, {"StridedSlice", 30},
    {"Concat", 31}, {"BiasAdd", 32}, {"Split", 33}, {"Pack", 34}, {"Conv2D", 35},
    {"MaxPool", 36}, {"Rank", 37}, {"Range", 38}, {"Reshape", 39}, {"Gather", 40},
    {"ConcatV2", 41}, {"Sum", 42}, {"RealDiv", 44}, {"Slice", 46}, {"Cast", 47},
    {"Squeeze", 48}, {"Less", 49}, {"Reciprocal", 50}, {"Square", 51}, {"Rsqrt", 52},
    {"Neg", 53}, {"TensorArrayV3", 54}, {"TensorArrayWriteV3", 55}, {"TensorArrayReadV3", 56},
    {"TensorArrayScatterV3", 57}, {"TensorArraySizeV3", 58}, {"TensorArrayGatherV3", 59},
    {"Switch", 60}, {"Merge", 61}, {"Enter", 62}, {"Exit", 63}, {"LoopCond", 64},
    {"NextIteration", 65}, {"ValueCopy", 66}, {"Pad", 67}, {"Log", 68}, {"Equal", 69},
    {"StopGradient", 70}, {"Sqrt", 71}, {"Mean", 72}, {"ExpandDims", 73}, {"SquaredDifference", 74},
    {"Unpack", 75}, {"AddN", 76}, {"Pow", 77}, {"LogicalAnd", 78}, {"LogicalOr", 79},
    {"LogicalXor", 80}, {"LogicalNot", 81}, {"Prod", 82}, {"Print", 83}, {"LogSoftmax", 84},
    {"Max", 85}, {"Min", 86}, {"FloorDiv", 87}, {"FloorMod", 88}, {"DepthwiseConv2dNative", 89},
    {"AvgPool", 90}, {"Conv2DBackpropInput", 91}, {"Maximum", 92}, {"Minimum", 93},
    {"GreaterEqual", 94}, {"LessEqual", 95}, {"Assert", 96}, {"Tile", 97}, {"All", 98},
    {"Any", 99}, {"BatchMatMul", 100}, {"ReverseV2", 101}, {"Exp", 102}, {"Select", 103},
    {"ListDiff", 104}, {"Abs", 105}, {"Relu6", 106}, {"GatherV2", 107}, {"SpaceToBatchND", 108},
    {"BatchToSpaceND", 109}, {"Selu", 110},
    {"Softmax_1", 5001}, {"Split_1", 5002}, {"Conv2D_1", 5003}, {"MaxPool_1", 5004},
    {"Softmax_2", 5005}, {"Softmax_3", 5006}, {"Softmax_4", 5007}, {"TensorArrayV3_1", 5008},
    {"TensorArrayScatterV3_1", 5009}, {"Switch_1", 5010}, {"LoopWait", 5011}, {"Merge_1", 5012},
    {"Log_1", 5013}, {"Unpack_1", 5014}, {"Div_1", 5015}, {"Div_2", 5016}, {"Pow_1", 5017},
    {"Add_Conv", 5018}, {"Sub_Conv", 5019}, {"Mul_Conv", 5020}, {"Div_Conv", 5021},
    {"Arith_2", 5022}, {"DumpInput", 5023}, {"AvgPool_1", 5024}, {"Conv2D_1x1_TO_NHWC", 5025},
    {"Conv2D_1x1_TO_NCHW", 5026},
    {"Conv2DAdd", 8001}, {"Moments", 8002}, {"MomentsMean", 8003}, {"MomentsVariance", 8004},
    {"SoftmaxAndLog", 8005}, {"SoftmaxAndLogMcu", 8006}, {"SoftmaxAndLogBefore", 8007},
    {"Prelu", 8008}, {"DilatedConv2D", 8009},
    {"Transpose", 10016}, {"Conv2D_1x1_Transpose", 15016},
}};

// The id of the type `name`; none for a type the table does not hold.
inline std::optional<int32_t> type_id_of(std::string_view name) {
    for (const OpType& t : OP_TYPES)
        if (name == t.name) return t.id;
    return std::nullopt;
}

}  // namespace npu::optype
