/*
 * Moves a model output's mark from one operator to another. Both entry points do nothing for an
 * unmarked operator and otherwise share one hand-over, which keeps the role and the holder list in
 * step.
 */
#include "output_marks.hpp"

#include <algorithm>

#include "common/errors.hpp"

namespace npu::d100 {

OutputMarks::OutputMarks(const std::vector<ir::Operator*>& holders) {
    holders_.reserve(holders.size());
    for (ir::Operator* op : holders) holders_.emplace_back(op);
}

void OutputMarks::placed_after(ir::Operator& op, ir::Operator& anchor) {
    if (!marked(anchor)) return;
    const std::vector<ir::OpRef>& inputs = op.input_links();
    if (std::find(inputs.begin(), inputs.end(), &anchor) == inputs.end()) return;
    hand_over(anchor, op);
}

void OutputMarks::removed(ir::Operator& gone, ir::Operator* replacement) {
    if (!marked(gone)) return;
    if (!replacement) fail("[BUG] the model output " + gone.name_ + " is taken out and no operator replaces it");
    hand_over(gone, *replacement);
}

void OutputMarks::hand_over(ir::Operator& from, ir::Operator& to) {
    to.io_type_ = from.io_type_;
    from.io_type_ = ir::IoRole::None;
    // Every slot is compared, with no early exit, because one operator may hold several outputs.
    for (ir::OpRef& holder : holders_)
        if (holder == &from) holder = ir::OpRef(&to);
}

}  // namespace npu::d100
