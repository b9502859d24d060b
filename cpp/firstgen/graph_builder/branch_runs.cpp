#include "branch_runs.hpp"

#include <algorithm>
#include <numeric>
#include <unordered_map>
#include <utility>

#include "cond_branches.hpp"

namespace npu::firstgen {
namespace {

constexpr size_t NO_COND = static_cast<size_t>(-1);
constexpr size_t START = static_cast<size_t>(-1);  // the run's start, before the first operator

// The branches an operator lies in: (conditional, branch 0 or 1), sorted by conditional.
using Sides = std::vector<std::pair<size_t, int>>;

// Whether a conditional has `a` in one of its branches and `b` in the other: never both run.
bool exclusive(const Sides& a, const Sides& b) {
    for (size_t i = 0, j = 0; i < a.size() && j < b.size();) {
        if (a[i].first < b[j].first) ++i;
        else if (b[j].first < a[i].first) ++j;
        else if (a[i++].second != b[j++].second) return true;
    }
    return false;
}

// Whether `b` runs whenever `a` does: `a` lies in every branch `b` lies in.
bool implied(const Sides& b, const Sides& a) { return std::includes(a.begin(), a.end(), b.begin(), b.end()); }

Sides without_cond(const Sides& s, size_t cond) {
    Sides out;
    for (const auto& entry : s)
        if (entry.first != cond) out.push_back(entry);
    return out;
}

class Runs {
public:
    Runs(const std::vector<std::string>& types, const std::vector<std::vector<size_t>>& inputs)
        : types_(types), inputs_(inputs), n_(types.size()), readers_(n_), sides_(n_), switch_of_(n_, NO_COND) {
        for (size_t i = 0; i < n_; ++i)
            for (size_t in : inputs[i]) readers_[in].push_back(i);
        std::vector<bool> loop_merge(n_, false);
        for (size_t i = 0; i < n_; ++i)
            if (types[i] == "Merge")
                for (size_t in : inputs[i])
                    if (types[in] == "Enter" || types[in] == "NextIteration") loop_merge[i] = true;
        std::vector<size_t> order(n_);
        std::iota(order.begin(), order.end(), 0);
        conds_ = cond_branches(types, inputs, inputs, loop_merge, order).conds;
        for (size_t c = 0; c < conds_.size(); ++c)
            for (int k = 0; k < 2; ++k)
                for (size_t i : conds_[c].branch[k]) sides_[i].push_back({c, k});
        for (Sides& s : sides_) std::sort(s.begin(), s.end());
        for (size_t c = 0; c < conds_.size(); ++c)
            for (size_t sw : conds_[c].switches) place_switch(c, sw);
        // a loop's port nobody reads (an Exit the outputs do not need) runs with its Switch
        for (size_t q = 0; q < n_; ++q)
            if (types_[q] == "Switch_1" && readers_[q].empty() && sides_[q].empty() && !inputs_[q].empty() &&
                switch_of_[inputs_[q][0]] == NO_COND)
                sides_[q] = sides_[inputs_[q][0]];
    }

    bool any() const { return !conds_.empty(); }

    // Whether each operator goes on to one that runs whenever it runs, the run's start (an
    // operator of no branch before the first) too. A constant has no commands: the run
    // passes it by, going on from it as from any operator, and whatever that passes over
    // must not run with the operator the run came from.
    bool links_hold() const {
        if (!goes_on_from(START, Sides())) return false;
        for (size_t i = 0; i < n_; ++i) {
            // a Switch goes on at a port; a NextIteration back to its loop's Merge
            if (types_[i] == "Switch" || types_[i] == "NextIteration" || types_[i] == "Const") continue;
            if (!goes_on_from(i, sides_[i])) return false;
        }
        return true;
    }

