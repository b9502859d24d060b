// Channels one op command handles per pixel, by data format: the OP_*_UNIT_CHANNEL
// settings, read at the call. Every module that cuts an op command by channels takes
// the unit from here.
#pragma once

#include <algorithm>
#include <string>

#include "common/data_formats.hpp"
#include "host/python_host.hpp"

namespace npu {

// The unit of one format, or -1 for a name without a setting.
inline int64_t op_unit_channel_of(const std::string& data_format) {
    const char* setting = data_format == "int16" ? "OP_INT16_UNIT_CHANNEL"
                          : data_format == "int8" ? "OP_INT8_UNIT_CHANNEL"
                          : data_format == "fp16" ? "OP_FP16_UNIT_CHANNEL"
                                                  : nullptr;
    if (!setting) return -1;
    return to_int(config().attr(setting), (std::string("Config.") + setting).c_str());
}

// The smallest unit of the formats, at most MAX_OP_UNIT_CHANNEL. An unknown name keeps
// the minimum; as the first name there is nothing to keep, and it fails.
template <class Names>
int64_t op_unit_channel(const Names& formats) {
    int64_t minimum = MAX_OP_UNIT_CHANNEL;
    bool known = false;
    for (const std::string& format : formats) {
        const int64_t unit = op_unit_channel_of(format);
        if (unit < 0) {
            if (!known) fail("[ERROR] format " + format + " not supported");
            continue;
        }
        known = true;
        minimum = std::min(minimum, unit);
    }
    return minimum;
}

}  // namespace npu
