// The first generation's loop frames (OpsBase.FRAMES) of one compile: frame name to the
// Enter operator of that loop frame, kept in the order the frames were first entered.
// Plain C++; each compile graph owns one (compile_graph.hpp).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "ir/operator.hpp"

namespace npu::firstgen {

class FrameTable {
public:
    using Entry = std::pair<std::string, ir::OpRef>;
    const std::vector<Entry>& entries() const { return entries_; }
    size_t size() const { return entries_.size(); }
    // The Enter operator of `frame`, or null.
    ir::Operator* find(const std::string& frame) const {
        for (const Entry& e : entries_)
            if (e.first == frame) return e.second.get();
        return nullptr;
    }
    // `op` enters `frame`; a frame entered before keeps its place and takes the new one.
    void set(const std::string& frame, ir::Operator& op) {
        for (Entry& e : entries_)
            if (e.first == frame) {
                e.second = ir::OpRef(&op);
                return;
            }
        entries_.emplace_back(frame, ir::OpRef(&op));
    }
    bool erase(const std::string& frame) {
        for (auto it = entries_.begin(); it != entries_.end(); ++it)
            if (it->first == frame) {
                entries_.erase(it);
                return true;
            }
        return false;
    }
    void clear() { entries_.clear(); }

private:
    std::vector<Entry> entries_;  // a model holds few loops: a search is the cheapest index
};

}  // namespace npu::firstgen
