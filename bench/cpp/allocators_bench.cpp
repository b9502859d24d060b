// The DATA space allocators over a random program of tensors with short lifetimes, against
// the C library's malloc/free serving the same requests: placing and releasing blocks,
// with reuse, is the job both do. Prints the time ratio and the space over the live bound.
#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include "bench_support.hpp"
#include "memory/memory_planner/best_fit_allocator.hpp"
#include "memory/memory_planner/buddy_blocks.hpp"

namespace {

// Steps double as tensors: step i allocates tensor i while i is below the tensor count. The steps
// after that keep size 0 and only release.
struct Step {
    int64_t size;
    std::vector<size_t> releases;  // indices of tensors released after this step
};

// The fixed seed makes the program the same on each run. The 64 extra steps leave room for the
// longest lifetime: the last tensor, count - 1, is released at step count + 59 at the latest.
std::vector<Step> program(size_t count, uint32_t seed) {
    std::mt19937 rng(seed);
    std::lognormal_distribution<double> size(9.0, 1.6);
    const int lifetimes[] = {1, 1, 2, 3, 5, 8, 13, 30, 60};
    std::vector<Step> steps(count + 64);
    for (size_t i = 0; i < count; ++i) {
        // Rounds down to a multiple of 4 and adds 4, so no request is empty: a draw of 8103 gives
        // 8104 and a draw of 2 gives 4.
        steps[i].size = static_cast<int64_t>(size(rng)) / 4 * 4 + 4;
        // Lifetimes start at 1, so no tensor is released in the step that allocates it.
        steps[i + static_cast<size_t>(lifetimes[rng() % 9])].releases.push_back(i);
    }
    return steps;
}

}  // namespace

int main() {
    for (size_t count : {1000u, 100000u}) {
        const std::vector<Step> steps = program(count, 2024);
        int64_t live = 0, bound = 0;
        for (size_t i = 0; i < steps.size(); ++i) {
            // The peak is taken before this step's releases, since a tensor released after step i
            // still occupies space while tensor i is placed. The allocator loops below keep the
            // same order, which makes their peaks comparable with this bound.
            if (i < count) bound = std::max(bound, live += steps[i].size);
            for (size_t r : steps[i].releases) live -= steps[r].size;
        }

        // Zone sizes as the allocator returned them, read at allocation. Each run clears the list
        // first, so after the three runs it holds one program's sizes, not three.
        std::vector<int64_t> recorded;
        int64_t normal_peak = 0, buddy_peak = 0;
        const double best_fit = bench::best_seconds(3, [&] {
            npu::memory::BestFitAllocator a;
            std::vector<npu::memory::ZonePtr> zones(steps.size());
            recorded.clear();
            for (size_t i = 0; i < steps.size(); ++i) {
                if (i < count) recorded.push_back((zones[i] = a.alloc(steps[i].size))->size);
                for (size_t r : steps[i].releases) a.release(zones[r]);
            }
            normal_peak = a.max_total_size();
        });
        // Built outside the timed part; the buddy time below covers the buddy_size lookup per
        // request but not this list.
        const std::vector<int64_t> blocks = npu::memory::build_buddy_list(recorded);
        const double buddy = bench::best_seconds(3, [&] {
            npu::memory::BestFitAllocator a;
            std::vector<npu::memory::ZonePtr> zones(steps.size());
            for (size_t i = 0; i < steps.size(); ++i) {
                if (i < count) zones[i] = a.alloc(npu::memory::buddy_size(blocks, steps[i].size));
                for (size_t r : steps[i].releases) a.release(zones[r]);
            }
            buddy_peak = a.max_total_size();
        });
        const double libc = bench::best_seconds(3, [&] {
            std::vector<void*> blocks_held(steps.size());
            for (size_t i = 0; i < steps.size(); ++i) {
                if (i < count) blocks_held[i] = std::malloc(static_cast<size_t>(steps[i].size));
                for (size_t r : steps[i].releases) std::free(blocks_held[r]);
            }
            bench::sink += reinterpret_cast<uintptr_t>(blocks_held[0]) & 1;
        });
        // A ratio of 1.000 means the peak equals the live-bytes bound; what lies above it is space
        // lost to placement or to rounding sizes up.
        std::printf("%zu tensors: live-bytes bound %lld; best fit %.3f x bound, buddy %.3f x bound\n", count,
                    static_cast<long long>(bound), double(normal_peak) / double(bound), double(buddy_peak) / double(bound));
        bench::report("best-fit allocator", best_fit, "malloc/free", libc);
        bench::report("buddy sizes + best-fit", buddy, "malloc/free", libc);
    }
    return 0;
}
