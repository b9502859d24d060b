/*
 * Recognises three multi-operator idioms by the names of their members and replaces each with
 * merged work. For an operator of the list, a pattern first turns its name into a merge name, and
 * merge() then gathers the members under that name, checks that nothing outside depends on a value
 * that would vanish, and only then changes the graph. The result tells the caller which operators
 * were made, which to take out and which now stand for an old output. Declining returns nullopt
 * before anything is made or relinked, so the order gather, check, make, init matters.
 */
#include "merge_patterns.hpp"

#include "ops_join.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <regex>

namespace npu::firstgen::join {
namespace {

// Each pattern compiled once (the texts are constants, except PReLU's member patterns,
// one per scope).
const std::regex& compiled(const std::string& pattern, bool ignore_case) {
    // The case flag is part of the key, so one text can be held both ways. Entries are never
    // erased and each regex sits behind its own pointer, so a returned reference stays valid as
    // the map grows.
    static std::map<std::pair<std::string, bool>, std::unique_ptr<std::regex>> cache;
    auto& slot = cache[{pattern, ignore_case}];
    if (!slot) {
        auto flags = std::regex::ECMAScript;
        if (ignore_case) flags |= std::regex::icase;
        slot = std::make_unique<std::regex>(pattern, flags);
    }
    return *slot;
}

bool contains(const std::vector<Operator*>& ops, const Operator* op) {
    return std::find(ops.begin(), ops.end(), op) != ops.end();
}

}  // namespace

std::optional<std::string> match_start(const std::string& pattern, const std::string& name, size_t group,
                                       bool ignore_case) {
    std::smatch m;
    // match_continuous ties the match to the first character but leaves the tail free: with
    // BEGIN_OP_PATTERN_STR, "conv/SpaceToBatchND/block_shape_1" still matches and group 1 is
    // "conv".
    if (!std::regex_search(name, m, compiled(pattern, ignore_case), std::regex_constants::match_continuous))
        return std::nullopt;
    // A group that took no part in the match gives an empty string, not nullopt.
    return m[group].str();
}

std::string escaped(const std::string& text) {
    static const std::string special = R"(\^$.|?*+()[]{})";
    std::string out;
    for (char c : text) {
        if (special.find(c) != std::string::npos) out += '\\';
        out += c;
    }
    return out;
}

Operator* get_op_by_name(const std::vector<Operator*>& ops, const std::string& name) {
    for (Operator* op : ops)
        if (op->name_ == name) return op;
    return nullptr;
}

bool closed_idiom(const std::vector<Operator*>& material, const std::vector<Operator*>& kept,
                  const std::vector<Operator*>& stood_for, const std::function<bool(const Operator&)>& stays) {
    // a kept member computes another value once the idiom is merged (it reads or feeds the
    // merged operator in the place of the members), so it is held to the same terms
    for (const std::vector<Operator*>* members : {&material, &kept})
        for (Operator* member : *members) {
            // A stood-for member may have outside readers and may be a model output, because
            // another operator takes over both roles.
            if (contains(stood_for, member)) continue;
            // An empty `stays` skips the model-output test; the reader test below still applies.
            if (stays && stays(*member)) return false;
            for (Operator* reader : member->outputs())
                if (!contains(material, reader) && !contains(kept, reader)) return false;
        }
    return true;
}

namespace {

template <class T>
T& made_as(const ir::OpRef& op) {
    // The maker is supplied from outside and picks the class by a text name, so the type is
    // checked before init relies on it.
    if (auto* t = dynamic_cast<T*>(&firstgen_operator(*op))) return *t;
    fail("[BUG] the merged operator " + op->name_ + " is not of the class its pattern makes");
}

// Works on its own copy, so the caller's list keeps its order and the positions read from it.
std::vector<Operator*> without(std::vector<Operator*> ops, const Operator* gone) {
    ops.erase(std::remove(ops.begin(), ops.end(), gone), ops.end());
    return ops;
}

class MomentsPattern final : public MergePattern {
public:
    explicit MomentsPattern(MakeJoinOperator make) : make_(std::move(make)) {}
    const char* merged_class() const override { return "OpsMoments"; }
    std::string match_begin_op(const Operator& op) const override { return moments_begin(op.name_); }
    std::optional<MergedIdiom> merge(const std::string& merge_name, const std::vector<Operator*>& ops,
                                     const std::function<bool(const Operator&)>& stays) const override {
        const std::vector<Operator*> material = moments_material(merge_name, ops);
        if (material.empty()) return std::nullopt;
        // Positions follow MOMENTS_MERGED_NAMES: 3 is mean_ss/reduction_indices, 13 is
        // normalize/mean and 14 is normalize/variance. Reordering that list would silently pick
        // other members here.
        Operator &indice = *material[3], &mean = *material[13], &var = *material[14];
        if (!closed_idiom(material, {}, {&mean, &var}, stays)) return std::nullopt;
        const ir::OpRef made = make_(merged_class(), merge_name + "Moments", nullptr);
        auto& merged = made_as<OpsMoments>(made);
        merged.init(material, make_);
        // The two expand operators are read only after init. They, not the merged operator itself,
        // replace the old mean and variance.
        Operator& mean_out = firstgen_operator(*merged.expand_mean_op_);
        Operator& var_out = firstgen_operator(*merged.expand_var_op_);
        // the merged operator reads the axes constant, which stays
        return MergedIdiom{{&merged, &mean_out, &var_out}, without(material, &indice), {{&mean, &mean_out}, {&var, &var_out}}};
    }

private:
    MakeJoinOperator make_;
};

class PreluPattern final : public MergePattern {
public:
    explicit PreluPattern(MakeJoinOperator make) : make_(std::move(make)) {}
    const char* merged_class() const override { return "OpsPrelu"; }
    std::string match_begin_op(const Operator& op) const override { return prelu_begin(op.name_); }
    std::optional<MergedIdiom> merge(const std::string& merge_name, const std::vector<Operator*>& ops,
                                     const std::function<bool(const Operator&)>& stays) const override {
        const std::vector<Operator*> material = prelu_material(merge_name, ops);
        if (material.empty()) return std::nullopt;
        // prelu_material puts the end member last; it is the one member that outside operators may
        // read.
        Operator& end = *material.back();
        if (!closed_idiom(material, {}, {&end}, stays)) return std::nullopt;
        const ir::OpRef made = make_(merged_class(), merge_name + "/Prelu", nullptr);
        auto& merged = made_as<OpsPrelu>(made);
        merged.init(material);
        return MergedIdiom{{&merged}, material, {{&end, &merged}}};
    }

private:
    MakeJoinOperator make_;
};

// A member of a complete dilated idiom named as a model output: without the merge the batch
// reshuffles are no step the NPU computes, so the member's value is none the image can hold.
void refuse_inner_outputs(const std::vector<Operator*>& material, const std::vector<Operator*>& conv1d,
                          const Operator& b2s, const Operator& conv, const std::function<bool(const Operator&)>& stays) {
    // With no predicate there are no model outputs to refuse.
    if (!stays) return;
    for (const std::vector<Operator*>* members : {&material, &conv1d})
        for (const Operator* member : *members)
            if (member != &b2s && stays(*member))
                fail("[ERROR] " + member->name_ + " " + member->type_ +
                     " cannot be a model output: it lies inside the dilated convolution " + conv.name_ +
                     " (SpaceToBatchND, " + conv.type_ +
                     ", BatchToSpaceND), which the NPU computes as one merged operator; name the convolution's "
                     "output instead: " + b2s.name_);
}

class DilatedPattern final : public MergePattern {
public:
    explicit DilatedPattern(MakeJoinOperator make) : make_(std::move(make)) {}
    const char* merged_class() const override { return "OpsDilatedConv2D"; }
    std::string match_begin_op(const Operator& op) const override { return dilated_begin(op.name_); }
    std::optional<MergedIdiom> merge(const std::string& merge_name, const std::vector<Operator*>& ops,
                                     const std::function<bool(const Operator&)>& stays) const override {
        const auto [material, conv1d] = dilated_material(merge_name, ops);
        if (material.empty()) return std::nullopt;
        // dilated_material ends its list with SpaceToBatchND, BatchToSpaceND and the convolution,
        // so of seven members index 5 is BatchToSpaceND and index 6 the convolution.
        Operator& b2s = *material[material.size() - 2];
        Operator& conv = *material.back();
        // Runs before closed_idiom, which would merely decline the merge: an inner model output
        // must end in an error that names the usable output.
        refuse_inner_outputs(material, conv1d, b2s, conv, stays);
        if (!closed_idiom(material, conv1d, {&b2s}, stays)) return std::nullopt;
        // Only the 2-D form is dilated in place; a depthwise convolution with 1-D members goes on
        // to the merged operator below.
        if (auto* depthwise = dyn_cast<OpsDepthwiseConv2dNative>(&conv); depthwise && conv1d.empty()) {
            // the depthwise node stays, dilated, in the place of the batch reshuffles
            dilate_depthwise_in_place(*depthwise, material);
            // Nothing new is made, and the convolution is left out of the removal list because it
            // now stands for BatchToSpaceND.
            return MergedIdiom{{}, without(material, &conv), {{&b2s, &conv}}};
        }
        // The merge name already ends in a slash, so "conv/" gives "conv/DilatedConv2D".
        const ir::OpRef made = make_(merged_class(), merge_name + "DilatedConv2D", &conv);
        auto& merged = made_as<OpsDilatedConv2D>(made);
        merged.init(material, conv1d);
        // In the 1-D form init hands the convolution's output links to the merged operator, so its
        // first output is the kept squeeze, which yields the final value. The 1-D members are
        // therefore absent from the removal list.
        Operator* stand_in = conv1d.empty() ? &merged : merged.outputs().at(0);
        return MergedIdiom{{&merged}, material, {{&b2s, stand_in}}};
    }

private:
    MakeJoinOperator make_;
};

}  // namespace

// Each pattern keeps its own copy of `make`, so the table does not depend on the caller's object.
MergePatternTable make_pattern_table(const MakeJoinOperator& make) {
    MergePatternTable table;
    table.patterns.push_back(std::make_unique<MomentsPattern>(make));
    table.patterns.push_back(std::make_unique<PreluPattern>(make));
    table.patterns.push_back(std::make_unique<DilatedPattern>(make));
    return table;
}

}  // namespace npu::firstgen::join
