// The rank each input of an operation must have, as TensorFlow's shape functions require
// it: one table, which the graph check of the shapes a graph declares and the load's check
// of the shapes it computes both read.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace npu::ir {

enum class RankBound { Exactly, AtMost, AtLeast };

// Input `input` of an operation has a rank within `bound` of `rank`; -1 names its last data
// input, EVERY_BUT_LAST and EVERY_BUT_FIRST each data input but that one (a concatenation's values).
constexpr int EVERY_BUT_LAST = -2;
constexpr int EVERY_BUT_FIRST = -3;
struct InputRank {
    int input;
    RankBound bound;
    int rank;
};

inline const std::map<std::string, std::vector<InputRank>>& input_rank_rules() {
    using B = RankBound;
    static const std::map<std::string, std::vector<InputRank>> rules = [] {
        const std::vector<InputRank> axes = {{1, B::AtMost, 1}};
        const std::vector<InputRank> conv = {{0, B::Exactly, 4}, {1, B::Exactly, 4}};
        const std::vector<InputRank> pool = {{0, B::Exactly, 4}};
        const std::vector<InputRank> resize = {{0, B::Exactly, 4}, {1, B::Exactly, 1}};
        const std::vector<InputRank> batch_norm = {{0, B::Exactly, 4}, {1, B::Exactly, 1}, {2, B::Exactly, 1},
                                                   {3, B::Exactly, 1}, {4, B::Exactly, 1}};
        const std::vector<InputRank> space_batch = {{1, B::Exactly, 1}, {2, B::Exactly, 2}};
        const std::vector<InputRank> batch_matmul = {{0, B::AtLeast, 2}, {1, B::AtLeast, 2}};
        return std::map<std::string, std::vector<InputRank>>{
            {"Mean", axes}, {"Sum", axes}, {"Max", axes}, {"Min", axes}, {"Prod", axes}, {"Any", axes}, {"All", axes},
            {"Reshape", {{1, B::Exactly, 1}}},
            {"StridedSlice", {{0, B::AtLeast, 1}, {1, B::Exactly, 1}, {2, B::Exactly, 1}, {3, B::Exactly, 1}}},
            {"Slice", {{1, B::Exactly, 1}, {2, B::Exactly, 1}}},
            {"Transpose", {{1, B::Exactly, 1}}},
            {"ReverseV2", {{1, B::Exactly, 1}}},
            {"Concat", {{0, B::Exactly, 0}, {EVERY_BUT_FIRST, B::AtLeast, 1}}},
            {"ConcatV2", {{-1, B::Exactly, 0}, {EVERY_BUT_LAST, B::AtLeast, 1}}},
            // (a Split's axis: the split steps refuse one that is no scalar, on every target)
            {"SplitV", {{1, B::Exactly, 1}}},
            {"Unpack", {{0, B::AtLeast, 1}}},
            {"Pad", {{1, B::Exactly, 2}}}, {"MirrorPad", {{1, B::Exactly, 2}}},
            {"PadV2", {{1, B::Exactly, 2}, {2, B::Exactly, 0}}},
            {"Tile", {{1, B::Exactly, 1}}},
            {"Fill", {{0, B::Exactly, 1}, {1, B::Exactly, 0}}},
            {"BroadcastTo", {{1, B::Exactly, 1}}},
            {"Gather", {{0, B::AtLeast, 1}}},
            {"GatherV2", {{0, B::AtLeast, 1}, {2, B::Exactly, 0}}},
            {"ListDiff", {{0, B::Exactly, 1}, {1, B::Exactly, 1}}},
            {"Range", {{0, B::Exactly, 0}, {1, B::Exactly, 0}, {2, B::Exactly, 0}}},
            {"Conv2D", conv}, {"DepthwiseConv2dNative", conv},
            {"Conv2DBackpropInput", {{0, B::Exactly, 1}, {1, B::Exactly, 4}, {2, B::Exactly, 4}}},
            {"MaxPool", pool}, {"AvgPool", pool}, {"DepthToSpace", pool}, {"SpaceToDepth", pool},
            {"MatMul", {{0, B::Exactly, 2}, {1, B::Exactly, 2}}},
            {"BatchMatMul", batch_matmul}, {"BatchMatMulV2", batch_matmul},
            {"BiasAdd", {{0, B::AtLeast, 2}, {1, B::Exactly, 1}}},
            {"Softmax", {{0, B::AtLeast, 1}}}, {"LogSoftmax", {{0, B::AtLeast, 1}}},
            {"FusedBatchNorm", batch_norm}, {"FusedBatchNormV2", batch_norm}, {"FusedBatchNormV3", batch_norm},
            {"ResizeBilinear", resize}, {"ResizeNearestNeighbor", resize},
            {"SpaceToBatchND", space_batch}, {"BatchToSpaceND", space_batch},
            {"LoopCond", {{0, B::Exactly, 0}}},
            {"Switch", {{1, B::Exactly, 0}}},
            {"TensorArrayV3", {{0, B::Exactly, 0}}},
            // (a TensorArray's handle is a vector of two, its flow a scalar; a Size takes any flow)
            {"TensorArrayReadV3", {{0, B::Exactly, 1}, {1, B::Exactly, 0}, {2, B::Exactly, 0}}},
            {"TensorArrayWriteV3", {{0, B::Exactly, 1}, {1, B::Exactly, 0}, {3, B::Exactly, 0}}},
            {"TensorArrayGatherV3", {{0, B::Exactly, 1}, {1, B::Exactly, 1}, {2, B::Exactly, 0}}},
            {"TensorArrayScatterV3", {{0, B::Exactly, 1}, {1, B::Exactly, 1}, {2, B::AtLeast, 1}, {3, B::Exactly, 0}}},
            {"TensorArraySizeV3", {{0, B::Exactly, 1}}},
        };
    }();
    return rules;
}

// The places, among `count` data inputs, of the inputs a rule judges.
inline std::vector<size_t> judged_inputs(const InputRank& r, size_t count) {
    if (count == 0) return {};
    if (r.input == EVERY_BUT_LAST || r.input == EVERY_BUT_FIRST) {
        std::vector<size_t> out;
        const size_t first = r.input == EVERY_BUT_FIRST ? 1 : 0;
        for (size_t input = first; input < count - 1 + first; ++input) out.push_back(input);
        return out;
    }
    const size_t input = r.input == -1 ? count - 1 : static_cast<size_t>(r.input);
    if (input >= count) return {};
    return {input};
}

inline bool rank_holds(int64_t rank, const InputRank& r) {
    return r.bound == RankBound::Exactly ? rank == r.rank : r.bound == RankBound::AtMost ? rank <= r.rank : rank >= r.rank;
}

// What a refusal of input `input` of an `op` says after the rank it has: the rank the
// operation takes.
inline std::string rank_rule_text(const std::string& op, size_t input, const InputRank& r) {
    if (op == "StridedSlice" && input == 0) return ", where a slice takes data of rank at least 1";
    const char* bound = r.bound == RankBound::Exactly ? "" : r.bound == RankBound::AtMost ? "at most " : "at least ";
    return ", where " + op + " takes rank " + bound + std::to_string(r.rank);
}

}  // namespace npu::ir
