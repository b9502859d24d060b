// A setting as a compile read it at its entry: its value, or the refusal its conversion
// met, kept for where the setting is read. Plain C++.
#pragma once

#include <exception>
#include <utility>

namespace npu::lower {

// A setting as the context took it: its value, or the refusal its conversion met, raised
// where the setting is read, so that a setting no step of the compile reads refuses nothing.
template <class T>
class Checked {
public:
    Checked() = default;
    Checked(T value) : value_(std::move(value)) {}  // NOLINT: a value converts
    static Checked refused(std::exception_ptr why) {
        Checked c;
        c.refusal_ = std::move(why);
        return c;
    }
    const T& get() const {
        if (refusal_) std::rethrow_exception(refusal_);
        return value_;
    }

private:
    T value_{};
    std::exception_ptr refusal_;
};

}  // namespace npu::lower
