// Timing helpers of the C++ benchmarks: best of several runs, and a sink that keeps the
// optimiser from dropping the measured work.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace bench {

template <class Fn>
double best_seconds(int repeat, Fn&& fn) {
    double best = 1e30;
    for (int i = 0; i < repeat; ++i) {
        const auto start = std::chrono::steady_clock::now();
        fn();
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        best = std::min(best, took.count());
    }
    return best;
}

inline volatile unsigned long long sink = 0;

inline void report(const char* label, double ours, const char* other_label, double other) {
    std::printf("  %-40s %9.3f ms   %-28s %9.3f ms   ratio %.2f\n", label, ours * 1e3, other_label, other * 1e3,
                ours / other);
}

}  // namespace bench
