/*
 * Turns a max or average pooling into a command request in two steps. `window_pool` fills a
 * `PoolForm` with the window and with strides for dense input and output; `pool` then checks that
 * form against the command's field limits, copies it into a `PoolRequest` and has it written into
 * the run's stream. The command address is unknown until `pool` takes it from the run, so the form
 * is passed by reference and carries the address back to the caller. The checks come before the
 * request is built, and the traffic is counted from that same request.
 */
#include "pooling.hpp"

#include "commands/instr_gen/op_kinds.hpp"
#include "commands/instr_gen/request_traffic.hpp"
#include "commands/instr_gen/tables_data_move.hpp"
#include "common/errors.hpp"
#include "common/fp16.hpp"
#include "common/shape_math.hpp"
#include "dimension_limits.hpp"

namespace npu::lower {
namespace {

constexpr const char* FORMAT = "fp16";

void require_nhwc(const Shape& shape) {
    if (shape.size() != 4) fail("[BUG] a pooling reads an NHWC input of 4 dimensions");
}

// The rows (batch x height) and the width of the input within the pooling command's plane:
// one command pools the whole map.
void check_map_sides(const Shape& shape, int64_t pool_height, int64_t pool_width, const char* engine) {
    // The advice in the messages rounds the field's largest value down to whole windows, so that
    // no window straddles two parts: a largest value of 100 and a window of 3 would suggest 99.
    const instr::Field& height = NPU_FIELD(instr::tables::POOL, "height");
    const instr::Field& width = NPU_FIELD(instr::tables::POOL, "width");
    const int64_t rows = checked_mul(shape[0], shape[1]);
    check_dimension(rows, height, "its input is",
                    "rows high (batch " + std::to_string(shape[0]) + " x height " + std::to_string(shape[1]) + ")",
                    engine,
                    "split the input along its height (or its batch) into parts of " +
                        std::to_string(largest_in(height) / pool_height * pool_height) +
                        " rows or fewer, a whole number of windows each, pool each and concatenate the results");
    check_dimension(shape[2], width, "its input is", "positions wide", engine,
                    "split the input along its width into parts of " +
                        std::to_string(largest_in(width) / pool_width * pool_width) +
                        " positions or fewer, a whole number of windows each, pool each and concatenate the results");
}

}  // namespace

PoolForm window_pool(bool average, int64_t data_addr, int64_t out_addr, const Shape& shape, int64_t pool_height,
                     int64_t pool_width) {
    require_nhwc(shape);
    // A side of zero would otherwise reach the divisions by the window's sides, here and in
    // `check_map_sides`.
    if (pool_height < 1 || pool_width < 1) fail("[BUG] a pooling window has a side of 1 or more");
    PoolForm f;
    f.average = average;
    f.data_addr = data_addr;
    f.out_addr = out_addr;
    f.shape = shape;
    f.pool_height = pool_height;
    f.pool_width = pool_width;
    // A 2 x 3 window stores the fp16 code of 6.0. A maximum leaves the field at 0.
    if (average) f.pool_h_w = fp16::from_float(static_cast<float>(checked_mul(pool_height, pool_width)));
    f.data_channel_bias_width = f.out_channel_bias_width = shape[3];
    f.data_width_bias_width = shape[2];
    // The division rounds down: a width of 7 with windows of 2 gives output rows of 3 pixels.
    f.out_width_bias_width = shape[2] / pool_width;
    return f;
}

void pool(CommandRun& run, PoolForm& f, const Settings& s) {
    f.cmd_addr = run.next_cmd_addr();
    check_command_address("Pool", f.cmd_addr);
    check_dimensions("Pool", "shape", f.shape);
    // Checked again because a form can be filled without `window_pool`, and the code below indexes
    // all four dimensions.
    require_nhwc(f.shape);
    const char* engine = "the NPU's pooling commands";
    check_map_rows(instr::tables::POOL, f.data_width_bias_width, f.data_channel_bias_width, f.pool_width, engine,
                   "the input");
    check_map_sides(f.shape, f.pool_height, f.pool_width, engine);
    instr::PoolRequest r;
    r.cmd_addr = f.cmd_addr;
    r.data_addr = f.data_addr;
    r.out_addr = f.out_addr;
    r.data_format = r.out_format = FORMAT;
    r.data_scale = r.out_scale = 1.0;
    // The batch is stacked along the height, so [2, 8, 8, 16] is pooled as one map 16 rows high.
    r.height = checked_mul(f.shape[0], f.shape[1]);
    r.width = f.shape[2];
    r.channel = f.shape[3];
    r.mode = f.average ? 1 : 0;
    r.para = f.average ? f.pool_h_w : 0;
    r.pool_height = f.pool_height;
    r.pool_width = f.pool_width;
    r.data_channel_bias_width = f.data_channel_bias_width;
    r.out_channel_bias_width = f.out_channel_bias_width;
    r.data_width_bias_width = f.data_width_bias_width;
    r.out_width_bias_width = f.out_width_bias_width;
    instr::build_pool(run.stream(), r, s.op_unit_channel);
    run.count(instr::traffic::of_pool(r));
}

}  // namespace npu::lower
