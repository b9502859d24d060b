// The sizes of a d180 parcel's head, from the contents and the kept plan's spaces.
// Plain C++.
#pragma once

#include <cstdint>

namespace npu::compile_driver {

inline int64_t align_8(int64_t v) { return (v + 7) / 8 * 8; }

struct HeadSizes {
    int64_t mcu_content_len = 0, cmd_content_len = 0, weight_content_len = 0, data_content_len = 0, data_in_len = 0,
            data_out_len = 0, tmp_content_len = 0, npu_size = 0, total_size = 0;
};

// `weight_bytes` and `data_bytes` are rounded up to 8; the other spaces stand as given.
inline HeadSizes head_sizes(int64_t mcu, int64_t cmd_bytes, int64_t weight_bytes, int64_t data_bytes, int64_t data_in,
                            int64_t data_out, int64_t tmp) {
    HeadSizes h;
    h.mcu_content_len = mcu;
    h.cmd_content_len = cmd_bytes;
    h.weight_content_len = align_8(weight_bytes);
    h.data_content_len = align_8(data_bytes);
    h.data_in_len = data_in;
    h.data_out_len = data_out;
    h.tmp_content_len = tmp;
    h.npu_size = h.cmd_content_len + h.data_content_len + h.mcu_content_len + h.tmp_content_len + h.weight_content_len;
    h.total_size = h.npu_size + h.data_in_len + h.data_out_len;
    return h;
}

}  // namespace npu::compile_driver
