#include "traffic.hpp"

#include <mutex>

namespace npu::instr::traffic {
namespace {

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

// The model's totals; the host calls in on one thread at a time, the lock keeps it so.
std::mutex totals_lock;
Traffic totals;

}  // namespace

void Traffic::add_read(int64_t addr, int64_t bytes) {
    const int i = space_index(addr);
    if (i >= 0) read[static_cast<size_t>(i)] += bytes;
}

void Traffic::add_write(int64_t addr, int64_t bytes) {
    const int i = space_index(addr);
    if (i >= 0) write[static_cast<size_t>(i)] += bytes;
}

void record(const Traffic& t) {
    std::lock_guard<std::mutex> guard(totals_lock);
    for (size_t i = 0; i < SPACES.size(); ++i) {
        totals.read[i] += t.read[i];
        totals.write[i] += t.write[i];
    }
}

py::dict model_bw_info() {
    Traffic t;
    {
        std::lock_guard<std::mutex> guard(totals_lock);
        t = totals;
    }
    py::dict read, write;
    for (size_t i = 0; i < SPACES.size(); ++i) {
        read[SPACES[i]] = t.read[i];
        write[SPACES[i]] = t.write[i];
    }
    py::dict out;
    out["read"] = read;
    out["write"] = write;
    return out;
}

void reset() {
    std::lock_guard<std::mutex> guard(totals_lock);
    totals = Traffic{};
}

}  // namespace npu::instr::traffic
