#include "cond_branches.hpp"

#include <algorithm>
#include <cstdint>
#include <numeric>

namespace npu::firstgen {
namespace {

constexpr size_t NO_NODE_INDEX = static_cast<size_t>(-1);

// The first node of a Switch's predicate that is no Identity.
size_t predicate_of(const std::vector<std::string>& types, const std::vector<std::vector<size_t>>& inputs, size_t sw) {
    size_t at = inputs[sw].size() > 1 ? inputs[sw][1] : NO_NODE_INDEX;
    for (size_t steps = 0; at != NO_NODE_INDEX && types[at] == "Identity" && steps <= types.size(); ++steps)
        at = inputs[at].empty() ? NO_NODE_INDEX : inputs[at][0];
    return at;
}

// One Merge input's branch: the walk upward from it, on one stamp array for every walk. The
// walk follows data and control inputs alike: a constant of a branch is tied to it by a
// control input alone (on the Identity of its Switch's port, which runs only with the branch).
class BranchWalk {
public:
    BranchWalk(const std::vector<std::string>& types, const std::vector<std::vector<size_t>>& data,
               const std::vector<std::vector<size_t>>& inputs)
        : types_(types), data_(data), inputs_(inputs), stamp_(types.size(), 0), parted_at_(types.size()) {}

    // The nodes above input `start` of Merge `merge` up to the Switches where the branches
    // part (those are added to `switches`).
    std::vector<size_t> walk(size_t merge, size_t start, std::vector<size_t>& switches) {
        ++walk_;
        stamp_[merge] = walk_;
        std::vector<size_t> branch, stack{start};
        stamp_[start] = walk_;
        while (!stack.empty()) {
            const size_t at = stack.back();
            stack.pop_back();
            if (types_[at] == "Switch" && parts_here(merge, at)) {
                std::vector<size_t>& ends = parted_at_[at];
                if (std::find(ends.begin(), ends.end(), merge) == ends.end()) ends.push_back(merge);
                if (std::find(switches.begin(), switches.end(), at) == switches.end()) switches.push_back(at);
                continue;
            }
            branch.push_back(at);
            for (size_t in : inputs_[at])
                if (stamp_[in] != walk_) {
                    stamp_[in] = walk_;
                    stack.push_back(in);
                }
        }
        return branch;
    }

private:
    // Whether the branches of `merge` part at Switch `sw`: not a loop's, nor where those of
    // a Merge this walk has passed part.
    bool parts_here(size_t merge, size_t sw) const {
        const size_t predicate = predicate_of(types_, data_, sw);
        if (predicate != NO_NODE_INDEX && types_[predicate] == "LoopCond") return false;
        for (size_t m : parted_at_[sw])
            if (m != merge && stamp_[m] == walk_) return false;
        return true;
    }

    const std::vector<std::string>& types_;
    const std::vector<std::vector<size_t>>& data_;
    const std::vector<std::vector<size_t>>& inputs_;  // data and control inputs
    std::vector<uint64_t> stamp_;
    uint64_t walk_ = 0;
    std::vector<std::vector<size_t>> parted_at_;  // by Switch: the Merges whose branches part there
};

size_t set_root(std::vector<size_t>& up, size_t k) {
    while (up[k] != k) k = up[k] = up[up[k]];
    return k;
}

}  // namespace

CondBranches cond_branches(const std::vector<std::string>& types, const std::vector<std::vector<size_t>>& data,
                           const std::vector<std::vector<size_t>>& inputs, const std::vector<bool>& loop_merge,
                           const std::vector<size_t>& order) {
    BranchWalk walks(types, data, inputs);
    struct Walked {
        size_t merge;
        std::vector<size_t> switches, branch[2];
    };
    std::vector<Walked> walked;
    for (size_t i : order) {
        if (types[i] != "Merge" || loop_merge[i] || data[i].size() != 2) continue;
        Walked w{i, {}, {}};
        for (size_t k = 0; k < 2; ++k) w.branch[k] = walks.walk(i, data[i][k], w.switches);
        walked.push_back(std::move(w));
    }
    // the Merges whose branches part at one Switch are one conditional's
    std::vector<size_t> up(walked.size());
    std::iota(up.begin(), up.end(), 0);
    std::vector<size_t> first_at(types.size(), NO_NODE_INDEX);
    for (size_t m = 0; m < walked.size(); ++m)
        for (size_t sw : walked[m].switches) {
            if (first_at[sw] == NO_NODE_INDEX) first_at[sw] = m;
            else up[set_root(up, m)] = set_root(up, first_at[sw]);
        }
    CondBranches out;
    std::vector<size_t> cond_of(walked.size(), NO_NODE_INDEX);
    std::vector<uint8_t> seen(types.size(), 0);
    for (size_t m = 0; m < walked.size(); ++m) {
        const size_t r = set_root(up, m);
        if (cond_of[r] == NO_NODE_INDEX) {
            cond_of[r] = out.conds.size();
            out.conds.emplace_back();
        }
        CondBranches::Cond& c = out.conds[cond_of[r]];
        c.merges.push_back(walked[m].merge);
        for (size_t sw : walked[m].switches)
            if (std::find(c.switches.begin(), c.switches.end(), sw) == c.switches.end()) c.switches.push_back(sw);
        for (size_t k = 0; k < 2; ++k) c.branch[k].insert(c.branch[k].end(), walked[m].branch[k].begin(),
                                                           walked[m].branch[k].end());
    }
    // each branch's nodes once, without those of both branches
    for (CondBranches::Cond& c : out.conds) {
        for (std::vector<size_t>& branch : c.branch) {
            std::sort(branch.begin(), branch.end());
            branch.erase(std::unique(branch.begin(), branch.end()), branch.end());
        }
        for (size_t k = 0; k < 2; ++k)
            for (size_t i : c.branch[k]) seen[i] = static_cast<uint8_t>(seen[i] | (1u << k));
        const std::vector<size_t> first = c.branch[0];
        for (std::vector<size_t>& branch : c.branch)
            branch.erase(std::remove_if(branch.begin(), branch.end(), [&](size_t i) { return seen[i] == 3; }),
                         branch.end());
        for (size_t i : first) seen[i] = 0;
        for (size_t i : c.branch[1]) seen[i] = 0;
    }
    return out;
}

}  // namespace npu::firstgen
