// Told which operator a pass's step failed at, while the failure is on its way out: a
// driver's host edge names the node where the message lacks it. Plain C++.
#pragma once

#include "common/errors.hpp"
#include "ir/operator.hpp"

namespace npu::passes {

class FailureNote {
public:
    virtual ~FailureNote() = default;
    // Called inside the handler of the failure (a note may rethrow it to read it); the
    // failure goes on when it returns.
    virtual void failed_at(ir::Operator& op) = 0;
};

// An arithmetic refusal raised below the operator (a count beyond 64 bits, shapes that do
// not broadcast, a division by zero) in words that name no node: the same failure, as
// "[ERROR] <name> <type>: <words>".
[[noreturn]] inline void fail_at_operator(const ir::Operator& op, const Error& e) {
    throw Error(e.kind(), "[ERROR] " + op.name_ + " " + op.type_ + ": " + e.what());
}

inline bool names_no_node(const Error& e) {
    const ErrorKind k = e.kind();
    return (k == ErrorKind::Overflow || k == ErrorKind::Value || k == ErrorKind::ZeroDivision) && e.what()[0] != '[';
}

// Runs `step`; when it fails, `note` (if any) hears at which operator first. An arithmetic
// refusal that names no node is given the operator's name and type.
template <class Step>
auto at_operator(ir::Operator& op, FailureNote* note, Step step) {
    try {
        try {
            return step();
        } catch (const Error& e) {
            if (names_no_node(e)) fail_at_operator(op, e);
            throw;
        }
    } catch (...) {
        if (note) note->failed_at(op);
        throw;
    }
}

}  // namespace npu::passes
