// The temporary directories the native image is written in, one per compile, named for
// the process that made it ("npuc-d100-<pid>-XXXXXX"): a compile killed where no handler
// runs leaves its directory, which the next compile removes once that process is gone.
// Plain C++.
#pragma once

#include <string>

namespace npu::d100 {

// The prefix of this process's image directories: "npuc-d100-<pid>-".
std::string image_dir_prefix();

// Removes every image directory in `temp_dir` whose process no longer runs (ours and
// those of running processes stay); what cannot be removed is left.
void remove_stale_image_dirs(const std::string& temp_dir);

}  // namespace npu::d100
