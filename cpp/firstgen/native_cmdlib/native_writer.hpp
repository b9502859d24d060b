// Writing through the native command library from C++: its entry points resolved once
// from an opened library, called with the C records of native_api.hpp, and every result
// passed through the one result check (a negative status raises "[BUG] <binding> failed
// with status N", under the name the binding publishes the entry as). Plain C++: the
// first generation's operators and drivers write typed through it, and the host binding
// of the same library stays in front of it for the host's own calls.
#pragma once

#include <cstdint>
#include <string>

#include "library.hpp"
#include "native_api.hpp"

namespace npu::native {

class NativeWriter {
public:
    // Resolves every entry point below in `library`, which stays open for the process.
    explicit NativeWriter(const Library& library);

    const std::string& path() const { return path_; }

    // An image: started into three files, flushed (the NPU area's size), ended. A flush
    // whose files cannot be written is refused in one "[ERROR] " line naming `directory`
    // (where init placed them; unnamed, "its directory") and the system's cause.
    void init(const std::string& cmd_path, const std::string& ops_path, const std::string& data_path,
              const CmdConfig& config) const;
    int32_t flush(const std::string& directory = {}) const;
    void exit() const;

    // An operator record, then what the library reports of its vacant slots.
    void write_op(const CmdCommonOp& op) const;
    void vacancy_info(VacancyInfo& info) const;
    void fill_vacancy_data(const VacancyData& data) const;

    // The next-command word of the command whose offset `tail` holds.
    void update_next_cmd_offset(const int32_t& tail, int32_t next_offset) const;

    // Initial data of an area.
    void constant(const CmdVector& constant) const;

    // Commands: each writes at the content's offset, leaves that offset in its tail cell
    // and answers its size in bytes.
    int32_t mcu(uint32_t op_type_id, CmdContent& content, int32_t mcu_flag) const;
    // The firmware `fw_id` (0: the public one) from `fw_dir`, as the binding's
    // tessel_load_firmware places it, and checked under that name.
    int32_t load_firmware(const std::string& fw_dir, CmdContent& content, int32_t fw_id) const;
    int32_t conv2d(const CmdArray4D& input, const CmdArray4D& weights, const int32_t* strides,
                   const CmdArray4D& output, CmdContent& content) const;
    int32_t conv2d_add(const CmdArray4D& input, const CmdArray4D& weights, const int32_t* strides,
                       const CmdArray4D& addend, const CmdArray4D& output, CmdContent& content) const;
    int32_t depthwise_conv2d(const CmdArray4D& input, const CmdArray4D& weights, const int32_t* strides,
                             const CmdArray4D& output, CmdContent& content) const;
    int32_t depthwise_conv2d_add(const CmdArray4D& input, const CmdArray4D& weights, const int32_t* strides,
                                 const CmdArray4D& addend, const CmdArray4D& output, CmdContent& content) const;
    // `batch_flags`: one flag a data row, or null for every row.
    int32_t matmul(const CmdMatrix& input, const CmdMatrix& weight, const CmdMatrix& output, CmdContent& content,
                   const uint8_t* batch_flags, int32_t compress) const;
    int32_t matmul_add(const CmdMatrix& input, const CmdMatrix& weight, const CmdMatrix& addend,
                       const CmdMatrix& output, CmdContent& content, const uint8_t* batch_flags,
                       int32_t compress) const;
    int32_t pool(const CmdArray4D& input, const int32_t* window, const int32_t* strides, const CmdArray4D& output,
                 uint32_t mode, const CmdBiasInfo& placement, CmdContent& content) const;
    int32_t slice(const CmdTensor& input, const CmdTensor& output, const CmdTensor& begin, const CmdTensor& end,
                  const CmdTensor& step, CmdContent& content) const;
    int32_t matrix_copy(const CmdMatrix& source, const CmdMatrix& destination, int32_t row, int32_t col,
                        CmdContent& content) const;
    int32_t vector_copy(const CmdVector& source, const CmdVector& destination, CmdContent& content) const;
    // Element-wise a (+, -, *) b into output, all of one length.
    int32_t add(const CmdVector& a, const CmdVector& b, const CmdVector& output, CmdContent& content) const;
    int32_t sub(const CmdVector& a, const CmdVector& b, const CmdVector& output, CmdContent& content) const;
    int32_t mul(const CmdVector& a, const CmdVector& b, const CmdVector& output, CmdContent& content) const;
    // The source repeated along the destination's dimensions where its own are 1 or missing.
    int32_t broadcast(const CmdTensor& source, const CmdTensor& destination, CmdContent& content) const;
    // The convolution form of a broadcast operation: `params` are its three counts
    // [calc_col, calc_row, arith_ctr]; the constant is the filter.
    int32_t arith_by_conv(const CmdVector& data, const CmdVector& constant, const int32_t* params,
                          const CmdVector& output, CmdContent& content) const;
    // Every element times one factor in the hardware element format.
    int32_t one_multiplier(const CmdVector& input, Element factor, const CmdVector& output, CmdContent& content) const;
    // Whether the library holds the fitted set of (type id, index) since the image began.
    bool has_maclaurin_para(const MaclaurinParaHead& head) const;
    // The fitted series of `para` over the input (`use_limit` 1: inputs clamped to its span).
    int32_t maclaurin(const CmdVector& input, const MaclaurinPara& para, const CmdVector& output, int32_t use_limit,
                      CmdContent& content) const;
    // Every element squared; the NRE variant alone exports it, another refuses the call.
    int32_t square(const CmdVector& source, const CmdVector& destination, CmdContent& content) const;

