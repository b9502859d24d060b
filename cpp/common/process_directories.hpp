// Temporary directories named for the process that made them ("npuc-<kind>-<pid>-XXXXXX"):
// a d100 compile's native image directory, the graph optimiser's scratch directory. A
// compile killed where no handler runs (SIGKILL, a crash) leaves its directory; the next
// compile that makes one of that kind removes those whose process no longer runs. Plain
// C++, header-only.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

namespace npu {

// The prefix of this process's directories of `kind`: "npuc-<kind>-<pid>-".
inline std::string process_dir_prefix(const std::string& kind) {
    return "npuc-" + kind + "-" + std::to_string(getpid()) + "-";
}

// The process id the name of a directory of `kind` gives ("npuc-<kind>-<pid>-..."), or 0
// for a name of another form.
inline pid_t process_dir_owner(const std::string& name, const std::string& kind) {
    const std::string prefix = "npuc-" + kind + "-";
    if (name.compare(0, prefix.size(), prefix) != 0) return 0;
    const size_t dash = name.find('-', prefix.size());
    if (dash == std::string::npos || dash == prefix.size() || dash - prefix.size() > 9) return 0;
    pid_t pid = 0;
    for (size_t i = prefix.size(); i < dash; ++i) {
        if (name[i] < '0' || name[i] > '9') return 0;
        pid = pid * 10 + (name[i] - '0');
    }
    return pid;
}

// Whether the process `pid` runs (one of another user's, which cannot be signalled, does).
inline bool process_runs(pid_t pid) { return kill(pid, 0) == 0 || errno != ESRCH; }

// Removes every directory of `kind` in `temp_dir` whose process no longer runs (this
// process's and those of running processes stay, and so does a link of that name); what
// cannot be removed is left.
inline void remove_stale_process_dirs(const std::string& temp_dir, const std::string& kind) {
    namespace fs = std::filesystem;
    std::error_code err;
    fs::directory_iterator it(temp_dir, err), end;
    for (; !err && it != end; it.increment(err)) {
        const pid_t pid = process_dir_owner(it->path().filename().string(), kind);
        if (pid <= 0 || pid == getpid() || process_runs(pid)) continue;
        std::error_code ignored;
        if (it->is_directory(ignored) && !it->is_symlink(ignored)) fs::remove_all(it->path(), ignored);
    }
}

// Removes every directory of this process's own in `temp_dir`, whatever its kind: the
// process guard ends an interrupted compile where no handler of the compile's runs.
inline void remove_own_process_dirs(const std::string& temp_dir) {
    namespace fs = std::filesystem;
    std::error_code err;
    fs::directory_iterator it(temp_dir, err), end;
    for (; !err && it != end; it.increment(err)) {
        const std::string name = it->path().filename().string();
        if (name.compare(0, 5, "npuc-") != 0) continue;
        const size_t dash = name.find('-', 5);
        if (dash == std::string::npos || process_dir_owner(name, name.substr(5, dash - 5)) != getpid()) continue;
        std::error_code ignored;
        if (it->is_directory(ignored) && !it->is_symlink(ignored)) fs::remove_all(it->path(), ignored);
    }
}

}  // namespace npu
