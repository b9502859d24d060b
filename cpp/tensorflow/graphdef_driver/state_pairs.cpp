/*
 * Compares each input after the first with the output one position earlier, as far as both lists
 * reach, and hands an unequal pair to fail with both shapes as text.
 */
#include "roles.hpp"

#include <algorithm>

#include "common/errors.hpp"

namespace npu::graphdef_driver {
namespace {

// A shape as the host prints a list of its dimensions, "None" without one.
std::string shape_text(const std::optional<ir::Shape>& shape) {
    if (!shape) return "None";
    std::string out = "[";
    for (size_t i = 0; i < shape->size(); ++i) out += (i ? ", " : "") + std::to_string((*shape)[i]);
    return out + "]";
}

}  // namespace

void check_state_pairs(const OperatorList& inputs, const OperatorList& outputs) {
    // The guard keeps size() - 1 from wrapping around on an empty list. With 3 inputs and 5
    // outputs, 2 pairs are compared: inputs[1] with outputs[0], inputs[2] with outputs[1].
    const size_t state_len = inputs.empty() ? 0 : inputs.size() - 1;
    const size_t pairs = std::min(state_len, outputs.size());
    for (size_t k = 0; k < pairs; ++k) {
        ir::Operator &in = *inputs[k + 1], &out = *outputs[k];
        const std::optional<ir::Shape> &in_shape = in.shape(), &out_shape = out.shape();
        // Two absent shapes compare equal and pass; an absent shape differs from any present one,
        // even an empty one.
        if (in_shape != out_shape)
            fail("[ERROR] state " + in.name_ + "(" + shape_text(in_shape) + ") and " + out.name_ + "(" +
                 shape_text(out_shape) + ") not match: the v120 target takes every input after the first (" +
                 inputs[0]->name_ + ", in the order the graph holds the inputs) as a recurrent state, paired in "
                 "order with the outputs from the first on, each of its state's shape; --target d180 compiles a "
                 "model of several inputs");
    }
}

}  // namespace npu::graphdef_driver
