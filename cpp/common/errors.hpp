// Errors raised by compiler code. Plain C++ (no Python headers), so numeric code
// can report failures; host/python_host.hpp translates them into the host's exception types.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace npu {

enum class ErrorKind { Assertion, Type, Value, Index, Key, NotImplemented, ZeroDivision, Overflow, OS, Attribute };

class Error : public std::runtime_error {
public:
    Error(ErrorKind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
    ErrorKind kind() const noexcept { return kind_; }

private:
    ErrorKind kind_;
};

// A failed check. `message` is the full text, "[ERROR] ..." for what the user can
// change (model, settings) and "[BUG] ..." for internal inconsistencies.
[[noreturn]] inline void fail(const std::string& message) { throw Error(ErrorKind::Assertion, message); }
[[noreturn]] inline void fail_type(const std::string& message) { throw Error(ErrorKind::Type, message); }
[[noreturn]] inline void fail_value(const std::string& message) { throw Error(ErrorKind::Value, message); }
[[noreturn]] inline void fail_index(const std::string& message) { throw Error(ErrorKind::Index, message); }
[[noreturn]] inline void fail_key(const std::string& message) { throw Error(ErrorKind::Key, message); }
[[noreturn]] inline void fail_not_implemented(const std::string& message) {
    throw Error(ErrorKind::NotImplemented, message);
}
[[noreturn]] inline void fail_zero_division(const std::string& message) {
    throw Error(ErrorKind::ZeroDivision, message);
}
[[noreturn]] inline void fail_overflow(const std::string& message) { throw Error(ErrorKind::Overflow, message); }
[[noreturn]] inline void fail_os(const std::string& message) { throw Error(ErrorKind::OS, message); }
[[noreturn]] inline void fail_attribute(const std::string& message) { throw Error(ErrorKind::Attribute, message); }

// A fault the user must mend that ends a front end's compile (a model file that cannot be
// read, a configured name the graph lacks, a node kind the compiler lacks). Passes throw it
// where the cause is known; the driver module's edge prints its "[ERROR] " line and raises
// SystemExit(1), so a host can catch it.
class CompileExit : public std::runtime_error {
public:
    explicit CompileExit(const std::string& line) : std::runtime_error(line) {}
};

// What a message is, by the mark it begins with: a refusal the user can mend ("[ERROR] "),
// an internal inconsistency ("[BUG] "), a warning ("[WARN] "), or none of the compiler's
// own (a host's or a library's failure). The one rule every reader of a failure asks.
enum class MessageKind { refusal, bug, warning, foreign };

inline MessageKind message_kind(std::string_view message) {
    auto starts = [&](std::string_view mark) { return message.substr(0, mark.size()) == mark; };
    if (starts("[ERROR] ")) return MessageKind::refusal;
    if (starts("[BUG] ")) return MessageKind::bug;
    if (starts("[WARN] ")) return MessageKind::warning;
    return MessageKind::foreign;
}

}  // namespace npu

// NPU_CHECK(cond, message): the message expression is only built when the check fails.
#define NPU_CHECK(cond, message)          \
    do {                                  \
        if (!(cond)) ::npu::fail(message); \
    } while (0)
