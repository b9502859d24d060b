/*
 * Turns a chain into one convolution's dilations and padding through a series of refusals, each
 * returning nothing.
 */
#include "space_to_batch_dilation.hpp"

namespace npu::graphdef_driver::space_to_batch_dilation {
namespace {

bool all_ones(const std::vector<int64_t>& values) {
    for (int64_t v : values)
        if (v != 1) return false;
    return true;
}

}  // namespace

std::optional<Dilated> dilated_convolution(const Chain& chain) {
    if (!chain.data_format.empty() && chain.data_format != "NHWC") return std::nullopt;
    // The size test is needed beside all_ones, which is true of an empty list.
    if (chain.padding != "VALID" || chain.strides.size() != 4 || !all_ones(chain.strides)) return std::nullopt;
    if (!chain.dilations.empty() && (chain.dilations.size() != 4 || !all_ones(chain.dilations))) return std::nullopt;
    const char* padding = space_to_batch_padding(chain.space);
    if (!padding) return std::nullopt;
    // Blocks [2, 3] give dilations [1, 2, 3, 1], leaving batch and depth undilated.
    return Dilated{{1, chain.space.scatter_block[0], chain.space.scatter_block[1], 1}, padding};
}

}  // namespace npu::graphdef_driver::space_to_batch_dilation
