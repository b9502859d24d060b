// Large blocks of the Python host on transparent huge pages. Host edge: include it only
// from module.cpp, bind_*.cpp and the other files that already reach the host.
//
// A bytes object that the protobuf library copies a GraphDef's tensor content into is a
// fresh block of the host's allocator: tens of MiB of anonymous memory that the kernel
// otherwise faults in 4 KiB at a time, which costs more than copying the bytes. numpy
// asks for huge pages on its own large arrays; HugePageBlocks does the same for the
// host's blocks made while it lives, by hinting them with madvise(MADV_HUGEPAGE).
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "host/python_host.hpp"

namespace npu {

class HugePageBlocks {
public:
    // Blocks from this size up are hinted, as numpy hints its arrays from 4 MiB.
    static constexpr size_t LARGE_BLOCK = size_t(1) << 22;

    // Wraps the host's raw allocator (through which every large host block is made) for
    // the scope, with the GIL held. Only the hint is added: each block still comes from,
    // and goes back to, the allocator that was there, so a block made inside the scope
    // may be freed outside it. Nested scopes leave the outer wrapper in place.
    HugePageBlocks() {
        if (depth()++ > 0) return;
        PyMem_GetAllocator(PYMEM_DOMAIN_RAW, &previous());
        // The wrapper keeps the previous context, so a thread that reads the pair half
        // changed (the raw domain runs without the GIL) still calls a working pair.
        PyMemAllocatorEx hinted = previous();
        hinted.malloc = &hinted_malloc;
        PyMem_SetAllocator(PYMEM_DOMAIN_RAW, &hinted);
    }
    ~HugePageBlocks() {
        if (--depth() > 0) return;
        PyMem_SetAllocator(PYMEM_DOMAIN_RAW, &previous());
    }
    HugePageBlocks(const HugePageBlocks&) = delete;
    HugePageBlocks& operator=(const HugePageBlocks&) = delete;

    // Hints the whole pages of [block, block + size) for huge pages; a refusal of the
    // kernel (no such support) leaves them as they are.
    static void hint(void* block, size_t size) {
        static const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
        const uintptr_t begin = (reinterpret_cast<uintptr_t>(block) + page - 1) & ~(page - 1);
        const uintptr_t end = (reinterpret_cast<uintptr_t>(block) + size) & ~(page - 1);
#ifdef MADV_HUGEPAGE
        if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#endif
    }

private:
    static int& depth() {
        static int d = 0;
        return d;
    }
    static PyMemAllocatorEx& previous() {
        static PyMemAllocatorEx p{};
        return p;
    }
    static void* hinted_malloc(void* ctx, size_t size) {
        void* block = previous().malloc(ctx, size);
        if (block && size >= LARGE_BLOCK) hint(block, size);
        return block;
    }
};

}  // namespace npu
