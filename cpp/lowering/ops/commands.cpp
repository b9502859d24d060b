// The one-command builders of the element-wise plans.
#include "commands.hpp"

namespace npu::lower::ops {

// Fills an element-wise form from its arguments, places it in the run, and hands the same form
// back so a caller can keep what was placed. Addresses pass through unchanged.
ScalarForm scalar_command(CommandRun& run, bool scalar_first, const std::string& calc_type, int64_t scalar,
                          int64_t data_addr, int64_t out_addr, const Shape& shape) {
    ScalarForm f;
    f.scalar_first = scalar_first;
    f.calc_type = calc_type;
    f.data_addr = data_addr;
    f.out_addr = out_addr;
    f.scalar = scalar;
    f.shape = shape;
    tensor_scalar(run, f);
    return f;
}

// One `shape` serves the whole command; a GRU step passes {1, hidden} with `per_channel` false and
// drops the returned form.
BinaryForm binary_command(CommandRun& run, bool per_channel, const std::string& calc_type, int64_t data0_addr,
                          int64_t data1_addr, int64_t out_addr, const Shape& shape, const Settings& s) {
    BinaryForm f;
    f.per_channel = per_channel;
    f.calc_type = calc_type;
    f.data0_addr = data0_addr;
    f.data1_addr = data1_addr;
    f.out_addr = out_addr;
    f.shape = shape;
    tensor_binary(run, f, s);
    return f;
}

}  // namespace npu::lower::ops
