// The one check that every caller of the native command library passes a result
// through: a negative result is a failure, never a size or a count.
#pragma once

#include <cstdint>
#include <string>

#include "common/errors.hpp"

namespace npu {

inline int64_t checked_native_result(const std::string& binding, int64_t result) {
    if (result < 0) fail("[BUG] " + binding + " failed with status " + std::to_string(result));
    return result;
}

}  // namespace npu
