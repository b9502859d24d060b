#include "traffic.hpp"

namespace npu::instr::traffic {

int space_index(int64_t addr) {
    switch (addr & 0xF0000000LL) {
        case 0x10000000: return 0;  // DATA
        case 0x30000000: return 1;  // DATA_IN
        case 0x40000000: return 2;  // DATA_OUT
        case 0x50000000: return 3;  // CACHE
        case 0x60000000: return 4;  // WEIGHT
        default: return -1;
    }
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
