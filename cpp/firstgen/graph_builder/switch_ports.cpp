/*
 * Turns the placed operators into positions with types and input lists, has cond_branches find the
 * conditionals, and checks them one at a time. For each conditional it marks every position with
 * its branch, then scans the stretch from each Switch to each of its ports. The first operator
 * there that the jump may not pass over makes the answer false.
 */
#include "switch_ports.hpp"

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <unordered_map>

#include "cond_branches.hpp"

namespace npu::firstgen {
namespace {

// The branch (0, 1) of the conditional whose nodes `side` marks that the port at `q` of
// the Switch with `ports` leads into; -1 where neither of its ports is read in a branch.
int port_side(const std::vector<int8_t>& side, const std::vector<size_t>& ports, size_t q) {
    // An unread port takes the side opposite its marked sibling: with the sibling in branch 1, the
    // port gets 0.
    if (side[q] >= 0) return side[q];
    for (size_t other : ports)
        if (other != q && side[other] >= 0) return 1 - side[other];
    return -1;
}

}  // namespace

bool switch_ports_lead_on(const std::vector<Operator*>& placed) {
    const size_t n = placed.size();
    std::unordered_map<const Operator*, size_t> at;
    at.reserve(n);
    for (size_t i = 0; i < n; ++i) at.emplace(placed[i], i);
    std::vector<std::string> types(n);
    std::vector<std::vector<size_t>> inputs(n);
    std::vector<bool> loop_merge(n, false);
    bool conditionals = false;
    for (size_t i = 0; i < n; ++i) {
        types[i] = placed[i]->type_;
        for (Operator* in : placed[i]->inputs()) {
            auto it = at.find(in);
            if (it != at.end()) inputs[i].push_back(it->second);
        }
    }
    // This needs a second pass because a loop Merge's NextIteration stands later in the list, so
    // its type is not yet filled in when the Merge is first reached.
    for (size_t i = 0; i < n; ++i) {
        if (types[i] != "Merge") continue;
        for (size_t in : inputs[i])
            if (types[in] == "Enter" || types[in] == "NextIteration") loop_merge[i] = true;
        conditionals = conditionals || !loop_merge[i];
    }
    if (!conditionals) return true;
    std::vector<size_t> order(n);
    std::iota(order.begin(), order.end(), 0);
    const CondBranches found = cond_branches(types, inputs, inputs, loop_merge, order);
    std::vector<int8_t> side(n, -1);
    for (const CondBranches::Cond& cond : found.conds) {
        for (int k = 0; k < 2; ++k)
            for (size_t i : cond.branch[k]) side[i] = static_cast<int8_t>(k);
        for (size_t sw : cond.switches) {
            std::vector<size_t> ports;
            for (Operator* out : placed[sw]->outputs()) {
                auto it = at.find(out);
                if (it != at.end() && types[it->second] == "Switch_1") ports.push_back(it->second);
            }
            for (size_t q : ports) {
                const int k = port_side(side, ports, q);
                if (k < 0) continue;
                // With the Switch at 4, its ports at 5 and 8, and port 8 on side 1, position 5
                // passes as an own port, while 6 and 7 have to be marked 0. An unmarked operator
                // (-1) fails as well, since it belongs to neither branch and would be skipped.
                for (size_t j = sw + 1; j < q; ++j) {
                    // a port no operator reads only lands its Switch's jump: nothing runs from it
                    const bool own_port = std::find(ports.begin(), ports.end(), j) != ports.end() ||
                                          (types[j] == "Switch_1" && placed[j]->outputs().empty());
                    if (!own_port && side[j] != 1 - k) return false;
                }
            }
        }
        // The marks are cleared because nested conditionals share positions, and each check may
        // see only its own conditional's sides.
        for (int k = 0; k < 2; ++k)
            for (size_t i : cond.branch[k]) side[i] = -1;
    }
    return true;
}

}  // namespace npu::firstgen
