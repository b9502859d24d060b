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

#if defined(__GLIBC__)
#include <malloc.h>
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

}  // namespace npu
