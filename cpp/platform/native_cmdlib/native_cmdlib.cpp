// Stands in for the external native command library (both variants).
//
// Every entry point returns a signed 32-bit status. The half-precision
// conversions are complete; a command entry point whose behaviour is not built
// yet answers NATIVE_NOT_AVAILABLE, so a caller can never take it for success.
#include <cstdint>

#include "common/data_formats.hpp"
#include "common/fp16.hpp"

#define NATIVE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
constexpr int32_t NATIVE_OK = 0;
constexpr int32_t NATIVE_BAD_ARGUMENT = -1;
constexpr int32_t NATIVE_BAD_EXPONENT_WIDTH = -2;
constexpr int32_t NATIVE_NOT_AVAILABLE = -3;

int32_t check_conversion(const void* src, const void* dst, int32_t n, int32_t exp_bits) {
    if (n < 0 || (n > 0 && (src == nullptr || dst == nullptr))) return NATIVE_BAD_ARGUMENT;
    if (exp_bits != npu::EXP_BITS) return NATIVE_BAD_EXPONENT_WIDTH;
    return NATIVE_OK;
}
}  // namespace

NATIVE_EXPORT int32_t TESSEL_PARA_32_TO_16(const uint32_t* src, uint16_t* dst, int32_t n, int32_t exp_bits) {
    const int32_t status = check_conversion(src, dst, n, exp_bits);
    if (status == NATIVE_OK) npu::fp16::encode(src, dst, static_cast<size_t>(n));
    return status;
}

NATIVE_EXPORT int32_t TESSEL_PARA_16_TO_32(const uint16_t* src, uint32_t* dst, int32_t n, int32_t exp_bits) {
    const int32_t status = check_conversion(src, dst, n, exp_bits);
    if (status == NATIVE_OK) npu::fp16::decode(src, dst, static_cast<size_t>(n));
    return status;
}

// Command entry points not built yet.
#define NATIVE_PENDING(symbol) \
    NATIVE_EXPORT int32_t symbol() { return NATIVE_NOT_AVAILABLE; }

NATIVE_PENDING(TESSEL_CMD_HasMaclaurinPara)
NATIVE_PENDING(TESSEL_CMD_GetVacancyInfo)
NATIVE_PENDING(TESSEL_CMD_FillVacancyData)
NATIVE_PENDING(TESSEL_CMD_UpdateNextCmdOffset)
NATIVE_PENDING(TESSEL_CMD_Init)
NATIVE_PENDING(TESSEL_CMD_Flush)
NATIVE_PENDING(TESSEL_CMD_Exit)
NATIVE_PENDING(TESSEL_CMD_WriteOP)
NATIVE_PENDING(TESSEL_CMD_Const)
NATIVE_PENDING(TESSEL_CMD_MatMul)
NATIVE_PENDING(TESSEL_CMD_MatMulAdd)
NATIVE_PENDING(TESSEL_CMD_Add)
NATIVE_PENDING(TESSEL_CMD_Sub)
NATIVE_PENDING(TESSEL_CMD_Mul)
NATIVE_PENDING(TESSEL_CMD_Maclaurin)
NATIVE_PENDING(TESSEL_CMD_Conv2D)
NATIVE_PENDING(TESSEL_CMD_Conv2D_Add)
NATIVE_PENDING(TESSEL_CMD_DepthWise_Conv2D)
NATIVE_PENDING(TESSEL_CMD_DepthWise_Conv2D_Add)
NATIVE_PENDING(TESSEL_CMD_Pool)
NATIVE_PENDING(TESSEL_CMD_SumAll)
NATIVE_PENDING(TESSEL_CMD_Sum)
NATIVE_PENDING(TESSEL_CMD_Mean)
NATIVE_PENDING(TESSEL_CMD_Max)
NATIVE_PENDING(TESSEL_CMD_Min)
NATIVE_PENDING(TESSEL_CMD_MatrixCopy)
NATIVE_PENDING(TESSEL_CMD_GetDownSampleCmdNum)
#ifdef NPU_NATIVE_NRE
NATIVE_PENDING(TESSEL_CMD_AddScalar)
NATIVE_PENDING(TESSEL_CMD_SubScalar)
NATIVE_PENDING(TESSEL_CMD_Square)
#endif
NATIVE_PENDING(TESSEL_CMD_MulScalar)
NATIVE_PENDING(TESSEL_CMD_DivScalar)
NATIVE_PENDING(TESSEL_CMD_VectorCopy)
NATIVE_PENDING(TESSEL_CMD_OneMax)
NATIVE_PENDING(TESSEL_CMD_OneMin)
NATIVE_PENDING(TESSEL_CMD_Transpose)
NATIVE_PENDING(TESSEL_CMD_OneMultiplier)
NATIVE_PENDING(TESSEL_CMD_Arith_By_Conv)
NATIVE_PENDING(TESSEL_CMD_Broadcast)
NATIVE_PENDING(TESSEL_CMD_Slice)
NATIVE_PENDING(TESSEL_CMD_Mcu)
NATIVE_PENDING(TESSEL_CMD_Firmware)
NATIVE_PENDING(TESSEL_CMD_Patch)
