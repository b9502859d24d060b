/*
 * Ties temporary image directories to the process id in their name, and sweeps out those whose
 * process has gone: a name is parsed to an id, the id is probed, and only then is the directory
 * deleted.
 */
#include "image_directories.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace npu::d100 {
namespace {

constexpr const char* PREFIX = "npuc-d100-";

// The process id a directory's name gives ("npuc-d100-<pid>-..."), or 0 for a name of
// another form.
pid_t owner_of(const std::string& name) {
    const std::string prefix = PREFIX;
    if (name.compare(0, prefix.size(), prefix) != 0) return 0;
    const size_t dash = name.find('-', prefix.size());
    // Nine digits at most: 999999999 still fits a 32-bit pid_t, so the sum below cannot overflow.
    if (dash == std::string::npos || dash == prefix.size() || dash - prefix.size() > 9) return 0;
    pid_t pid = 0;
    for (size_t i = prefix.size(); i < dash; ++i) {
        if (name[i] < '0' || name[i] > '9') return 0;
        pid = pid * 10 + (name[i] - '0');
    }
    return pid;
}

// Signal 0 delivers nothing and only probes; EPERM means the process exists under another user, so
// only ESRCH counts as gone.
bool runs(pid_t pid) { return kill(pid, 0) == 0 || errno != ESRCH; }

}  // namespace

std::string image_dir_prefix() { return PREFIX + std::to_string(getpid()) + "-"; }

void remove_stale_image_dirs(const std::string& temp_dir) {
    namespace fs = std::filesystem;
    std::error_code err;
    fs::directory_iterator it(temp_dir, err), end;
    for (; !err && it != end; it.increment(err)) {
        const pid_t pid = owner_of(it->path().filename().string());
        if (pid <= 0 || pid == getpid() || runs(pid)) continue;
        std::error_code ignored;
        if (it->is_directory(ignored) && !it->is_symlink(ignored)) fs::remove_all(it->path(), ignored);
    }
}

}  // namespace npu::d100
