// The activation, pooling, fill and tensor-with-scalar commands: op commands built from typed requests.
// Plain C++.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "command_stream.hpp"

namespace npu::instr {

// An activation: its active_mode code, whether it reads a second input (PReLU) and an
// upper bound (ReLU, PReLU), and the fp16 parameters (the SELU constants).
struct ActiveMode {
    const char* name;
    int64_t id;
    bool two_inputs;
    bool reads_max_value;
    double para, para2, para3;
};

// SELU's parameters are its scale and scale x alpha (kept as the constant itself).
inline constexpr ActiveMode ACTIVE_MODES[] = {
    {"PRelu", 0, true, true, 0.0, 0.0, 0.0},
    {"Relu", 1, false, true, 0.0, 0.0, 0.0},
    {"Sigmoid", 2, false, false, 0.0, 0.0, 0.0},
    {"Tanh", 3, false, false, 0.0, 0.0, 0.0},
    {"Selu", 4, false, false, 1.0507009873554805, 1.7580993408473768, -1.7580993408473768},
};

// The mode called `name` ("PRelu", "Relu", "Sigmoid", "Tanh", "Selu"), or null.
const ActiveMode* find_active_mode(const std::string& name);
// The mode whose words carry `id`, or null.
constexpr const ActiveMode* active_mode_by_id(int64_t id) {
    for (const ActiveMode& m : ACTIVE_MODES)
        if (m.id == id) return &m;
    return nullptr;
}

struct ActiveRequest {
    const ActiveMode* mode = nullptr;
    int64_t cmd_addr = 0, out_addr = 0, length = 0, relu_max_value = 0;
    int64_t data0_addr = 0, data1_addr = 0;
    std::string data0_format, data1_format, out_format;
    double data0_scale = 0, data1_scale = 0, out_scale = 0;
};

// Appends the run of activation commands (flat tiling; none for no element).
void build_active(CommandStream& out, const ActiveRequest& r);

struct PoolRequest {
    int64_t cmd_addr, data_addr, out_addr;
    std::string out_format, data_format;
    double out_scale, data_scale;
    int64_t height, width, channel;
    int64_t mode, pool_height, pool_width, para;
    int64_t data_channel_bias_width, out_channel_bias_width, data_width_bias_width, out_width_bias_width;
};

// Appends the pooling commands, one per group of `unit` channels over the plane; a plane
// larger than one command holds fails with "[ERROR] height %d or width %d error".
void build_pool(CommandStream& out, const PoolRequest& r, int64_t unit);

struct FillRequest {
    int64_t cmd_addr, out_addr, length;
    std::string out_format;
};

// Appends the fill commands (flat tiling): zeros in the output format, the input being the
// parameter input `para_input_addr`.
void build_fill(CommandStream& out, const FillRequest& r, int64_t para_input_addr);

struct ScalarRequest {
    int64_t cmd_addr, data_addr, out_addr, length, mode, scalar;
    std::string data_format, out_format;
    double data_scale, out_scale;
};

// The tensor-with-scalar mode of "calc_type" ("Add" 0 ... "Minimum" 8) and the scalar-first
// one ("Sub"/"RSub" 1, "Div"/"RDiv"/"RealDiv" 3); an assertion without a message for others.
int64_t tensor_scalar_mode(const std::string& calc_type);
int64_t reversed_scalar_mode(const std::string& calc_type);

// Appends the tensor-with-scalar commands (flat tiling), the scalar in `para`.
void build_tensor_scalar(CommandStream& out, const ScalarRequest& r);
// Appends the scalar-first commands: input 0 the parameter input (fp16 `para`), input 1 the tensor.
void build_reversed_scalar(CommandStream& out, const ScalarRequest& r, int64_t para_input_addr);

// The conversions that involve fp32, each with its own table.
enum class F32Conversion { Fp32ToInt8, Fp32ToInt16, Int8ToFp32, Int16ToFp32, Fp16ToFp32 };

struct ConversionRequest {
    int64_t cmd_addr, data_addr, out_addr, length;
    double out_scale = 1.0, data_scale = 1.0;
};

// Appends the conversion commands (flat tiling by 32 elements, proc 7); the fp16-to-fp32
// conversion carries no scales.
void build_f32_conversion(CommandStream& out, F32Conversion kind, const ConversionRequest& r);

// The channel kinds: a tensor with one vector (TensorVector) or two (batch norm) of one
// element per channel; channel tiling, the vectors' addresses advancing with the slice.
struct Operand {
    const char* addr_key;
    const char* format_key;
    const char* scale_key;
    const char* addr_field;
    const char* format_field;
    const char* scale_field;
    int64_t addr = 0;
    std::string format;
    double scale = 0.0;
};

struct ChannelRequest {
    int64_t cmd_addr = 0;
    std::vector<int64_t> shape;
    int64_t mode = -1;                // tensor_vector_proc_mode, or -1 for the batch norm
    std::vector<Operand> inputs;      // the tensor first, then its per-channel vectors
    Operand output{"out_addr", "out_format", "out_scale", "out_addr", "out_format", "out_scale", 0, {}, 0.0};
};

// Input `i` (0 the tensor, 1 and 2 its vectors) of a channel request: its keys and fields.
Operand channel_input(int i);

// The mode of "calc_type" ("Add"/"AddV2"/"BiasAdd" 0, "Sub" 1, "Mul" 2, "Div" 3); an
// assertion without a message for others.
int64_t tensor_vector_mode(const std::string& calc_type);

// Appends the commands of the request, one per group of `unit` channels.
void build_tensor_vector(CommandStream& out, const ChannelRequest& r, int64_t unit);
void build_batch_norm(CommandStream& out, const ChannelRequest& r, int64_t unit);

}  // namespace npu::instr
