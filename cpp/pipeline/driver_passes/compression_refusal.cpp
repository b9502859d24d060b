/*
 * Ends a compile with an error when a weight-compression switch is on, naming the switch, what it
 * compresses and the target.
 */
#include "compression_refusal.hpp"

#include "common/errors.hpp"

namespace npu::driver {

void refuse_weight_compression(const lower::WeightSettings& weights, const std::string& target) {
    struct Switch {
        const char* setting;
        const char* compresses;
        const lower::Checked<bool>& on;
    };
    const Switch switches[] = {
        {"COMPRESS_ENABLE", "the matrix multiplies' weights and the arithmetic's rows of ones", weights.compress_matmul},
        {"CONV2D_COMPRESS_ENABLE", "the convolutions' filters", weights.compress_conv2d},
    };
    // The switches are read in table order and the first one on ends the check: with both on, the
    // message names COMPRESS_ENABLE alone.
    for (const Switch& s : switches)
        if (s.on.get())
            fail("[ERROR] setting " + std::string(s.setting) + " compresses " + s.compresses + ", but no command of a " +
                 target + " image decompresses a weight stream (its commands would read the mask words as weights): "
                 "compile without " + s.setting);
}

}  // namespace npu::driver
