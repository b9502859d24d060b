// The address spaces a plan fills without reuse: running offsets that only grow (inputs,
// outputs, weights, weight cache, MCU structures, the separate temporary region, command
// words) and the CACHE region, which every user overlays. Plain C++; the DATA space is the
// tensor allocator's.
#pragma once

#include <cstdint>
#include <string>

namespace npu::memory {

struct SpaceOffsets {
    int64_t data_in = 0, data_out = 0, weight = 0, weight_cache = 0, cmd = 0, mcu = 0, tmp = 0;
    int64_t cache = 0;  // the CACHE region: as large as its largest request

    void reset() { *this = SpaceOffsets{}; }

    // Bytes used in `space` (any space but DATA); another name fails with
    // "[BUG] Unsupported address type "<space>"".
    int64_t used(const std::string& space) const;
    // The offset of a new block of `size` bytes in a running-offset space (4-byte aligned in
    // WEIGHT) or in CACHE (always 0); DATA, CMD and unknown names fail as `used` does.
    int64_t place(const std::string& space, int64_t size);
    // A release in a running-offset space changes nothing (they keep no record of their
    // users); CACHE, CMD and unknown names fail as `used` does.
    void check_release(const std::string& space) const;
    // Command words: the next `size` bytes of CMD.
    void place_commands(int64_t size);
    // One MCU parameter structure at the next offset of MCU, unrounded; returns its offset.
    int64_t place_mcu_struct(int64_t size);

private:
    int64_t* running(const std::string& space);
    const int64_t* running(const std::string& space) const;
};

}  // namespace npu::memory
