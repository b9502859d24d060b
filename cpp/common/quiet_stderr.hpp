// Keeps what a library writes to the standard error stream (file descriptor 2) away for
// a scope: the descriptor points at /dev/null until the scope ends, then at what it was.
// torch's C++ warnings during a TorchScript load are written there directly, past the
// host's warning filters, with the model's source and the installation's paths; the
// compiler's own refusal carries what the user needs. Plain C++, header-only.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace npu {

class QuietStderr {
public:
    QuietStderr() {
        std::fflush(stderr);
        saved_ = dup(STDERR_FILENO);
        const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (saved_ >= 0 && null >= 0) dup2(null, STDERR_FILENO);
        if (null >= 0) close(null);
    }
    ~QuietStderr() {
        if (saved_ < 0) return;
        std::fflush(stderr);
        dup2(saved_, STDERR_FILENO);
        close(saved_);
    }
    QuietStderr(const QuietStderr&) = delete;
    QuietStderr& operator=(const QuietStderr&) = delete;

private:
    int saved_ = -1;
};

}  // namespace npu
