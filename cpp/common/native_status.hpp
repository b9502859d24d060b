// The one check that every caller of the native command library passes a result
// through: a negative result is a failure, never a size or a count.
#pragma once

#include <cstdint>
#include <string>

#include "common/errors.hpp"

namespace npu {

// The library's answer for a command or record it cannot place: past the end of the NPU
// area or beyond what one command's size field holds (a layer's inline weights, say). The
// compiler's offsets are word-aligned, so this is a model too large for one image, which
// the user can mend; the writer of the operator names it (`NATIVE_AREA_REFUSAL` leads the
// line, the node's name goes in front of what follows).
constexpr int64_t NATIVE_STATUS_OUT_OF_AREA = -5;
constexpr const char* NATIVE_AREA_REFUSAL = "[ERROR] the NPU area cannot hold ";

// The library's answer for an image file Flush cannot write: the machine's resources (a
// full disk, a file-size limit) or a directory the user may not write, not the compiler's
// fault; the caller names the directory and the system's cause.
constexpr int64_t NATIVE_STATUS_FILE = -9;

inline int64_t checked_native_result(const std::string& binding, int64_t result) {
    if (result == NATIVE_STATUS_OUT_OF_AREA)
        fail(NATIVE_AREA_REFUSAL + std::string("the commands ") + binding +
             " writes: the command or the image passes the size the native command library places (256 MiB "
             "of NPU area, 64 MiB in one command); a layer this large does not fit one image");
    if (result < 0) fail("[BUG] " + binding + " failed with status " + std::to_string(result));
    return result;
}

}  // namespace npu
