// The loop frames (frame_table.hpp) from any module: the host's live mapping view of one
// compile's frames (OpsBase.FRAMES shows the latest compile's), and the frames a host
// class's Enter registers in (and an Exit finds its Enter in) as it is constructed. A
// constructor has a name and attributes only, so while a graph builder builds a compile's
// operators it names that compile's frames for them (FrameBuildScope); any other
// construction takes the latest compile's. Host edge, header-only.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "bind_operator.hpp"
#include "bind_operator_order.hpp"
#include "frame_table.hpp"
#include "host/shared_instance_host.hpp"

namespace npu::firstgen {

// The frames of the compile a builder builds, while it builds them; null otherwise. The
// `ops` module owns the one slot.
struct FrameBuildSlot {
    FrameTable* building = nullptr;
};

inline constexpr SharedInstance<FrameBuildSlot> kFrameBuildSlot{"npu_compiler.d100.ops", "_frame_build",
                                                                "npu_compiler.d100.ops.FrameBuildSlot"};

inline FrameBuildSlot& frame_build_slot() {
    static FrameBuildSlot* slot = &shared_instance(kFrameBuildSlot);
    return *slot;
}

// The frames a constructed Enter or Exit registers in: the building compile's, else the
// latest compile's.
inline FrameTable& frame_table() {
    FrameTable* building = frame_build_slot().building;
    return building ? *building : current_compile_graph().frames();
}

// `frames` are where constructions register while the scope lives.
class FrameBuildScope {
public:
    explicit FrameBuildScope(FrameTable& frames) : before_(frame_build_slot().building) {
        frame_build_slot().building = &frames;
    }
    ~FrameBuildScope() { frame_build_slot().building = before_; }
    FrameBuildScope(const FrameBuildScope&) = delete;
    FrameBuildScope& operator=(const FrameBuildScope&) = delete;

private:
    FrameTable* before_;
};

// The host's view of a compile's loop frames (`LoopFrames`): a live mapping of frame names
// to Enter operators; without a table, those of the latest compile at every operation.
struct FrameView {
    using Key = std::string;
    using Value = Operator*;
    FrameTable* table = nullptr;

    FrameTable& frames() const { return table ? *table : current_compile_graph().frames(); }

    std::optional<Key> key_of(py::handle key) const {
        if (!PyUnicode_Check(key.ptr())) return std::nullopt;
        return key.cast<std::string>();
    }
    Key new_key(py::handle key) const {
        if (!PyUnicode_Check(key.ptr())) fail_type("a loop frame's name must be a string, not '" + type_name(key) + "'");
        return key.cast<std::string>();
    }
    Value new_value(py::handle op) const { return &operator_of(op); }
    std::vector<Key> keys() const {
        std::vector<Key> out;
        for (const FrameTable::Entry& e : frames().entries()) out.push_back(e.first);
        return out;
    }
    py::object find(const Key& frame) const {
        ir::Operator* op = frames().find(frame);
        return op ? host_of(*op) : py::object();
    }
    void set(const Key& frame, Value op) const { frames().set(frame, *op); }
    bool erase(const Key& frame) const { return frames().erase(frame); }
    void clear() const { frames().clear(); }
    size_t size() const { return frames().size(); }
};

// The view of `frames`, for a host that hands one compile's frames on (a LoopFrames).
inline py::object frames_view(FrameTable& frames) { return py::cast(FrameView{&frames}); }

// The frames a LoopFrames shows.
inline FrameTable& frames_of(py::handle view) { return instance_of<FrameView>(view).frames(); }

}  // namespace npu::firstgen
