/*
 * Decides which inputs of a two-input MCU operator need a copy in the output's shape, lays those
 * copies out back to back in scratch, and turns the layout into record words. Layout offsets are
 * relative; they become absolute only when the words are formed, after placement.
 */
#include "mcu_words.hpp"

#include "common/shape_math.hpp"

namespace npu::firstgen {

bool needs_broadcast(const Dims& input, const Dims& output) {
    if (input.size() > output.size()) return true;
    Dims padded(output.size() - input.size(), 1);
    padded.insert(padded.end(), input.begin(), input.end());
    return padded != output;
}

// Inputs [3] and [2, 1] with output [2, 3] and 2-byte elements need two 12-byte copies: copy0 is
// 0, copy1 is 12, scratch_bytes 24 and flags 0x10001.
McuBroadcast mcu_broadcast(const Dims& input0, const Dims& input1, const Dims& output, int64_t element_bytes) {
    const int64_t copy = checked_mul(count_at_least_one(output), element_bytes);
    McuBroadcast b;
    if (needs_broadcast(input0, output)) {
        b.copy0 = b.scratch_bytes;
        b.scratch_bytes = checked_add(b.scratch_bytes, copy);
        b.flags += BROADCAST_INPUT0;
    }
    if (needs_broadcast(input1, output)) {
        b.copy1 = b.scratch_bytes;
        b.scratch_bytes = checked_add(b.scratch_bytes, copy);
        b.flags += BROADCAST_INPUT1;
    }
    return b;
}

std::array<int64_t, 3> mcu_words(const McuBroadcast& b, int64_t input0_offs, int64_t input1_offs, int64_t common_offs) {
    return {b.flags, b.copy0 == -1 ? input0_offs : checked_add(common_offs, b.copy0),
            b.copy1 == -1 ? input1_offs : checked_add(common_offs, b.copy1)};
}

}  // namespace npu::firstgen
