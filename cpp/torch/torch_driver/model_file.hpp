// The model file of a PyTorch compile, read before and beside torch: the archive checks on
// the file's bytes, the reason torch's refusal of a checked file gives, and the file's
// digest. Plain C++.
#pragma once

#include <string>

#include "archive_check.hpp"

namespace npu::torch_driver {

// The checks of archive_check.hpp on the file at `path`, its deflated members inflated by
// `inflate`, its debug records held as far as `held` says; a file that cannot be read is
// refused as the checks refuse (npu::Error).
void check_archive_file(const std::string& path, const Inflater& inflate, DebugRecords held = DebugRecords::indices);

// What torch's refusal `why` of a checked file says is wrong, and its first line quoted:
// "a damaged zip archive: torch says "...""; a refusal of no words says so.
std::string torch_reason(const std::string& why);

// The MD5 of the file at `path` (hex digits), read in blocks: the parcel's model digest. A
// file that cannot be read ends the compile (CompileExit).
std::string file_md5(const std::string& path);

}  // namespace npu::torch_driver
