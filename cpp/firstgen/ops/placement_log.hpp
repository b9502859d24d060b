// The placements one step makes in the operator order, noted for the driver that asks
// which operators a call (an expansion, a rewrite) made and where it put them;
// `place_in_order` notes every placement while the log is open. Plain C++.
#pragma once

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

#include "ir/operator.hpp"

namespace npu::firstgen {

// One operator placed in the order: next to `anchor` (after it or before it), or at the
// end when there is no anchor.
struct Placement {
    ir::OpRef op;
    ir::OpRef anchor;
    bool after = false;
};

class PlacementLog {
public:
    // Forgets what was noted and notes every placement from now on.
    void open() {
        noted_.clear();
        open_ = true;
    }
    // The placements since `open`, in the order they were made; noting stops.
    std::vector<Placement> close() {
        open_ = false;
        return std::exchange(noted_, {});
    }
    bool is_open() const { return open_; }
    // How many placements are noted, and those noted after the first `mark` of them.
    size_t count() const { return noted_.size(); }
    std::vector<Placement> since(size_t mark) const {
        return {noted_.begin() + static_cast<std::ptrdiff_t>(std::min(mark, noted_.size())), noted_.end()};
    }
    void note(ir::Operator& op, ir::Operator* anchor, bool after) {
        if (open_) noted_.push_back({ir::OpRef(&op), ir::OpRef(anchor), after});
    }

private:
    bool open_ = false;
    std::vector<Placement> noted_;
};

// Notes everything placed while it lives; the placements are taken with `take`.
class PlacementsNoted {
public:
    explicit PlacementsNoted(PlacementLog& log) : log_(log) { log_.open(); }
    ~PlacementsNoted() { log_.close(); }
    PlacementsNoted(const PlacementsNoted&) = delete;
    PlacementsNoted& operator=(const PlacementsNoted&) = delete;
    std::vector<Placement> take() { return log_.close(); }

private:
    PlacementLog& log_;
};

}  // namespace npu::firstgen