    // Whether between each Switch where branches part and each of its ports only operators
    // stand that do not run when that port is taken.
    bool jumps_hold() const {
        for (size_t sw = 0; sw < n_; ++sw) {
            if (switch_of_[sw] == NO_COND) continue;
            for (size_t q : readers_[sw]) {
                if (types_[q] != "Switch_1" || sides_[q].empty()) continue;
                for (size_t j = sw + 1; j < q; ++j) {
                    // its own ports and those nobody reads only land jumps; a constant has no commands
                    const bool port = types_[j] == "Switch_1" &&
                                      (readers_[j].empty() || (!inputs_[j].empty() && inputs_[j][0] == sw));
                    if (!port && types_[j] != "Const" && !exclusive(sides_[j], sides_[q])) return false;
                }
            }
        }
        return true;
    }

private:
    // Whether the run from operator `from` (or its START), whose branches are `runs`,
    // reaches one that runs whenever `from` does, passing over only what does not.
    bool goes_on_from(size_t from, const Sides& runs) const {
        const Sides* passes_over = &runs;
        for (size_t next = from == START ? 0 : from + 1; next < n_; ++next) {
            if (exclusive(*passes_over, sides_[next])) {
                if (types_[next] != "Const" && !exclusive(runs, sides_[next])) return false;
                continue;
            }
            if (types_[next] == "Const") {
                passes_over = &sides_[next];
                continue;
            }
            // a Switch where branches part runs wherever its conditional does, and takes its
            // own branch itself
            const Sides runs_with =
                switch_of_[next] == NO_COND ? sides_[next] : without_cond(sides_[next], switch_of_[next]);
            return implied(runs_with, runs);
        }
        return true;
    }

    // A Switch of conditional `c`: a Switch that only one branch's ports leave from lies in
    // that branch (the other's walk never reaches it), and a port nobody reads in the branch
    // its sibling does not.
    void place_switch(size_t c, size_t sw) {
        switch_of_[sw] = c;
        int leaves = -1;  // the branch its read ports lie in; 2: both
        std::vector<size_t> unread;
        for (size_t q : readers_[sw]) {
            if (types_[q] != "Switch_1") continue;
            if (readers_[q].empty()) {
                unread.push_back(q);
                continue;
            }
            for (const auto& [cond, side] : sides_[q])
                if (cond == c) leaves = leaves < 0 || leaves == side ? side : 2;
        }
        if (leaves != 0 && leaves != 1) return;
        const Sides outside = without_cond(sides_[sw], c);
        sides_[sw] = with(outside, c, leaves);
        for (size_t q : unread) sides_[q] = with(outside, c, 1 - leaves);
    }

    static Sides with(Sides s, size_t c, int side) {
        s.push_back({c, side});
        std::sort(s.begin(), s.end());
        return s;
    }

    const std::vector<std::string>& types_;
    const std::vector<std::vector<size_t>>& inputs_;
    const size_t n_;
    std::vector<std::vector<size_t>> readers_;
    std::vector<CondBranches::Cond> conds_;
    std::vector<Sides> sides_;
    std::vector<size_t> switch_of_;  // by operator: the conditional whose branches part at it
};

}  // namespace

bool branches_run_as_placed(const std::vector<std::string>& types, const std::vector<std::vector<size_t>>& inputs) {
    const Runs runs(types, inputs);
    return !runs.any() || (runs.links_hold() && runs.jumps_hold());
}

bool branches_run_as_placed(const std::vector<Operator*>& placed) {
    const size_t n = placed.size();
    std::unordered_map<const Operator*, size_t> at;
    at.reserve(n);
    for (size_t i = 0; i < n; ++i) at.emplace(placed[i], i);
    std::vector<std::string> types(n);
    std::vector<std::vector<size_t>> inputs(n);
    for (size_t i = 0; i < n; ++i) {
        types[i] = placed[i]->type_;
        for (Operator* in : placed[i]->inputs()) {
            auto it = at.find(in);
            if (it != at.end()) inputs[i].push_back(it->second);
        }
    }
    return branches_run_as_placed(types, inputs);
}

}  // namespace npu::firstgen
