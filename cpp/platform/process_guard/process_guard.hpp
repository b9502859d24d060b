// The npuc process's guard of how it ends, beside the interpreter's own signal handling. A
// termination signal is taken by the interpreter only where its main thread runs Python
// code: a framework's loader that runs on in C++ (torch's TorchScript parser on a hostile
// code member, an import that never returns) holds it off for good. The guard's thread,
// which needs no interpreter, learns of each signal (the interpreter's handler writes its
// number to the guard's pipe, `signal.set_wakeup_fd`) and, when the command has not taken
// it within a grace, ends the process as an interrupted compile: the compiler's own lines
// that a hold of descriptor 2 kept, "[ERROR] interrupted", the process's own temporary
// directories removed, status 1. It stands down once the command has decided its outcome
// (its outputs are being put in place, or it has ended), from when on a signal is the
// command's alone. The fatal-signal handlers (an abort, a fault) pass on what a hold of
// descriptor 2 kept before the process dies, so that the lines written just before it reach
// the user. Plain C++ on POSIX; the module's edge is module.cpp.
#pragma once

#include <string>
#include <vector>

namespace npu::process_guard {

struct Settings {
    int line_fd = -1;       // the descriptor of the command's "[ERROR] " lines (-1: none)
    std::string temp_dir;   // where the compile makes its process directories (process_directories.hpp)
    double grace_seconds = 2.0;
    std::vector<std::string> own_prefixes;  // the starts of the compiler's own lines
};

// Starts the guard, once per process (a second call answers the first one's descriptor):
// its thread, its fatal-signal handlers. Answers the descriptor to which the interpreter's
// signal handler writes each signal's number.
int start(const Settings& settings);

// The command has decided its outcome: a signal no longer ends the process from the guard.
// When the guard has begun to end it, never returns (the process ends meanwhile).
void stand_down();

// Descriptor 2 now points at `held_fd`, a file that keeps what is written there; `saved_fd`
// is the standard error it replaced. With `show`, everything held is the user's, else only
// the compiler's own lines. `release` ends that: descriptor 2 is back.
void hold(int held_fd, int saved_fd, bool show);
void release();

// The lines of `text` that start with one of the settings' own prefixes, in order, each
// with its line break (a last line may have none).
std::string own_lines(const std::string& text);

}  // namespace npu::process_guard
