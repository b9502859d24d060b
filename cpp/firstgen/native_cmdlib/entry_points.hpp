// The native library's entry points, in binding order: the name each is published
// under, its exact native symbol, and whether only the NRE variant exports it.
#pragma once

#include <array>

namespace npu::native {

struct EntryPoint {
    const char* binding;
    const char* symbol;
    bool nre_only;
};

// Pooling modes are published between these two entries.
constexpr const char* POOL_MODES_BEFORE = "tessel_pool";

inline constexpr std::array<EntryPoint, 45> ENTRY_POINTS = {{
    {"tessel_cmd_has_maclaurin_para", "TESSEL_CMD_HasMaclaurinPara", false},
    {"tessel_cmd_get_vacancy_info", "TESSEL_CMD_GetVacancyInfo", false},
    {"tessel_cmd_fill_vacancy_data", "TESSEL_CMD_FillVacancyData", false},
    {"tessel_cmd_update_next_cmd_offset", "TESSEL_CMD_UpdateNextCmdOffset", false},
    {"tessel_cmd_init", "TESSEL_CMD_Init", false},
    {"tessel_cmd_flush", "TESSEL_CMD_Flush", false},
    {"tessel_cmd_exit", "TESSEL_CMD_Exit", false},
    {"tessel_writeop", "TESSEL_CMD_WriteOP", false},
    {"tessel_const", "TESSEL_CMD_Const", false},
    {"tessel_matmul", "TESSEL_CMD_MatMul", false},
    {"tessel_matmul_add", "TESSEL_CMD_MatMulAdd", false},
    {"tessel_add", "TESSEL_CMD_Add", false},
    {"tessel_sub", "TESSEL_CMD_Sub", false},
    {"tessel_mul", "TESSEL_CMD_Mul", false},
    {"tessel_maclaurin", "TESSEL_CMD_Maclaurin", false},
    {"tessel_conv2d", "TESSEL_CMD_Conv2D", false},
    {"tessel_conv2d_add", "TESSEL_CMD_Conv2D_Add", false},
    {"tessel_depthwise_conv2d", "TESSEL_CMD_DepthWise_Conv2D", false},
    {"tessel_depthwise_conv2d_add", "TESSEL_CMD_DepthWise_Conv2D_Add", false},
    {"tessel_pool", "TESSEL_CMD_Pool", false},
    {"tessel_sumall", "TESSEL_CMD_SumAll", false},
    {"tessel_sum", "TESSEL_CMD_Sum", false},
    {"tessel_mean", "TESSEL_CMD_Mean", false},
    {"tessel_max", "TESSEL_CMD_Max", false},
    {"tessel_min", "TESSEL_CMD_Min", false},
    {"tessel_matrix_copy", "TESSEL_CMD_MatrixCopy", false},
    {"tessel_get_down_sample_cmd_num", "TESSEL_CMD_GetDownSampleCmdNum", false},
    {"tessel_addscalar", "TESSEL_CMD_AddScalar", true},
    {"tessel_subscalar", "TESSEL_CMD_SubScalar", true},
    {"tessel_square", "TESSEL_CMD_Square", true},
    {"tessel_mulscalar", "TESSEL_CMD_MulScalar", false},
    {"tessel_divscalar", "TESSEL_CMD_DivScalar", false},
    {"tessel_vector_copy", "TESSEL_CMD_VectorCopy", false},
    {"tessel_one_max", "TESSEL_CMD_OneMax", false},
    {"tessel_one_min", "TESSEL_CMD_OneMin", false},
    {"tessel_transpose", "TESSEL_CMD_Transpose", false},
    {"tessel_onemultipilier", "TESSEL_CMD_OneMultiplier", false},
    {"tessel_arith_by_conv", "TESSEL_CMD_Arith_By_Conv", false},
    {"tessel_broadcast", "TESSEL_CMD_Broadcast", false},
    {"tessel_slice", "TESSEL_CMD_Slice", false},
    {"tessel_mcu", "TESSEL_CMD_Mcu", false},
    {"tessel_firmware", "TESSEL_CMD_Firmware", false},
    {"tessel_float_32_to_16", "TESSEL_PARA_32_TO_16", false},
    {"tessel_float_16_to_32", "TESSEL_PARA_16_TO_32", false},
    {"tessel_patch", "TESSEL_CMD_Patch", false},
}};

}  // namespace npu::native
