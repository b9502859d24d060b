// Which operator carries each model output's mark ("out") while the compile's steps place
// operators behind outputs and take outputs out of the list. Plain C++.
#pragma once

#include <vector>

#include "ir/operator.hpp"

namespace npu::d100 {

class OutputMarks {
public:
    OutputMarks() = default;
    // One holder per model output, in the order the outputs are named; null where no
    // operator has the name.
    explicit OutputMarks(const std::vector<ir::Operator*>& holders);

    // `op` was placed right after `anchor`: when it reads a marked anchor, it follows that
    // output and takes the mark over (the anchor is an output no more).
    void placed_after(ir::Operator& op, ir::Operator& anchor);
    // `gone` leaves the list; when it carries a mark, `replacement` takes it over. A marked
    // operator that goes with no replacement would take a model output with it: "[BUG] ".
    void removed(ir::Operator& gone, ir::Operator* replacement);

    // Whether the operator carries an output's mark.
    static bool marked(const ir::Operator& op) { return op.io_type_.role() == ir::IoRole::Out; }
    // The holders, one per model output (null where none).
    std::vector<ir::Operator*> holders() const { return ir::operators_of(holders_); }

private:
    void hand_over(ir::Operator& from, ir::Operator& to);
    std::vector<ir::OpRef> holders_;
};

}  // namespace npu::d100
