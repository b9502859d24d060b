// Large blocks of the C allocator mapped on their own, so that each goes back to the
// system when freed. Plain C++ (the C library's allocator settings).
//
// By default the GNU allocator maps a block of its own only above a threshold that it
// raises to the size of every mapped block freed (up to 32 MiB): after a compile frees
// its first large buffer (a run of the model file, a weight's copy), later buffers of
// that size come from the heap, where freed ones stay resident as holes between the
// parse's and the operators' blocks. A fixed threshold keeps every large buffer mapped,
// and the process's resident size follows what it holds.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace npu {

// Blocks from 1 MiB up: a model file's runs, weights and their copies.
constexpr std::size_t LARGE_BLOCK_BYTES = std::size_t(1) << 20;

// Fixes the allocator's threshold for mapping a block on its own at `threshold` bytes,
// for the rest of the process; false where the C library has no such setting or refuses
// the value (above 32 MiB).
inline bool map_large_blocks(std::size_t threshold = LARGE_BLOCK_BYTES) {
#if defined(__GLIBC__) && defined(M_MMAP_THRESHOLD)
    return threshold <= (std::size_t(1) << 30) && mallopt(M_MMAP_THRESHOLD, static_cast<int>(threshold)) == 1;
#else
    (void)threshold;
    return false;
#endif
}

// Gives the free pages of the allocator's heap back to the system: the blocks below the
// threshold that a released copy (a model's small weights, its graph) left as holes
// between live ones stay resident until the heap reuses them, and a process that loads
// a model again would hold the holes and the new copy side by side.
inline void give_back_free_pages() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

// Gives the whole pages inside [begin, begin + bytes) back to the system at once, without
// freeing the block they lie in: they read as zeros after. For the part of a block its
// holder has read for the last time (the pack's copy of a large weight, piece by piece),
// so that the block and what it is copied into never stand side by side. A page partly
// outside the range stays. Answers where the released pages end (`begin` when none went,
// or where the system has no such call): the next range given back starts there.
inline const char* release_pages(const void* begin, std::size_t bytes) {
    const char* from = static_cast<const char*>(begin);
#if defined(__linux__) && defined(MADV_DONTNEED)
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto start = reinterpret_cast<std::uintptr_t>(begin);
    const std::uintptr_t first = (start + page - 1) / page * page, last = (start + bytes) / page * page;
    if (last > first && madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED) == 0)
        return from + (last - start);
#else
    (void)bytes;
#endif
    return from;
}

}  // namespace npu
