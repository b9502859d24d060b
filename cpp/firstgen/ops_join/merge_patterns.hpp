// The merged-operator protocol: for an operator of the list, a pattern answers the merge
// name of the idiom whose begin node it is ("" when it is none), then that idiom's members
// in the pattern's order (none when the idiom is incomplete), and its merged operator takes
// their place (`init`). The texts and member names of the three patterns, their matching
// and their gathering are plain C++ here; the d100 driver applies them through the table of
// `MergePattern`s that the module hands out (bind_ops_join.cpp), which also makes the
// merged operators with their host objects.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "firstgen/ops/operator.hpp"
#include "ops_join.hpp"

namespace npu::firstgen::join {

// ---- names: the begin patterns and the members' suffixes
inline constexpr char MOMENTS_PATTERN_STR[] = R"((.*)(moments|moments_\d+)/sufficient_statistics/Sub)";
inline const std::vector<std::string> MOMENTS_MERGED_NAMES = {
    "sufficient_statistics/Sub", "sufficient_statistics/SquaredDifference", "sufficient_statistics/Const",
    "sufficient_statistics/mean_ss/reduction_indices", "sufficient_statistics/mean_ss",
    "sufficient_statistics/var_ss/reduction_indices", "sufficient_statistics/var_ss", "Shape", "Reshape",
    "normalize/divisor", "normalize/shifted_mean", "normalize/Mul", "normalize/Square", "normalize/mean",
    "normalize/variance"};

inline const std::vector<std::string> PRELU_OPS_TYPE = {"Relu", "Mul", "Add", "Neg"};
inline constexpr char ALPHA_PATTERN_STR[] = R"(((?:^prelu|.*/prelu)\d*)/alpha\b)";
inline constexpr char BEGIN_PATTERN_STR[] = R"(((?:^prelu|.*/prelu)\d*)/Neg\b)";
inline constexpr char END_PATTERN_STR[] = R"(((?:^prelu|.*/prelu)\d*)/add\b)";
inline constexpr char TRANSPOSE_PATTERN_STR[] = R"(((?:^prelu|.*/prelu)\d*)/transpose\b)";
inline constexpr char RELU_PATTERN_STR[] = R"(((?:^prelu|.*/prelu)\d*)/Relu_1\b)";

inline const std::vector<std::string> DILATED_CONV2D_MERGED_NAMES = {
    "SpaceToBatchND/block_shape", "SpaceToBatchND/paddings", "BatchToSpaceND/block_shape", "BatchToSpaceND/crops"};
inline const std::vector<std::string> CONV1D_MERGED_NAMES = {
    "conv1d/ExpandDims/dim", "conv1d/ExpandDims", "conv1d/ExpandDims_1/dim", "conv1d/ExpandDims_1", "conv1d/Squeeze"};
inline constexpr char CONV2D_OP_MERGED_NAME[] = "Conv2D";
inline constexpr char CONV2D_OP_CONV1D_MERGED_NAME[] = "conv1d/Conv2D";
inline constexpr char SPACE_TO_BATCH_ND_OP_MERGED_NAME[] = "SpaceToBatchND";
inline constexpr char BATCH_TO_SPACE_ND_OP_MERGED_NAME[] = "BatchToSpaceND";
inline constexpr char BEGIN_OP_PATTERN_STR[] = R"((.*)/SpaceToBatchND/block_shape)";

// ---- matching
// Group `group` of `pattern` matched at the start of `name` (not necessarily to its end),
// or none when it does not match there.
std::optional<std::string> match_start(const std::string& pattern, const std::string& name, size_t group,
                                       bool ignore_case);
// `text` as a pattern that matches exactly `text` (every special character escaped).
std::string escaped(const std::string& text);
// The first operator of `ops` named `name`, or null.
Operator* get_op_by_name(const std::vector<Operator*>& ops, const std::string& name);

std::string moments_begin(const std::string& name);
// The fifteen members in MOMENTS_MERGED_NAMES order, or none when one is missing.
std::vector<Operator*> moments_material(const std::string& merge_name, const std::vector<Operator*>& ops);

// PReLU's name test: group 1 of `pattern` (case folded) at the start of `name`, or "".
std::string prelu_match(const char* pattern, const std::string& name);
std::string prelu_begin(const std::string& name);
// The members: the alpha, begin, relu members first and the end member last, or none when
// the group is no PReLU idiom.
std::vector<Operator*> prelu_material(const std::string& merge_name, const std::vector<Operator*>& ops);

std::string dilated_begin(const std::string& name);
// The seven main members and the five of the 1-D form (none outside it); two empty lists
// when the idiom is incomplete.
std::pair<std::vector<Operator*>, std::vector<Operator*>> dilated_material(const std::string& merge_name,
                                                                           const std::vector<Operator*>& ops);

// ---- the protocol as the driver applies it
// What a merge changed: the merged operator and the operators it made, the members the
// driver takes out of the compile, and the member whose place another operator took (its
// readers and a model output's mark pass to that one).
struct MergedIdiom {
    std::vector<Operator*> made;
    std::vector<Operator*> material;
    std::vector<std::pair<Operator*, Operator*>> stand_ins;
};

class MergePattern {
public:
    virtual ~MergePattern() = default;
    // The class of the merged operator the pattern makes (the pattern's name).
    virtual const char* merged_class() const = 0;
    virtual std::string match_begin_op(const Operator& op) const = 0;
    // The idiom `merge_name` of `ops` merged; none (and nothing changed) when it is
    // incomplete, when an operator outside it reads a member no merged operator stands for
    // (the merged operator would not compute what that reader reads), or when such a
    // member is one that `stays` (a model output).
    virtual std::optional<MergedIdiom> merge(const std::string& merge_name, const std::vector<Operator*>& ops,
                                             const std::function<bool(const Operator&)>& stays) const = 0;
};

// Whether every member, taken out (`material`) or kept beside the merged operator (`kept`),
// that no other operator stands for (`stood_for`) is read only inside the idiom and is none
// that `stays`.
bool closed_idiom(const std::vector<Operator*>& material, const std::vector<Operator*>& kept,
                  const std::vector<Operator*>& stood_for, const std::function<bool(const Operator&)>& stays);

// The patterns in the order the driver tries them: OpsMoments, OpsPrelu, OpsDilatedConv2D.
struct MergePatternTable {
    std::vector<std::unique_ptr<MergePattern>> patterns;
};
// The three patterns, each making its operators through `make`.
MergePatternTable make_pattern_table(const MakeJoinOperator& make);

}  // namespace npu::firstgen::join
