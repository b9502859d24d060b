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
    int32_t firmware(const std::string& fw_dir, CmdContent& content, int32_t fw_id) const;
    int32_t slice(const CmdTensor& input, const CmdTensor& output, const CmdTensor& begin, const CmdTensor& end,
                  const CmdTensor& step, CmdContent& content) const;
    int32_t matrix_copy(const CmdMatrix& source, const CmdMatrix& destination, int32_t row, int32_t col,
                        CmdContent& content) const;
    int32_t vector_copy(const CmdVector& source, const CmdVector& destination, CmdContent& content) const;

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
    decltype(&TESSEL_CMD_Slice) slice_;
    decltype(&TESSEL_CMD_MatrixCopy) matrix_copy_;
    decltype(&TESSEL_CMD_VectorCopy) vector_copy_;
};

}  // namespace npu::native
