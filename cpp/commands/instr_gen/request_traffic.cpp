/*
 * Counts the bytes each kind of request reads and writes, booking every transfer under its address
 * in a Traffic. Most functions derive the counts from the shapes and formats of a typed request;
 * of_reduce instead decodes finished command words, so partial results passing through the
 * temporary buffer are included. The convolution, transpose and fc counts take element sizes from
 * element_bytes, while the op commands look them up by format.
 */
#include "request_traffic.hpp"

#include "common/shape_math.hpp"
#include "op_words.hpp"
#include "tables_data_move.hpp"

namespace npu::instr::traffic {
namespace {

// Every name other than "int8" counts as 2 bytes; nothing is refused here.
int64_t element_bytes(const std::string& format) { return format == "int8" ? 1 : 2; }

}  // namespace

// The input channels come from the weights, not from the data shape, and deconv swaps the last two
// weight entries. Weights {3, 3, 4, 16} mean 4 channels in and 16 out for a convolution, 16 in and
// 4 out for a deconv. With an 8 x 8 int16 input and batch 1, that convolution reads 1 x 8 x 8 x 4
// x 2 = 512 bytes of data.
Traffic of_conv(const ConvRequest& r, bool deconv) {
    const int64_t in_channel = mac::entry(r.weight_shape, deconv ? 3 : 2, "weight_shape");
    const int64_t out_channel = mac::entry(r.weight_shape, deconv ? 2 : 3, "weight_shape");
    const int64_t batch = mac::entry(r.data_shape, 0, "data_shape");
    Traffic t;
    t.add_read(r.data_addr, checked_mul(checked_mul(checked_mul(batch, mac::entry(r.data_shape, 1, "data_shape")),
                                                    checked_mul(mac::entry(r.data_shape, 2, "data_shape"), in_channel)),
                                        element_bytes(r.data_format)));
    t.add_read(r.weight_addr, checked_mul(count_at_least_one(r.weight_shape), element_bytes(r.weight_format)));
    t.add_write(r.out_addr, checked_mul(checked_mul(checked_mul(batch, mac::entry(r.out_shape, 1, "out_shape")),
                                                    checked_mul(mac::entry(r.out_shape, 2, "out_shape"), out_channel)),
                                        element_bytes(r.out_format)));
    return t;
}

Traffic of_ds_conv2d(const DsRequest& r) {
    Traffic t;
    t.add_read(r.data_addr, checked_mul(checked_mul(checked_mul(r.batch, r.channel), checked_mul(r.data_height, r.data_width)),
                                        element_bytes(r.data_format)));
    // Weights are counted as kernel height x kernel width x output channels, with no input-channel
    // factor as in of_conv.
    t.add_read(r.weight_addr,
               checked_mul(checked_mul(mac::entry(r.weight_shape, 0, "weight_shape"), mac::entry(r.weight_shape, 1, "weight_shape")),
                           checked_mul(r.out_channel, element_bytes(r.weight_format))));
    t.add_write(r.out_addr, checked_mul(checked_mul(checked_mul(r.out_batch, r.out_channel), checked_mul(r.out_height, r.out_width)),
                                        element_bytes(r.out_format)));
    return t;
}

Traffic of_transpose(const TransposeRequest& r) {
    // One count serves both directions, because a transpose changes neither the number of elements
    // nor their format.
    const int64_t bytes = checked_mul(checked_mul(r.batch, r.total_row), checked_mul(r.total_col, element_bytes(r.data_format)));
    Traffic t;
    t.add_read(r.data_addr, bytes);
    t.add_write(r.out_addr, bytes);
    return t;
}

Traffic of_active(const ActiveRequest& r) {
    Traffic t;
    t.add_read(r.data0_addr, checked_mul(r.length, op::require_format(r.data0_format, "in0_format").size));
    // The second input, and its format, is looked at only when the mode is set and takes two
    // inputs.
    if (r.mode && r.mode->two_inputs)
        t.add_read(r.data1_addr, checked_mul(r.length, op::require_format(r.data1_format, "in1_format").size));
    t.add_write(r.out_addr, checked_mul(r.length, op::require_format(r.out_format, "out_format").size));
    return t;
}

namespace {
// Element count times the size of the format. The field name is handed to require_format along
// with the format.
int64_t bytes_of(int64_t count, const std::string& format, const char* field) {
    return checked_mul(count, op::require_format(format, field).size);
}
}  // namespace

// Only the tensor is counted; the scalar operand adds no read.
Traffic of_scalar(const ScalarRequest& r) {
    Traffic t;
    t.add_read(r.data_addr, bytes_of(r.length, r.data_format, "in_format"));
    t.add_write(r.out_addr, bytes_of(r.length, r.out_format, "out_format"));
    return t;
}

Traffic of_element_wise(const ElementWiseRequest& r) {
    Traffic t;
    t.add_read(r.data0_addr, bytes_of(r.length, r.data0_format, "in0_format"));
    t.add_read(r.data1_addr, bytes_of(r.length, r.data1_format, "in1_format"));
    t.add_write(r.out_addr, bytes_of(r.length, r.out_format, "out_format"));
    return t;
}

Traffic of_squared_difference(const SquaredDifferenceRequest& r) {
    // The temporary buffer holds the difference in the output format, so one size covers all its
    // transfers. 100 fp16 elements give 200 bytes written to it, 400 read back and 200 written as
    // output.
    const int64_t out_bytes = bytes_of(r.length, r.out_format, "out_format");
    Traffic t;
    t.add_read(r.data0_addr, bytes_of(r.length, r.data0_format, "in0_format"));
    t.add_read(r.data1_addr, bytes_of(r.length, r.data1_format, "in1_format"));
    t.add_write(r.tmp_addr, out_bytes);
    t.add_read(r.tmp_addr, checked_mul(2, out_bytes));
    t.add_write(r.out_addr, out_bytes);
    return t;
}

Traffic of_channel(const ChannelRequest& r) {
    Traffic t;
    const int64_t n = count_at_least_one(r.shape);
    // The last dimension is the channel count; an empty shape counts as one channel. For shape {2,
    // 3, 4} the first input is read as 24 elements and each further input as 4.
    const int64_t c = r.shape.empty() ? 1 : r.shape.back();
    for (size_t i = 0; i < r.inputs.size(); ++i)
        t.add_read(r.inputs[i].addr, bytes_of(i == 0 ? n : c, r.inputs[i].format, "in_format"));
    t.add_write(r.output.addr, bytes_of(n, r.output.format, "out_format"));
    return t;
}

Traffic of_pool(const PoolRequest& r) {
    Traffic t;
    const int64_t in_elems = checked_mul(checked_mul(r.height, r.width), r.channel);
    // Windows do not overlap and incomplete ones are dropped: a 7 x 7 plane with 2 x 2 windows
    // gives 3 x 3 = 9. The test on the pool sizes avoids a division by zero and counts no windows
    // instead.
    const int64_t windows =
        r.pool_height > 0 && r.pool_width > 0 ? (r.height / r.pool_height) * (r.width / r.pool_width) : 0;
    t.add_read(r.data_addr, in_elems * op::require_format(r.data_format, "in_format").size);
    t.add_write(r.out_addr, windows * r.channel * op::require_format(r.out_format, "out_format").size);
    return t;
}

Traffic of_fill(const FillRequest& r) {
    Traffic t;
    // An empty fill records nothing, and its format is not looked up.
    if (r.length > 0) t.add_write(r.out_addr, r.length * op::require_format(r.out_format, "out_format").size);
    return t;
}

Traffic of_copy(const copy::CopyRequest& r) {
    const int64_t n = count_at_least_one(r.shape);
    // These lookups can come back empty for a format they do not know, hence the fallback size
    // below.
    const auto in_format = copy::op_format(r.data_format);
    const auto out_format = copy::op_format(r.out_format);
    Traffic t;
    t.add_read(r.data_addr, n * (in_format ? in_format->size : 2));
    t.add_write(r.out_addr, n * (out_format ? out_format->size : 2));
    return t;
}

Traffic of_reduce(const std::vector<uint32_t>& words) {
    // Indexed by the format code in the command, which must be 0 to 3. Code 0 has to stay the fp16
    // size, as reduce_cmd.cpp writes its partial results with that code.
    static constexpr int64_t SIZE_OF_CODE[] = {op::F16_SIZE, op::INT8_SIZE, op::INT16_SIZE, op::INT16_SIZE};
    // Reads one field of the command starting at word `at`: masks its bits, then shifts them down
    // to bit 0.
    auto get = [&](size_t at, const Field& f) -> int64_t {
        return (words[at + static_cast<size_t>(f.word)] & f.mask()) >> f.begin;
    };
    Traffic t;
    // Steps through whole commands; leftover words too few for a command are ignored.
    for (size_t at = 0; at + op::INS_NUM <= words.size(); at += op::INS_NUM) {
        const int64_t h = get(at, NPU_FIELD(tables::REDUCE, "height"));
        const int64_t w = get(at, NPU_FIELD(tables::REDUCE, "width"));
        const int64_t c = get(at, NPU_FIELD(tables::REDUCE, "channel"));
        // Axis 0 leaves one result per position, axis 1 one per row and channel. Reducing 200 int8
        // values to one int8 takes three commands: they read 192, 8 and 4 x 2 = 8 bytes and write
        // 6, 2 and 1.
        const int64_t results = get(at, NPU_FIELD(tables::REDUCE, "reduce_axis")) == 0 ? h * w : h * c;
        const int64_t in_size = SIZE_OF_CODE[get(at, NPU_FIELD(tables::REDUCE, "in_format"))];
        t.add_read(get(at, NPU_FIELD(tables::REDUCE, "data_addr")), h * w * c * in_size);
        t.add_write(get(at, NPU_FIELD(tables::REDUCE, "out_addr")),
                    results * SIZE_OF_CODE[get(at, NPU_FIELD(tables::REDUCE, "out_format"))]);
    }
    return t;
}

// K comes from the weights and only the batch from the data shape. Batch 4 with [32, 10] int16
// weights and int16 data reads 256 and 640 bytes and writes 80 for an int16 output.
Traffic of_fc(const FcRequest& r) {
    const int64_t batch = mac::entry(r.data_shape, 0, "data_shape");
    const int64_t k = mac::entry(r.weight_shape, 0, "weight_shape");
    const int64_t n = mac::entry(r.weight_shape, 1, "weight_shape");
    Traffic t;
    t.add_read(r.data_addr, batch * k * element_bytes(r.data_format));
    t.add_read(r.weight_addr, k * n * element_bytes(r.weight_format));
    t.add_write(r.out_addr, batch * n * element_bytes(r.out_format));
    return t;
}

}  // namespace npu::instr::traffic
