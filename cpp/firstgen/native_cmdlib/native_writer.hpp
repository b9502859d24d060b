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

    // An image: started into three files, flushed (the NPU area's size), ended.
    void init(const std::string& cmd_path, const std::string& ops_path, const std::string& data_path,
              const CmdConfig& config) const;
    int32_t flush() const;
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
};

}  // namespace npu::native
