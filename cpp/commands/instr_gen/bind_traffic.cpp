#include "bind_traffic.hpp"

#include <mutex>

namespace npu::instr::traffic {
namespace {

// The model's totals; the host calls in on one thread at a time, the lock keeps it so.
std::mutex totals_lock;
Traffic totals;

}  // namespace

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
