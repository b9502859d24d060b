// The first generation's loop frames (OpsBase.FRAMES) of one compile: frame name to the
// Enter operator of that loop frame, kept in the order the frames were first entered.
// Plain C++; each compile graph owns one (compile_graph.hpp).
#pragma once

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ir/operator.hpp"

namespace npu::firstgen {

// The frame of a loop operator by its name: the text before the last "/", the whole name
// without one.
inline std::string frame_by_name(const std::string& name) {
    const size_t slash = name.rfind('/');
    return slash == std::string::npos ? name : name.substr(0, slash);
}

// An Enter's frame: its `frame_name` attribute when it has one, else its name's.
inline std::string enter_frame(const std::string& name, const std::string& frame_name) {
    return frame_name.empty() ? frame_by_name(name) : frame_name;
}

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
        enters_[frame].emplace_back(&op);
        for (Entry& e : entries_)
            if (e.first == frame) {
                e.second = ir::OpRef(&op);
                return;
            }
        entries_.emplace_back(frame, ir::OpRef(&op));
    }
    // Every Enter set for `frame` while it was held, in the order they were set.
    std::vector<ir::OpRef> enters(const std::string& frame) const {
        auto it = enters_.find(frame);
        return it == enters_.end() ? std::vector<ir::OpRef>{} : it->second;
    }
    bool erase(const std::string& frame) {
        enters_.erase(frame);
        for (auto it = entries_.begin(); it != entries_.end(); ++it)
            if (it->first == frame) {
                entries_.erase(it);
                return true;
            }
        return false;
    }
    void clear() {
        entries_.clear();
        enters_.clear();
    }

    // The frame of each Exit that the graph's links resolve (loop_frames.hpp), by the Exit's
    // name: such an Exit binds to its frame's Enter, any other by its own name's frame.
    void set_exit_frames(std::unordered_map<std::string, std::string> frames) { exit_frames_ = std::move(frames); }
    const std::string* exit_frame(const std::string& exit) const {
        auto it = exit_frames_.find(exit);
        return it == exit_frames_.end() ? nullptr : &it->second;
    }

private:
    std::vector<Entry> entries_;  // a model holds few loops: a search is the cheapest index
    std::unordered_map<std::string, std::string> exit_frames_;
    std::unordered_map<std::string, std::vector<ir::OpRef>> enters_;  // every Enter, by frame
};

}  // namespace npu::firstgen
