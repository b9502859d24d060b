#include "process_guard.hpp"

#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <thread>

#include "common/errors.hpp"
#include "common/process_directories.hpp"

namespace npu::process_guard {
namespace {

// The guard's phase: watching (a termination signal the command leaves untaken past the
// grace ends the process), stood down (the command's outcome is decided), ending (the
// guard ends the process; nothing else may end it otherwise meanwhile).
enum Phase : int { kWatching, kStoodDown, kEnding };
std::atomic<int> phase{kWatching};

// The hold of descriptor 2 in force, if any (read by the fatal-signal handlers).
std::atomic<int> held_fd{-1};
std::atomic<int> saved_fd{-1};
std::atomic<bool> show_held{false};

Settings settings;  // set once, before the thread starts
int wake_read = -1;
int wake_write = -1;

// The signals whose default ends the process with a core or at once and that a fault or an
// abort raises: the handlers pass on what is held before the default acts.
constexpr int kFatal[] = {SIGABRT, SIGSEGV, SIGBUS, SIGILL, SIGFPE};
struct sigaction previous[NSIG];

bool is_own_line(const char* start, size_t size) {
    for (const std::string& prefix : settings.own_prefixes)
        if (size >= prefix.size() && std::memcmp(start, prefix.data(), prefix.size()) == 0) return true;
    return false;
}

// Writes all of `size` bytes (async-signal-safe); a descriptor that takes no more drops the rest.
void write_all(int fd, const char* data, size_t size) {
    while (size > 0 && fd >= 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data += n;
        size -= static_cast<size_t>(n);
    }
}

// Copies what `from` holds, from its start, to `to` (async-signal-safe: a buffer on the stack).
void copy_held(int from, int to) {
    char buffer[4096];
    off_t at = 0;
    for (;;) {
        const ssize_t n = pread(from, buffer, sizeof buffer, at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        write_all(to, buffer, static_cast<size_t>(n));
        at += n;
    }
}

std::string held_text(int from) {
    std::string text;
    char buffer[4096];
    off_t at = 0;
    for (;;) {
        const ssize_t n = pread(from, buffer, sizeof buffer, at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return text;
        text.append(buffer, static_cast<size_t>(n));
        at += n;
    }
}

// A fault or an abort: everything held is the user's (the process dies of it), then
// descriptor 2 is the user's again for what the previous handler or the default writes.
void on_fatal(int number) {
    const int held = held_fd.exchange(-1);
    const int saved = saved_fd.load();
    if (held >= 0 && saved >= 0) {
        copy_held(held, saved);
        dup2(saved, STDERR_FILENO);
    }
    sigaction(number, &previous[number], nullptr);
    raise(number);  // taken by the previous disposition once this handler returns
}

void install_fatal_handlers() {
    // a fault of an exhausted stack needs a stack of its own to be handled on
    stack_t current{};
    if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE)) {
        static char alternate[64 * 1024];
        stack_t own{};
        own.ss_sp = alternate;
        own.ss_size = sizeof alternate;
        sigaltstack(&own, nullptr);
    }
    for (int number : kFatal) {
        struct sigaction action {};
        action.sa_handler = on_fatal;
        action.sa_flags = SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        sigaction(number, &action, &previous[number]);
    }
}

bool is_termination(unsigned char number) { return number == SIGINT || number == SIGTERM || number == SIGHUP; }

void sleep_until(const timespec& deadline) {
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

timespec after_grace() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const double whole = std::floor(settings.grace_seconds);
    now.tv_sec += static_cast<time_t>(whole);
    now.tv_nsec += static_cast<long>((settings.grace_seconds - whole) * 1e9);
    if (now.tv_nsec >= 1000000000L) {
        now.tv_sec += 1;
        now.tv_nsec -= 1000000000L;
    }
    return now;
}

// The end of a compile whose interrupt the command could not take: its own lines that were
// held, its process directories removed, the one line, status 1. The outputs were never
// put in place (the guard stands down before that), so every one is as it was.
[[noreturn]] void end_interrupted() {
    const int held = held_fd.exchange(-1);
    const int saved = saved_fd.load();
    if (held >= 0 && saved >= 0) {
        const std::string text = held_text(held);
        const std::string passed = show_held.load() ? text : own_lines(text);
        write_all(saved, passed.data(), passed.size());
    }
    remove_own_process_dirs(settings.temp_dir);
    static const char kLine[] = "[ERROR] interrupted\n";
    write_all(settings.line_fd, kLine, sizeof kLine - 1);
    _exit(1);
}

void watch() {
    // the interpreter's handler runs on the threads that take signals: never this one
    sigset_t all;
    sigfillset(&all);
    for (int number : kFatal) sigdelset(&all, number);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    unsigned char numbers[64];
    for (;;) {
        const ssize_t n = read(wake_read, numbers, sizeof numbers);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        bool terminating = false;
        for (ssize_t i = 0; i < n; ++i) terminating = terminating || is_termination(numbers[i]);
        if (!terminating || phase.load() != kWatching) continue;
        sleep_until(after_grace());
        int expected = kWatching;
        if (phase.compare_exchange_strong(expected, kEnding)) end_interrupted();
    }
}

}  // namespace

std::string own_lines(const std::string& text) {
    std::string out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end + 1;
        if (is_own_line(text.data() + start, end - start)) out.append(text, start, end - start);
        start = end;
    }
    return out;
}

int start(const Settings& given) {
    if (wake_write >= 0) return wake_write;
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) fail_os(std::string("the process guard has no pipe: ") + std::strerror(errno));
    // the interpreter writes its signal numbers without waiting (a full pipe drops them)
    fcntl(ends[1], F_SETFL, fcntl(ends[1], F_GETFL) | O_NONBLOCK);
    settings = given;
    wake_read = ends[0];
    wake_write = ends[1];
    install_fatal_handlers();
    std::thread(watch).detach();
    return wake_write;
}

void stand_down() {
    int expected = kWatching;
    if (phase.compare_exchange_strong(expected, kStoodDown) || expected == kStoodDown) return;
    for (;;) pause();  // the guard is ending the process
}

void hold(int held, int saved, bool show) {
    show_held.store(show);
    saved_fd.store(saved);
    held_fd.store(held);
}

void release() {
    held_fd.store(-1);
    saved_fd.store(-1);
}

}  // namespace npu::process_guard
