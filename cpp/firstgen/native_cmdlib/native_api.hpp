// The native command library's C interface: the records that cross the boundary and
// the prototype of every entry point. The binding declares its host records with the
// same layout (checked when it loads) and calls the entry points through these types;
// the stand-in library implements them.
//
// Data elements (`data` pointers, `MaclaurinPara.span`, the factor of OneMultiplier)
// are 16-bit float bit patterns in the library. The host declares them with
// Config.CTYPES_FLOAT; only the unsigned 16-bit type matches the library.
#pragma once

#include <cstdint>

namespace npu::native {

using Element = uint16_t;

// Sizes an array held inside MaclaurinParaOf, so a change here moves each field after `span` and
// the host's record has to change with it.
constexpr int MACLARIN_SPAN_LEN = 4;
constexpr int MACLARIN_PARA_LEN = 12;
// Capacity of the arrays stored inline in VacancyInfo and VacancyData. It is part of both layouts:
// one entry more adds 4 bytes to the first record and 12 to the second.
constexpr int RECORD_ARRAY_LEN = 32;
// The most dimensions a tensor's or an operator record's shape holds.
constexpr int MAX_RECORD_RANK = 16;

// The records carry this as a plain uint32_t `addr_type`, so the compiler accepts other numbers
// there too. The values are spelled out because they cross the boundary, and they are not
// contiguous: 4 is followed by 9, so they cannot serve as an index into a dense table.
enum AddrType : uint32_t {
    MCU_ADDR = 0,
    CPU_COMMON_ADDR = 1,
    NPU_ADDR = 2,
    CPU_IN_ADDR = 3,
    CPU_OUT_ADDR = 4,
    CPU_SEC_AXI_ADDR = 9,
};

// One byte wide, to match the `const uint8_t* batch_flags` arrays of the matrix products. The two
// _ZERO values are the plain ones plus 2: 0 becomes 2 and 1 becomes 3.
enum BatchFlag : uint8_t {
    BATCH_FLAGS_SKIP = 0,
    BATCH_FLAGS_NORMAL = 1,
    BATCH_FLAGS_SKIP_ZERO = 2,
    BATCH_FLAGS_NORMAL_ZERO = 3,
};

enum PoolMode : uint32_t { POOL_MAX = 0, POOL_MIN = 1, POOL_SUM = 2, POOL_AVG = 3 };

enum CompressType : int32_t { LINEAR = 0, TRIANGLE = 1, GAUSSIAN = 2 };

// Embedded by value at the head of CmdConfig, so its 16 bytes put `secure_enable` at offset 16.
struct CmdNpuUnitSize {
    uint32_t col, row, maclaurin, second_axi_sram;
};

// Switches are full 32-bit integers rather than bool, which leaves eleven 4-byte fields, 44 bytes
// and no padding for the host to reproduce.
struct CmdConfig {
    CmdNpuUnitSize unit_size;
    int32_t secure_enable, compress_quant_bits, compress_type, quant_block_size, float16_exp_bits, fix_cache,
        space_optimize;
};

// Where a command goes. `tail_cmd_offset` points at a cell the caller owns and the command writes
// its offset through it, so the cell has to be alive during the call and stays separate from this
// record.
struct CmdContent {
    int32_t offset;
    int32_t append;
    int32_t* tail_cmd_offset;
};

// The record borrows `data` and does not own it. The pointer is to const even when the record
// describes an output, whose place is given by `addr_type` and `offset`.
struct CmdMatrix {
    uint32_t addr_type;
    int32_t offset;
    int32_t row;
    int32_t col;
    const Element* data;
};

// Three 4-byte fields come before the pointer, so with 8-byte pointers there are 4 bytes of
// padding after `length` and `data` sits at offset 16. `length` is unsigned, unlike the row and
// column counts of CmdMatrix.
struct CmdVector {
    uint32_t addr_type;
    int32_t offset;
    uint32_t length;
    const Element* data;
};

// The key of a fitted set. Its two fields repeat the first two of MaclaurinParaOf in type and
// order, which lets a set be asked for before its full record is built.
struct MaclaurinParaHead {
    int32_t type_id;
    float index;
};

// One series fit; the host's span follows Config.CTYPES_FLOAT, so the library reads
// the 16-bit form.
template <class SpanElement>
struct MaclaurinParaOf {
    int32_t type_id;
    float index;
    // The one field whose size depends on the template argument. With 16-bit elements it takes 8
    // bytes and `p_value` starts at offset 16; with 4-byte floats it takes 16 and `p_value` starts
    // at 24, so a host record of the wrong width shifts everything after it.
    SpanElement span[MACLARIN_SPAN_LEN];
    // 12 * 3 = 36 floats, 144 bytes. In the 16-bit form `rank` therefore lies at offset 160 and
    // the whole record is 168 bytes.
    float p_value[MACLARIN_PARA_LEN * 3];
    int32_t rank;
    int32_t offset;
};
using MaclaurinPara = MaclaurinParaOf<Element>;

// The four dimensions are stored inline, so unlike CmdTensor this record needs no separate shape
// array kept alive.
struct CmdArray4D {
    uint32_t addr_type;
    int32_t offset;
    int32_t dims[4];
    const Element* data;
};

// `shape` is borrowed and must hold `dim` entries for as long as the record is in use. With 8-byte
// pointers, 4 bytes of padding follow `dim`.
struct CmdTensor {
    uint32_t addr_type;
    int32_t offset;
    const int32_t* shape;
    int32_t dim;
    const Element* data;
};

// Three borrowed arrays, each with its size in a field of its own: `input_ops_num`, `dim_num` and
// `attr_size`. The arrays must outlive the call that takes the record. With 8-byte pointers,
// padding follows `input_ops_num` and `attr_size`, so reordering fields changes the layout.
struct CmdCommonOp {
    int32_t op_id;
    int32_t op_type_id;
    int32_t input_ops_num;
    const int32_t* input_ops_id;
    uint32_t output_addr;
    int32_t dim_num;
    const int32_t* shape;
    uint32_t attr_size;
    const uint32_t* attr;
    uint32_t cmd_addr;
    uint32_t addr_type;
};

struct CmdBiasInfo {
    int32_t bias_row, bias_col, offset_row, offset_col;
};

// Filled by the flush; NativeWriter::flush returns its one field as the size of the NPU area.
struct CmdFlushInfo {
    int32_t tmp_content_size;
};

// Filled by the library after an operator record is written. The index array has no count beside
// it in this record.
struct VacancyInfo {
    int32_t op_offset;
    int32_t op_attr_offset;
    int32_t op_input_ops_base_offset;
    int32_t op_input_ops_index[RECORD_ARRAY_LEN];
};

// The answer to a VacancyInfo, read by the library. The arrays are inline with 32 slots each, so
// neither `op_attr_size` nor `op_input_ops_num` has room to go above 32.
struct VacancyData {
    int32_t op_attr_offset;
    int32_t op_attr[RECORD_ARRAY_LEN];
    int32_t op_attr_size;
    int32_t op_input_ops_num;
    int32_t op_offset_addr[RECORD_ARRAY_LEN];
    int32_t op_input_ops_offset[RECORD_ARRAY_LEN];
};

struct CmdOpInfo {
    int32_t addr, size, patch_addr, patch_size;
};

}  // namespace npu::native