    // The softmax chains and the reductions.
    // The sum of the input's elements, times `factor`, into the output's one element.
    int32_t sumall(const CmdVector& input, const CmdVector& output, float factor, CmdContent& content) const;
    // Every element divided by one scalar, or less one scalar (the NRE variant alone
    // exports the subtraction; another refuses the call).
    int32_t divscalar(const CmdVector& source, float divisor, const CmdVector& destination, CmdContent& content) const;
    int32_t subscalar(const CmdVector& source, float scalar, const CmdVector& destination, CmdContent& content) const;
    // The largest element of the source into the destination's one element.
    int32_t one_max(const CmdVector& source, const CmdVector& destination, CmdContent& content) const;
    // Each block of (input rows / output rows) x (input columns / output columns) of the
    // row-major input reduced to one element of the output (columns at most 124 a block).
    int32_t sum(const CmdMatrix& input, const CmdMatrix& output, CmdContent& content) const;
    int32_t mean(const CmdMatrix& input, const CmdMatrix& output, CmdContent& content) const;
    int32_t max(const CmdMatrix& input, const CmdMatrix& output, CmdContent& content) const;
    int32_t min(const CmdMatrix& input, const CmdMatrix& output, CmdContent& content) const;
    // The number of down-sampling steps that take a row of `row_length` to one element.
    int32_t down_sample_cmd_num(int32_t row_length) const;

    // `n` binary32 patterns as fp16 codes (EXP_BITS exponent bits, rounded to nearest even).
    void float_32_to_16(const uint32_t* source, uint16_t* target, int32_t n) const;

private:
    std::string path_;
    decltype(&TESSEL_CMD_Init) init_;
    decltype(&TESSEL_CMD_Flush) flush_;
    decltype(&TESSEL_CMD_Exit) exit_;
    decltype(&TESSEL_CMD_WriteOP) write_op_;
    decltype(&TESSEL_CMD_GetVacancyInfo) vacancy_info_;
    decltype(&TESSEL_CMD_FillVacancyData) fill_vacancy_data_;
    decltype(&TESSEL_CMD_UpdateNextCmdOffset) update_next_cmd_offset_;
    decltype(&TESSEL_CMD_Const) constant_;
    decltype(&TESSEL_CMD_Mcu) mcu_;
    decltype(&TESSEL_CMD_Firmware) firmware_;
    decltype(&TESSEL_CMD_Conv2D) conv2d_;
    decltype(&TESSEL_CMD_Conv2D_Add) conv2d_add_;
    decltype(&TESSEL_CMD_DepthWise_Conv2D) depthwise_conv2d_;
    decltype(&TESSEL_CMD_DepthWise_Conv2D_Add) depthwise_conv2d_add_;
    decltype(&TESSEL_CMD_MatMul) matmul_;
    decltype(&TESSEL_CMD_MatMulAdd) matmul_add_;
    decltype(&TESSEL_CMD_Pool) pool_;
    decltype(&TESSEL_CMD_Slice) slice_;
    decltype(&TESSEL_CMD_MatrixCopy) matrix_copy_;
    decltype(&TESSEL_CMD_VectorCopy) vector_copy_;
    decltype(&TESSEL_PARA_32_TO_16) float_32_to_16_;
    decltype(&TESSEL_CMD_Add) add_;
    decltype(&TESSEL_CMD_Sub) sub_;
    decltype(&TESSEL_CMD_Mul) mul_;
    decltype(&TESSEL_CMD_Broadcast) broadcast_;
    decltype(&TESSEL_CMD_Arith_By_Conv) arith_by_conv_;
    decltype(&TESSEL_CMD_OneMultiplier) one_multiplier_;
    decltype(&TESSEL_CMD_HasMaclaurinPara) has_maclaurin_para_;
    decltype(&TESSEL_CMD_Maclaurin) maclaurin_;
    decltype(&TESSEL_CMD_Square) square_ = nullptr;  // null in a library without it
    decltype(&TESSEL_CMD_SumAll) sumall_;
    decltype(&TESSEL_CMD_DivScalar) divscalar_;
    decltype(&TESSEL_CMD_SubScalar) subscalar_ = nullptr;  // null in a library without it
    decltype(&TESSEL_CMD_OneMax) one_max_;
    decltype(&TESSEL_CMD_Sum) sum_;
    decltype(&TESSEL_CMD_Mean) mean_;
    decltype(&TESSEL_CMD_Max) max_;
    decltype(&TESSEL_CMD_Min) min_;
    decltype(&TESSEL_CMD_GetDownSampleCmdNum) down_sample_cmd_num_;
};

}  // namespace npu::native
