// Told which operator a pass's step failed at, while the failure is on its way out: a
// driver's host edge names the node where the message lacks it. Plain C++.
#pragma once

#include "ir/operator.hpp"

namespace npu::passes {

class FailureNote {
public:
    virtual ~FailureNote() = default;
    // Called inside the handler of the failure (a note may rethrow it to read it); the
    // failure goes on when it returns.
    virtual void failed_at(ir::Operator& op) = 0;
};

// Runs `step`; when it fails, `note` (if any) hears at which operator first.
template <class Step>
auto at_operator(ir::Operator& op, FailureNote* note, Step step) {
    try {
        return step();
    } catch (...) {
        if (note) note->failed_at(op);
        throw;
    }
}

}  // namespace npu::passes
