// The first generation's loop frames (OpsBase.FRAMES): frame name to the Enter operator of
// that loop frame, kept in the order the frames were first entered. The `ops` module owns
// the one table and hands it out (shared_instance_host.hpp); the host reads and edits it
// through a live mapping view (bind_ops_base.cpp). Host edge, header-only.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "host/shared_instance_host.hpp"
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

inline constexpr SharedInstance<FrameTable> kFrameTable{"npu_compiler.d100.ops", "_frame_table",
                                                        "npu_compiler.d100.ops.FrameTable"};

// The table from any module (the `ops` module's own instance).
inline FrameTable& frame_table() {
    static FrameTable* table = &shared_instance(kFrameTable);
    return *table;
}

}  // namespace npu::firstgen
