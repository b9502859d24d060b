// The process's resident size and its peak so far, as the system counts them (VmRSS and
// VmHWM of /proc/self/status, in MiB): what a compile's stages leave resident, for the
// benches' account of where a peak goes. Plain C++.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace npu {

struct ResidentSize {
    double now_mib = 0, peak_mib = 0;
};

// None where the system gives no such figures.
inline std::optional<ResidentSize> resident_size() {
#if defined(__linux__)
    std::FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return std::nullopt;
    ResidentSize r;
    int found = 0;
    char line[256];
    while (found < 2 && std::fgets(line, sizeof line, f)) {
        if (!std::strncmp(line, "VmRSS:", 6)) r.now_mib = std::atof(line + 6) / 1024, ++found;
        else if (!std::strncmp(line, "VmHWM:", 6)) r.peak_mib = std::atof(line + 6) / 1024, ++found;
    }
    std::fclose(f);
    if (found < 2) return std::nullopt;
    return r;
#else
    return std::nullopt;
#endif
}

}  // namespace npu
