#include "traffic.hpp"

#include "common/address_spaces.hpp"

namespace npu::instr::traffic {

int space_index(int64_t addr) {
    // The report's spaces by their bases; CMD, MCU, TMP and the parameter input move no tensor data.
    static constexpr int64_t BASES[SPACES.size()] = {BASE_DATA_ADDR, BASE_DATA_IN_ADDR, BASE_DATA_OUT_ADDR,
                                                     BASE_CACHE_ADDR, BASE_WEIGHT_ADDR};
    for (std::size_t i = 0; i < SPACES.size(); ++i)
        if ((addr & SPACE_MASK) == BASES[i]) return static_cast<int>(i);
    return -1;
}

void Traffic::add_read(int64_t addr, int64_t bytes) {
    const int i = space_index(addr);
    if (i >= 0) read[static_cast<std::size_t>(i)] += bytes;
}

void Traffic::add_write(int64_t addr, int64_t bytes) {
    const int i = space_index(addr);
    if (i >= 0) write[static_cast<std::size_t>(i)] += bytes;
}

}  // namespace npu::instr::traffic
