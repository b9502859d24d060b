// Placing MCU firmware images in NPU memory at the address manager's NPU end, and
// accounting the space they take.
#pragma once

#include <cstdint>

namespace npu::firmware {

// What the placement needs from outside: the NPU end, the native loader, the accounting.
class FirmwareServices {
public:
    virtual ~FirmwareServices() = default;
    virtual int64_t npu_end() = 0;
    // Loads firmware `fw_id` at `offset`; leaves the offset of its last command in `tail`
    // (untouched: -1) and answers the image's size. A failed load raises "[BUG] ".
    virtual int64_t load(int64_t offset, int64_t append, int32_t& tail, int64_t fw_id) = 0;
    virtual void account(int64_t npu_size) = 0;
};

constexpr int64_t PUBLIC_FIRMWARE_ID = 0;

struct PublicPlacement {
    int64_t offset;
    int32_t tail;
};

struct PrivatePlacement {
    int64_t offset;
    int32_t tail;
    int64_t public_offset;
    int32_t public_tail;
};

// The public firmware at the NPU end, with append 0.
PublicPlacement place_public(FirmwareServices& services);

// An operator's private firmware (append `need_append`) and a public copy right behind
// it (append 1), accounted in one report once both loaded: a failed load accounts nothing.
PrivatePlacement place_private(FirmwareServices& services, int64_t type_id, int64_t need_append);

}  // namespace npu::firmware
