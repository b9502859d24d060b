#include "space_offsets.hpp"

#include "common/errors.hpp"
#include "common/shape_math.hpp"

namespace npu::memory {

namespace {
[[noreturn]] void unsupported_space(const std::string& space) {
    fail("[BUG] Unsupported address type \"" + space + "\"");
}
}  // namespace

const int64_t* SpaceOffsets::running(const std::string& space) const {
    if (space == "WEIGHT") return &weight;
    if (space == "WEIGHT_CACHE") return &weight_cache;
    if (space == "DATA_IN") return &data_in;
    if (space == "DATA_OUT") return &data_out;
    if (space == "MCU") return &mcu;
    if (space == "TMP") return &tmp;
    return nullptr;
}

int64_t* SpaceOffsets::running(const std::string& space) {
    return const_cast<int64_t*>(static_cast<const SpaceOffsets*>(this)->running(space));
}

int64_t SpaceOffsets::used(const std::string& space) const {
    if (space == "CACHE") return cache;
    if (space == "CMD") return cmd;
    const int64_t* offs = running(space);
    if (!offs) unsupported_space(space);
    return *offs;
}

int64_t SpaceOffsets::place(const std::string& space, int64_t size) {
    if (space == "CACHE") {
        if (size > cache) cache = size;
        return 0;
    }
    int64_t* offs = running(space);
    if (!offs) unsupported_space(space);
    const int64_t placed = *offs;
    *offs = checked_add(*offs, space == "WEIGHT" ? ceil_align(size, 4) : size);
    return placed;
}

void SpaceOffsets::check_release(const std::string& space) const {
    if (!running(space)) unsupported_space(space);
}

void SpaceOffsets::place_commands(int64_t size) { cmd = checked_add(cmd, size); }

int64_t SpaceOffsets::place_mcu_struct(int64_t size) {
    const int64_t placed = mcu;
    mcu = checked_add(mcu, size);
    return placed;
}

}  // namespace npu::memory