// Entry points. Every one returns a signed 32-bit status or size; a negative value is a refusal.
// The library that implements them defines NPU_NATIVE_API to export them.
#ifndef NPU_NATIVE_API
#define NPU_NATIVE_API
#endif
extern "C" {
using npu::native::CmdArray4D;
using npu::native::CmdBiasInfo;
using npu::native::CmdCommonOp;
using npu::native::CmdConfig;
using npu::native::CmdContent;
using npu::native::CmdFlushInfo;
using npu::native::CmdMatrix;
using npu::native::CmdOpInfo;
using npu::native::CmdTensor;
using npu::native::CmdVector;
using npu::native::MaclaurinPara;
using npu::native::MaclaurinParaHead;
using npu::native::VacancyData;
using npu::native::VacancyInfo;

// C linkage keeps these names unmangled, which is what lets NativeWriter look them up by string.
// Its function pointers take their types from these prototypes through decltype, so a changed
// signature reaches its calls at compile time, while a renamed symbol shows only when it is
// resolved.
NPU_NATIVE_API int32_t TESSEL_CMD_HasMaclaurinPara(const MaclaurinParaHead* head);
NPU_NATIVE_API int32_t TESSEL_CMD_GetVacancyInfo(VacancyInfo* info);
NPU_NATIVE_API int32_t TESSEL_CMD_FillVacancyData(const VacancyData* data);
// Both offsets are passed by address, the first being the cell a command left its own offset in.
NPU_NATIVE_API int32_t TESSEL_CMD_UpdateNextCmdOffset(const int32_t* tail_cmd_offset, const int32_t* next_offset);
NPU_NATIVE_API int32_t TESSEL_CMD_Init(const char* cmd_path, const char* ops_path, const char* data_path, const CmdConfig* config);
NPU_NATIVE_API int32_t TESSEL_CMD_Flush(CmdFlushInfo* info);
NPU_NATIVE_API int32_t TESSEL_CMD_Exit();
NPU_NATIVE_API int32_t TESSEL_CMD_WriteOP(const CmdCommonOp* op);
NPU_NATIVE_API int32_t TESSEL_CMD_Const(const CmdVector* constant);
NPU_NATIVE_API int32_t TESSEL_CMD_MatMul(const CmdMatrix* input, const CmdMatrix* weight, const CmdMatrix* output,
                          CmdContent* content, const uint8_t* batch_flags, int32_t compress);
NPU_NATIVE_API int32_t TESSEL_CMD_MatMulAdd(const CmdMatrix* input, const CmdMatrix* weight, const CmdMatrix* addend,
                             const CmdMatrix* output, CmdContent* content, const uint8_t* batch_flags,
                             int32_t compress);
NPU_NATIVE_API int32_t TESSEL_CMD_Add(const CmdVector* a, const CmdVector* b, const CmdVector* output, CmdContent* content);
NPU_NATIVE_API int32_t TESSEL_CMD_Sub(const CmdVector* a, const CmdVector* b, const CmdVector* output, CmdContent* content);
NPU_NATIVE_API int32_t TESSEL_CMD_Mul(const CmdVector* a, const CmdVector* b, const CmdVector* output, CmdContent* content);
NPU_NATIVE_API int32_t TESSEL_CMD_Maclaurin(const CmdVector* input, const MaclaurinPara* para, const CmdVector* output,
                             int32_t use_limit, CmdContent* content);
NPU_NATIVE_API int32_t TESSEL_CMD_Conv2D(const CmdArray4D* input, const CmdArray4D* weights, const int32_t* strides,
                          const CmdArray4D* output, CmdContent* content);
NPU_NATIVE_API int32_t TESSEL_CMD_Conv2D_Add(const CmdArray4D* input, const CmdArray4D* weights, const int32_t* strides,
                              const CmdArray4D* addend, const CmdArray4D* output, CmdContent* content);
NPU_NATIVE_API int32_t TESSEL_CMD_DepthWise_Conv2D(const CmdArray4D* input, const CmdArray4D* weights, const int32_t* strides,
                                    const CmdArray4D* output, CmdContent* content);
NPU_NATIVE_API int32_t TESSEL_CMD_DepthWise_Conv2D_Add(const CmdArray4D* input, const CmdArray4D* weights, const int32_t* strides,
                                        const CmdArray4D* addend, const CmdArray4D* output, CmdContent* content);
NPU_NATIVE_API int32_t TESSEL_CMD_Pool(const CmdArray4D* input, const int32_t* window, const int32_t* strides,
                        const CmdArray4D* output, uint32_t mode, const CmdBiasInfo* placement, CmdContent* content);
NPU_NATIVE_API int32_t TESSEL_CMD_SumAll(const CmdVector* input, const CmdVector* output, float factor, CmdContent* content);
NPU_NATIVE_API int32_t TESSEL_CMD_Sum(const CmdMatrix* input, const CmdMatrix* output, CmdContent* content);
NPU_NATIVE_API int32_t TESSEL_CMD_Mean(const CmdMatrix* input, const CmdMatrix* output, CmdContent* content);
NPU_NATIVE_API int32_t TESSEL_CMD_Max(const CmdMatrix* input, const CmdMatrix* output, CmdContent* content);
NPU_NATIVE_API int32_t TESSEL_CMD_Min(const CmdMatrix* input, const CmdMatrix* output, CmdContent* content);
NPU_NATIVE_API int32_t TESSEL_CMD_MatrixCopy(const CmdMatrix* source, const CmdMatrix* destination, int32_t row, int32_t col,
                              CmdContent* content);
// Takes no CmdContent: the result is a count, not the size of a written command.
NPU_NATIVE_API int32_t TESSEL_CMD_GetDownSampleCmdNum(int32_t row_length);
NPU_NATIVE_API int32_t TESSEL_CMD_AddScalar(const CmdVector* source, float scalar, const CmdVector* destination, CmdContent* content);
NPU_NATIVE_API int32_t TESSEL_CMD_SubScalar(const CmdVector* source, float scalar, const CmdVector* destination, CmdContent* content);
NPU_NATIVE_API int32_t TESSEL_CMD_Square(const CmdVector* source, const CmdVector* destination, CmdContent* content);
NPU_NATIVE_API int32_t TESSEL_CMD_MulScalar(const CmdVector* source, float scalar, const CmdVector* destination, CmdContent* content);
NPU_NATIVE_API int32_t TESSEL_CMD_DivScalar(const CmdVector* source, float scalar, const CmdVector* destination, CmdContent* content);
NPU_NATIVE_API int32_t TESSEL_CMD_VectorCopy(const CmdVector* source, const CmdVector* destination, CmdContent* content);
NPU_NATIVE_API int32_t TESSEL_CMD_OneMax(const CmdVector* source, const CmdVector* destination, CmdContent* content);
NPU_NATIVE_API int32_t TESSEL_CMD_OneMin(const CmdVector* source, const CmdVector* destination, CmdContent* content);
NPU_NATIVE_API int32_t TESSEL_CMD_Transpose(const CmdMatrix* input, const CmdMatrix* output, CmdContent* content);
// `factor` is a bit pattern, unlike the float scalars of the calls above. Passing 2.0f would
// compile, convert to the integer 2 and be read as the pattern 0x0002, not as two.
NPU_NATIVE_API int32_t TESSEL_CMD_OneMultiplier(const CmdVector* input, npu::native::Element factor, const CmdVector* output,
                                 CmdContent* content);
NPU_NATIVE_API int32_t TESSEL_CMD_Arith_By_Conv(const CmdVector* data, const CmdVector* constant, const int32_t* params,
                                 const CmdVector* output, CmdContent* content);
NPU_NATIVE_API int32_t TESSEL_CMD_Broadcast(const CmdTensor* source, const CmdTensor* destination, CmdContent* content);
NPU_NATIVE_API int32_t TESSEL_CMD_Slice(const CmdTensor* input, const CmdTensor* output, const CmdTensor* begin,
                         const CmdTensor* end, const CmdTensor* step, CmdContent* content);
NPU_NATIVE_API int32_t TESSEL_CMD_Mcu(uint32_t op_type_id, CmdContent* content, int32_t mcu_flag);
NPU_NATIVE_API int32_t TESSEL_CMD_Firmware(const char* fw_dir, CmdContent* content, int32_t fw_id);
// `n` counts elements, not bytes. `exp_bits` sets how the 16 bits divide between exponent and
// fraction, so converting back needs the same value.
NPU_NATIVE_API int32_t TESSEL_PARA_32_TO_16(const uint32_t* src, uint16_t* dst, int32_t n, int32_t exp_bits);
NPU_NATIVE_API int32_t TESSEL_PARA_16_TO_32(const uint16_t* src, uint32_t* dst, int32_t n, int32_t exp_bits);
NPU_NATIVE_API int32_t TESSEL_CMD_Patch(const CmdOpInfo* info, int32_t value);
}
