/*
 * Loads firmware images from the current NPU end and reports their size to the accounting only
 * after the loads have returned.
 */
#include "firmware_placement.hpp"

namespace npu::firmware {

namespace {

// One load into a fresh tail cell: its size.
int64_t load_into(FirmwareServices& services, int64_t offset, int64_t append, int32_t& tail, int64_t fw_id) {
    // A load may leave the cell untouched, so -1 has to be set beforehand.
    tail = -1;
    return services.load(offset, append, tail, fw_id);
}

}  // namespace

PublicPlacement place_public(FirmwareServices& services) {
    PublicPlacement placed{services.npu_end(), -1};
    services.account(load_into(services, placed.offset, 0, placed.tail, PUBLIC_FIRMWARE_ID));
    return placed;
}

PrivatePlacement place_private(FirmwareServices& services, int64_t type_id, int64_t need_append) {
    PrivatePlacement placed{services.npu_end(), -1, 0, -1};
    const int64_t private_size = load_into(services, placed.offset, need_append, placed.tail, type_id);
    // The end was read once, before either load, so the second offset is computed: a 256-byte
    // image at 4096 puts the public copy at 4352.
    placed.public_offset = placed.offset + private_size;
    const int64_t public_size = load_into(services, placed.public_offset, 1, placed.public_tail, PUBLIC_FIRMWARE_ID);
    services.account(private_size + public_size);
    return placed;
}

}  // namespace npu::firmware
