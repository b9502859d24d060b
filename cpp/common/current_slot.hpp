// Which instance of a piece of compile state the steps work on: the running compile's,
// once it made its own current, else the process's own (for work outside any compile).
// Plain C++, header-only: the module that owns the slot hands it out, and a compile makes
// its own state current for as long as it is the latest compile.
#pragma once

namespace npu {

template <class T>
class CurrentSlot {
public:
    T& get() { return current_ ? *current_ : own_; }
    const T& get() const { return current_ ? *current_ : own_; }
    // `state` is current from now on (null: the process's own).
    void make_current(T* state) { current_ = state; }
    // `state` goes: the process's own is current again if `state` was.
    void leave(const T* state) {
        if (current_ == state) current_ = nullptr;
    }
    bool is_current(const T* state) const { return current_ == state; }

private:
    T own_;
    T* current_ = nullptr;
};

}  // namespace npu
