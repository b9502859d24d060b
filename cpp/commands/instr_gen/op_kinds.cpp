#include "op_kinds.hpp"

#include "common/shape_math.hpp"
#include "op_tiler.hpp"
#include "op_words.hpp"
#include "tables_data_move.hpp"
#include "tables_op.hpp"

namespace npu::instr {
namespace {

constexpr int64_t ACTIVE_PROC = 0;
constexpr double SELU_SCALE = 1.0507009873554805;
constexpr double SELU_SCALE_ALPHA = 1.7580993408473768;  // scale x alpha, kept as the constant itself

constexpr ActiveMode ACTIVE_MODES[] = {
    {"PRelu", 0, true, true, 0.0, 0.0, 0.0},
    {"Relu", 1, false, true, 0.0, 0.0, 0.0},
    {"Sigmoid", 2, false, false, 0.0, 0.0, 0.0},
    {"Tanh", 3, false, false, 0.0, 0.0, 0.0},
    {"Selu", 4, false, false, SELU_SCALE, SELU_SCALE_ALPHA, -SELU_SCALE_ALPHA},
};

constexpr int64_t POOL_PROC = 1;

constexpr int64_t FILL_PROC = 2;

}  // namespace

const ActiveMode* find_active_mode(const std::string& name) {
    for (const ActiveMode& m : ACTIVE_MODES)
        if (name == m.name) return &m;
    return nullptr;
}

void build_active(CommandStream& out, const ActiveRequest& r) {
    const auto blocks = tiling::flat_blocks(r.length, tiling::UNIT_CHANNEL, tiling::UNIT_WIDTH, tiling::UNIT_HEIGHT);
    if (blocks.empty()) return;
    const bool two = r.mode->two_inputs;
    const op::Format f0 = op::require_format(r.data0_format, "in0_format");
    const op::Format f1 = two ? op::require_format(r.data1_format, "in1_format") : op::Format{};
    const op::Format fo = op::require_format(r.out_format, "out_format");
    const uint32_t out_scale = op::scale_word(r.out_scale);
    const uint32_t in0_scale = op::scale_word(r.data0_scale);
    const uint32_t in1_scale = two ? op::scale_word(r.data1_scale) : 0;
    for (const tiling::Block& b : blocks) {
        uint32_t* w = op::add_op(out);
        pack(w, NPU_FIELD(tables::ACTIVE, "in0_format"), f0.code);
        if (two) pack(w, NPU_FIELD(tables::ACTIVE, "in1_format"), f1.code);
        pack(w, NPU_FIELD(tables::ACTIVE, "out_format"), fo.code);
        if (two) op::put_head<tables::ACTIVE>(w, b.index, r.cmd_addr, op::Clear::TwoInputs);
        else op::put_head<tables::ACTIVE>(w, b.index, r.cmd_addr, op::Clear::OneInput);
        pack(w, NPU_FIELD(tables::ACTIVE, "data0_addr"), op::element_address(r.data0_addr, b.offset, f0.size));
        if (two) pack(w, NPU_FIELD(tables::ACTIVE, "data1_addr"), op::element_address(r.data1_addr, b.offset, f1.size));
        pack(w, NPU_FIELD(tables::ACTIVE, "out_addr"), op::element_address(r.out_addr, b.offset, fo.size));
        pack(w, NPU_FIELD(tables::ACTIVE, "active_mode"), r.mode->id);
        pack(w, NPU_FIELD(tables::ACTIVE, "proc_type"), ACTIVE_PROC);
        op::put_dense_block<tables::ACTIVE>(w, b.height, b.width, b.channel);
        pack(w, NPU_FIELD(tables::ACTIVE, "relu_max_value"), r.relu_max_value);
        if (!two) {
            pack(w, NPU_FIELD(tables::ACTIVE, "para"), op::half_word(r.mode->para));
            pack(w, NPU_FIELD(tables::ACTIVE, "para2"), op::half_word(r.mode->para2));
            pack(w, NPU_FIELD(tables::ACTIVE, "para3"), op::half_word(r.mode->para3));
        }
        pack(w, NPU_FIELD(tables::ACTIVE, "out_scale"), out_scale);
        pack(w, NPU_FIELD(tables::ACTIVE, "in0_scale"), in0_scale);
        if (two) pack(w, NPU_FIELD(tables::ACTIVE, "in1_scale"), in1_scale);
    }
}

void build_pool(CommandStream& out, const PoolRequest& r, int64_t unit) {
    if (r.height > tiling::UNIT_HEIGHT || r.width > tiling::UNIT_WIDTH)
        fail("[ERROR] height " + std::to_string(r.height) + " or width " + std::to_string(r.width) + " error");
    const auto blocks = tiling::channel_blocks(r.height, r.width, r.channel, unit, tiling::UNIT_WIDTH, tiling::UNIT_HEIGHT);
    if (blocks.empty()) return;
    const op::Format fi = op::require_format(r.data_format, "in_format");
    const op::Format fo = op::require_format(r.out_format, "out_format");
    const uint32_t out_scale = op::scale_word(r.out_scale);
    const uint32_t in_scale = op::scale_word(r.data_scale);
    for (const tiling::Block& b : blocks) {
        uint32_t* w = op::add_op(out);
        pack(w, NPU_FIELD(tables::POOL, "in_format"), fi.code);
        pack(w, NPU_FIELD(tables::POOL, "out_format"), fo.code);
        op::put_head<tables::POOL>(w, b.index, r.cmd_addr);
        pack(w, NPU_FIELD(tables::POOL, "data_addr"), op::element_address(r.data_addr, b.offset, fi.size));
        pack(w, NPU_FIELD(tables::POOL, "out_addr"), op::element_address(r.out_addr, b.offset, fo.size));
        pack(w, NPU_FIELD(tables::POOL, "proc_type"), POOL_PROC);
        pack(w, NPU_FIELD(tables::POOL, "height"), b.height);
        pack(w, NPU_FIELD(tables::POOL, "width"), b.width);
        pack(w, NPU_FIELD(tables::POOL, "channel"), b.cur_channel);
        pack(w, NPU_FIELD(tables::POOL, "in_wc_stride"), checked_mul(r.data_channel_bias_width, r.data_width_bias_width));
        pack(w, NPU_FIELD(tables::POOL, "in_c_stride"), r.data_channel_bias_width);
        pack(w, NPU_FIELD(tables::POOL, "out_wc_stride"), checked_mul(r.out_channel_bias_width, r.out_width_bias_width));
        pack(w, NPU_FIELD(tables::POOL, "out_c_stride"), r.out_channel_bias_width);
        pack(w, NPU_FIELD(tables::POOL, "pool_mode"), r.mode);
        pack(w, NPU_FIELD(tables::POOL, "pool_height"), r.pool_height);
        pack(w, NPU_FIELD(tables::POOL, "pool_width"), r.pool_width);
        pack(w, NPU_FIELD(tables::POOL, "para"), r.para);
        pack(w, NPU_FIELD(tables::POOL, "out_scale"), out_scale);
        pack(w, NPU_FIELD(tables::POOL, "in_scale"), in_scale);
    }
}

void build_fill(CommandStream& out, const FillRequest& r, int64_t para_input_addr) {
    const auto blocks = tiling::flat_blocks(r.length, tiling::UNIT_CHANNEL, tiling::UNIT_WIDTH, tiling::UNIT_HEIGHT);
    if (blocks.empty()) return;
    const op::Format fo = op::require_format(r.out_format, "out_format");
    for (const tiling::Block& b : blocks) {
        uint32_t* w = op::add_op(out);
        pack(w, NPU_FIELD(tables::FILL, "out_format"), fo.code);
        op::put_head<tables::FILL>(w, b.index, r.cmd_addr);
        pack(w, NPU_FIELD(tables::FILL, "data_addr"), para_input_addr);
        pack(w, NPU_FIELD(tables::FILL, "out_addr"), op::element_address(r.out_addr, b.offset, fo.size));
        pack(w, NPU_FIELD(tables::FILL, "proc_type"), FILL_PROC);
        op::put_dense_block<tables::FILL>(w, b.height, b.width, b.channel);
        pack(w, NPU_FIELD(tables::FILL, "para"), 0);
        pack(w, NPU_FIELD(tables::FILL, "in_format"), 0);
    }
}

}  // namespace npu::instr
