/*
 * Appends convolution, depthwise and in-place ReLU commands to a run. Each lowering takes the next
 * command address, checks shapes against the command fields, fills one request, and uses that same
 * request both to build the words and to count the traffic. The depthwise path may put a transpose
 * before and after its command, passing data through the planar and result buffers. The row and
 * column checks for weights stand apart and append nothing.
 */
#include "convolution.hpp"

#include "commands/instr_gen/conv_cmd.hpp"
#include "commands/instr_gen/depthwise_cmd.hpp"
#include "commands/instr_gen/op_kinds.hpp"
#include "commands/instr_gen/request_traffic.hpp"
#include "commands/instr_gen/tables_mac.hpp"
#include "common/errors.hpp"
#include "common/hardware_limits.hpp"
#include "common/shape_math.hpp"
#include "dimension_limits.hpp"

namespace npu::lower {
namespace {

constexpr const char* MAC_FORMAT = "int16";  // what a request without formats is given
constexpr const char* OP_FORMAT = "fp16";

// Moves the channels forward: {1, 224, 200, 3} becomes {1, 3, 224, 200}.
Shape nchw(const Shape& s) {
    if (s.size() != 4) fail("[BUG] an NHWC shape has 4 entries");
    return {s[0], s[3], s[1], s[2]};
}

// The sides of a convolution's input and output maps within the fields of the convolution
// command (NHWC shapes; its output channels are checked where the layer is made,
// check_weight_cols).
void check_convolution_sides(const Shape& data, const Shape& out) {
    if (data.size() != 4 || out.size() != 4) return;  // the generator refuses those
    const char* engine = "the NPU's convolution commands";
    const std::string smaller = "give it a smaller input (a pooling or a strided layer before it)";
    check_dimension(data[1], NPU_FIELD(instr::tables::CONV2D, "data_height"), "its input is", "rows high", engine, smaller);
    check_dimension(data[2], NPU_FIELD(instr::tables::CONV2D, "data_width"), "its input is", "positions wide", engine,
                    smaller);
    check_dimension(out[1], NPU_FIELD(instr::tables::CONV2D, "out_height"), "its output is", "rows high", engine, smaller);
    check_dimension(out[2], NPU_FIELD(instr::tables::CONV2D, "out_width"), "its output is", "positions wide", engine,
                    smaller);
}

// A depthwise convolution's channels and maps within the fields of its command and of the
// transposes that bring its data to the planar form it reads (NHWC shapes).
void check_depthwise_map(const Shape& in, const Shape& out, int64_t channel, int64_t multi_channel) {
    if (in.size() != 4 || out.size() != 4) return;  // the generator refuses those
    const char* engine = "the NPU's depthwise convolution commands";
    const instr::Field& channels = NPU_FIELD(instr::tables::DS_CONV2D, "channel");
    check_dimension(channel, channels, "its input has", "channels", engine,
                    "split the input into parts of " + std::to_string(largest_in(channels)) +
                        " channels or fewer, each with its filters, and concatenate the results along the channels");
    // Must agree with the test in depthwise() that adds the closing transpose; with one channel
    // and one output per channel the two layouts are the same, and the transpose fields set no
    // limit.
    if (checked_mul(channel, multi_channel) <= 1) return;  // no transpose
    const instr::Field& columns = NPU_FIELD(instr::tables::TRANSPOSE, "total_col");
    const instr::Field& rows = NPU_FIELD(instr::tables::TRANSPOSE, "total_row");
    check_dimension(out[3], columns, "it gives", "output channels", engine,
                    "split the input into parts of fewer channels, each with its filters, so that each gives " +
                        std::to_string(largest_in(columns)) + " output channels or fewer");
    const std::string smaller = "give it a smaller input (a pooling or a strided layer before it)";
    // The field holds height times width, so two modest sides can still be too much together: 300
    // x 300 makes 90,000 positions.
    check_dimension(checked_mul(in[1], in[2]), rows, "its input's map holds",
                    "positions (height " + std::to_string(in[1]) + " x width " + std::to_string(in[2]) + ")", engine,
                    smaller);
    check_dimension(checked_mul(out[1], out[2]), rows, "its output's map holds",
                    "positions (height " + std::to_string(out[1]) + " x width " + std::to_string(out[2]) + ")", engine,
                    smaller);
}

}  // namespace

void conv2d(CommandRun& run, const Conv2dOperands& c, const ConvWindow& w, const Settings& s) {
    instr::ConvRequest r;
    // Taken before build_conv appends words, because the address follows from the stream's current
    // length.
    r.cmd_addr = run.next_cmd_addr();
    check_command_address("Conv2D", r.cmd_addr);
    check_dimensions("Conv2D", "data_shape", c.data_shape);
    check_dimensions("Conv2D", "weight_shape", c.weight_shape);
    check_dimensions("Conv2D", "out_shape", c.out_shape);
    // Runs after the general checks, so a negative side or one of 2^32 or more is refused there
    // first, with the shape's key named.
    check_convolution_sides(c.data_shape, c.out_shape);
    r.data_addr = c.data_addr;
    r.weight_addr = c.weight_addr;
    r.out_addr = c.out_addr;
    r.use_bias = c.use_bias;
    r.data_shape = c.data_shape;
    r.weight_shape = c.weight_shape;
    r.out_shape = c.out_shape;
    r.data_format = r.weight_format = r.out_format = MAC_FORMAT;
    // The request takes these by position, so the order matters: dilations, strides, then top,
    // bottom, left and right padding. Swapping two entries would still compile and would give
    // another geometry.
    const int64_t geometry[8] = {w.dilation_height, w.dilation_width, w.stride_height, w.stride_width,
                                 w.pad_top,         w.pad_bottom,     w.pad_left,      w.pad_right};
    std::copy(geometry, geometry + 8, r.geometry);
    instr::build_conv(run.stream(), r, false, s.mac, false);
    run.count(instr::traffic::of_conv(r, false));
}

int64_t largest_weight_rows(const Settings& s) { return limits::largest_weight_rows(s.mac.row_unit); }

void check_weight_rows(const std::string& node, int64_t inputs, const Settings& s) {
    const int64_t largest = largest_weight_rows(s);
    // The largest count itself passes. With a row unit of 64 it is 255 x 64 = 16,320 inputs, and
    // 16,321 is refused.
    if (inputs > largest) fail(limits::weight_rows_refusal(node, inputs, largest));
}

int64_t conv_col_unit(const Settings& s) { return s.mac.col_unit_16bit; }

// The caller passes the column unit, so that layers whose commands use different units can share
// the check; conv_col_unit gives the one for conv2d.
void check_weight_cols(const std::string& node, int64_t outputs, int64_t col_unit) {
    const int64_t largest = limits::largest_weight_cols(col_unit);
    if (outputs > largest) fail(limits::weight_cols_refusal(node, outputs, largest));
}

DepthwiseCommand depthwise(CommandRun& run, const DepthwiseOperands& d, const ConvWindow& w, const Settings& s) {
    if (d.weight_shape.size() != 4) fail("[BUG] a depthwise filter has 4 entries");
    // The filter is [kh, kw, C, M]: {3, 3, 32, 2} means 32 input channels with 2 outputs for each.
    const int64_t channel = d.weight_shape[2], multi_channel = d.weight_shape[3];
    const Shape& in = d.in_shape;
    const Shape& out = d.out_shape;
    // These defaults stand when C and M are both 1: the command then reads the input and writes
    // the output directly.
    int64_t ds_in = d.data_addr, ds_out = d.out_addr;
    check_depthwise_map(in, out, channel, multi_channel);
    // With C = 32 and M = 1 the input is transposed to planar_addr and the result goes to
    // result_addr. With C = 1 and M = 4 the input is already planar, so only the result needs its
    // own buffer for the closing transpose.
    if (channel > 1) {
        transpose(run, d.data_addr, d.planar_addr, in.at(0), checked_mul(in.at(1), in.at(2)), in.at(3), s);
        ds_in = d.planar_addr;
        ds_out = d.result_addr;
    } else if (multi_channel > 1) {
        ds_out = d.result_addr;
    }
    instr::DsRequest r;
    // Asked only after the input's transpose is in the stream, since those words push this command
    // further on.
    r.cmd_addr = run.next_cmd_addr();
    check_command_address("DepthwiseConv2d", r.cmd_addr);
    // The request wants the channels apart from the sides, so both maps are reordered first; the
    // filter keeps its own order.
    const Shape data_shape = nchw(in), out_shape = nchw(out);
    check_dimensions("DepthwiseConv2d", "data_shape", data_shape);
    check_dimensions("DepthwiseConv2d", "weight_shape", d.weight_shape);
    check_dimensions("DepthwiseConv2d", "out_shape", out_shape);
    r.data_addr = ds_in;
    r.weight_addr = d.weight_addr;
    r.out_addr = ds_out;
    r.use_bias = d.use_bias;
    r.batch = data_shape[0];
    r.channel = data_shape[1];
    r.data_height = data_shape[2];
    r.data_width = data_shape[3];
    r.out_batch = out_shape[0];
    r.out_channel = out_shape[1];
    r.out_height = out_shape[2];
    r.out_width = out_shape[3];
    r.weight_shape = d.weight_shape;
    r.stride_height = w.stride_height;
    r.stride_width = w.stride_width;
    r.padding_top = w.pad_top;
    r.padding_bottom = w.pad_bottom;
    r.padding_left = w.pad_left;
    r.padding_right = w.pad_right;
    r.data_format = r.weight_format = r.out_format = MAC_FORMAT;
    instr::build_ds_conv2d(run.stream(), r, s.mac.row_unit, s.col_unit_by_switch(), s.mac_num);
    run.count(instr::traffic::of_ds_conv2d(r));
    // For dimensions of 1 or more this holds exactly when ds_out was moved to result_addr above,
    // so a planar result is brought back into out_addr and a direct one is left alone.
    if (checked_mul(channel, multi_channel) > 1)
        transpose(run, ds_out, d.out_addr, out.at(0), out.at(3), checked_mul(out.at(1), out.at(2)), s);
    // The address is that of the depthwise command itself, which lies behind the input's transpose
    // when there is one, and the two data addresses are the ones it really uses.
    return {r.cmd_addr, ds_in, ds_out};
}

void relu_in_place(CommandRun& run, int64_t addr, const Shape& shape) {
    instr::ActiveRequest r;
    r.cmd_addr = run.next_cmd_addr();
    check_command_address("Active", r.cmd_addr);
    check_dimensions("Active", "shape", shape);
    r.mode = instr::find_active_mode("Relu");
    // Input and output share one address, so the activation overwrites the tensor and needs no
    // second buffer.
    r.data0_addr = r.out_addr = addr;
    // The activation works element by element, so the shape is flattened: {1, 8, 8, 16} gives
    // 1,024 elements.
    r.length = count_at_least_one(shape);
    r.relu_max_value = 0;
    r.data0_format = r.out_format = OP_FORMAT;
    r.data0_scale = r.out_scale = 1.0;
    instr::build_active(run.stream(), r);
    run.count(instr::traffic::of_active(r));
}

}  // namespace npu::lower
