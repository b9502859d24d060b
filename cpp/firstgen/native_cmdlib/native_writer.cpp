/*
 * Binds the native library's C functions to typed C++ methods. The constructor looks up each
 * symbol once and stores it as a function pointer; a method then passes the addresses of its
 * arguments through that pointer and hands the result to checked(), which raises on a negative
 * status and otherwise gives the value back. Flush, firmware loading and the two optional
 * operations depart from this pattern. The object holds only the path and the pointers, so the
 * state of an image lives in the library, and callers keep the order: init, then records and
 * commands, flush, exit.
 */
#include "native_writer.hpp"

#include <cerrno>
#include <cstring>

#include "common/data_formats.hpp"
#include "common/native_status.hpp"
#include "entry_points.hpp"

namespace npu::native {
namespace {

// The name the binding publishes the entry point `symbol` under.
const char* binding_of(const char* symbol) {
    // A linear search by string comparison. It runs for each checked call, successful ones
    // included, because the name is looked up before the result is judged.
    for (const EntryPoint& entry : ENTRY_POINTS)
        if (std::strcmp(entry.symbol, symbol) == 0) return entry.binding;
    // Reached when a symbol used in the code below is not in ENTRY_POINTS, so a new entry point
    // needs its row in that table as well as its resolve() line.
    fail("[BUG] " + std::string(symbol) + " is no entry point of the native library");
}

// `Fn` is deduced from the member being filled, so the cast target is always that member's
// declared type and cannot be mistyped at the call.
template <class Fn>
void resolve(const Library& library, Fn& fn, const char* symbol) {
    // Called for its check alone, the name being dropped: a symbol without a table row stops
    // construction here instead of surfacing at the first call.
    binding_of(symbol);
    // The cast cannot verify a signature. The prototype in native_api.hpp and the function in the
    // library have to agree, or the call passes its arguments wrongly.
    fn = reinterpret_cast<Fn>(library.symbol(symbol));
}

// Turns a raw status into a value the caller can use. A result of 64 comes back as 64; a result of
// -1 raises an error that carries the binding's name for `symbol`, not the C name.
int32_t checked(const char* symbol, int32_t result) {
    return static_cast<int32_t>(checked_native_result(binding_of(symbol), result));
}

}  // namespace

// Keeps the path for the refusals of square() and subscalar(), but no handle to the library, so
// the pointers are good only while the library stays open. A failed lookup outside the two try
// blocks leaves the constructor by exception, and no half-filled writer exists.
NativeWriter::NativeWriter(const Library& library) : path_(library.path()) {
    resolve(library, init_, "TESSEL_CMD_Init");
    resolve(library, flush_, "TESSEL_CMD_Flush");
    resolve(library, exit_, "TESSEL_CMD_Exit");
    resolve(library, write_op_, "TESSEL_CMD_WriteOP");
    resolve(library, vacancy_info_, "TESSEL_CMD_GetVacancyInfo");
    resolve(library, fill_vacancy_data_, "TESSEL_CMD_FillVacancyData");
    resolve(library, update_next_cmd_offset_, "TESSEL_CMD_UpdateNextCmdOffset");
    resolve(library, constant_, "TESSEL_CMD_Const");
    resolve(library, mcu_, "TESSEL_CMD_Mcu");
    resolve(library, firmware_, "TESSEL_CMD_Firmware");
    resolve(library, conv2d_, "TESSEL_CMD_Conv2D");
    resolve(library, conv2d_add_, "TESSEL_CMD_Conv2D_Add");
    resolve(library, depthwise_conv2d_, "TESSEL_CMD_DepthWise_Conv2D");
    resolve(library, depthwise_conv2d_add_, "TESSEL_CMD_DepthWise_Conv2D_Add");
    resolve(library, matmul_, "TESSEL_CMD_MatMul");
    resolve(library, matmul_add_, "TESSEL_CMD_MatMulAdd");
    resolve(library, pool_, "TESSEL_CMD_Pool");
    resolve(library, slice_, "TESSEL_CMD_Slice");
    resolve(library, matrix_copy_, "TESSEL_CMD_MatrixCopy");
    resolve(library, vector_copy_, "TESSEL_CMD_VectorCopy");
    resolve(library, float_32_to_16_, "TESSEL_PARA_32_TO_16");
    resolve(library, add_, "TESSEL_CMD_Add");
    resolve(library, sub_, "TESSEL_CMD_Sub");
    resolve(library, mul_, "TESSEL_CMD_Mul");
    resolve(library, broadcast_, "TESSEL_CMD_Broadcast");
    resolve(library, arith_by_conv_, "TESSEL_CMD_Arith_By_Conv");
    resolve(library, one_multiplier_, "TESSEL_CMD_OneMultiplier");
    resolve(library, has_maclaurin_para_, "TESSEL_CMD_HasMaclaurinPara");
    resolve(library, maclaurin_, "TESSEL_CMD_Maclaurin");
    resolve(library, sumall_, "TESSEL_CMD_SumAll");
    resolve(library, divscalar_, "TESSEL_CMD_DivScalar");
    resolve(library, one_max_, "TESSEL_CMD_OneMax");
    resolve(library, sum_, "TESSEL_CMD_Sum");
    resolve(library, mean_, "TESSEL_CMD_Mean");
    resolve(library, max_, "TESSEL_CMD_Max");
    resolve(library, min_, "TESSEL_CMD_Min");
    resolve(library, down_sample_cmd_num_, "TESSEL_CMD_GetDownSampleCmdNum");
    // the MPW variant does not export these: looked up, and left null when absent
    try {
        // Null is the mark square() tests before calling. Only Error is taken as absence; another
        // exception still ends construction.
        resolve(library, square_, "TESSEL_CMD_Square");
    } catch (const Error&) {
        square_ = nullptr;
    }
    // A try block of its own, so that a library without the first function is still asked for this
    // one.
    try {
        resolve(library, subscalar_, "TESSEL_CMD_SubScalar");
    } catch (const Error&) {
        subscalar_ = nullptr;
    }
}

void NativeWriter::init(const std::string& cmd_path, const std::string& ops_path, const std::string& data_path,
                        const CmdConfig& config) const {
    // The c_str() pointers and the address of `config` are lent for this call only.
    checked("TESSEL_CMD_Init", init_(cmd_path.c_str(), ops_path.c_str(), data_path.c_str(), &config));
}

int32_t NativeWriter::flush(const std::string& directory) const {
    // Starts at zero so that the field has a defined value whatever the library writes.
    CmdFlushInfo info{0};
    // Successful calls do not reset errno, so without this an older failure could be reported as
    // the cause of this one.
    errno = 0;
    const int32_t status = flush_(&info);
    // Read straight after the call, before the string building below, which may allocate and
    // change errno.
    const int cause = errno;
    // Tested before the general check because it is a trouble of the file system, not a bug, and
    // deserves a message with directory and cause. If errno is ENOSPC the text is the system's own
    // for a full disk; if it stayed 0 the fixed wording is used instead.
    if (status == NATIVE_STATUS_FILE)
        fail("[ERROR] cannot write the image's files in " + (directory.empty() ? "its directory" : directory) + ": " +
             (cause ? std::string(std::strerror(cause)) : std::string("the file system refused the write")) +
             " (the compile writes them in the temporary directory, TMPDIR, before its output)");
    // The other negative statuses are refused here, so the size below is read only after a
    // successful flush.
    checked("TESSEL_CMD_Flush", status);
    return info.tmp_content_size;
}

// Changes nothing in this object: the path and the resolved pointers stay as they were.
void NativeWriter::exit() const { checked("TESSEL_CMD_Exit", exit_()); }

void NativeWriter::write_op(const CmdCommonOp& op) const { checked("TESSEL_CMD_WriteOP", write_op_(&op)); }

void NativeWriter::vacancy_info(VacancyInfo& info) const {
    // `info` is an output, filled through its address. The check comes after the call, so when it
    // raises, the contents of `info` should not be used.
    checked("TESSEL_CMD_GetVacancyInfo", vacancy_info_(&info));
}

void NativeWriter::fill_vacancy_data(const VacancyData& data) const {
    checked("TESSEL_CMD_FillVacancyData", fill_vacancy_data_(&data));
}

void NativeWriter::update_next_cmd_offset(const int32_t& tail, int32_t next_offset) const {
    // `tail` is a reference so that the address of the caller's own cell goes to the library;
    // `next_offset` is a local copy whose address is valid until the call returns.
    checked("TESSEL_CMD_UpdateNextCmdOffset", update_next_cmd_offset_(&tail, &next_offset));
}

void NativeWriter::constant(const CmdVector& constant) const { checked("TESSEL_CMD_Const", constant_(&constant)); }

int32_t NativeWriter::mcu(uint32_t op_type_id, CmdContent& content, int32_t mcu_flag) const {
    // The pattern of the command methods: `content` goes by address so its tail cell can be set,
    // and the checked size is returned. A caller that placed a command at offset 0 and got 64
    // knows it occupies bytes 0 to 63.
    return checked("TESSEL_CMD_Mcu", mcu_(op_type_id, &content, mcu_flag));
}

int32_t NativeWriter::load_firmware(const std::string& fw_dir, CmdContent& content, int32_t fw_id) const {
    // Goes round checked() because that would report the name in the table; this call is reported
    // as tessel_load_firmware. The symbol still needs its table row for the constructor.
    return static_cast<int32_t>(
        checked_native_result("tessel_load_firmware", firmware_(fw_dir.c_str(), &content, fw_id)));
}

int32_t NativeWriter::conv2d(const CmdArray4D& input, const CmdArray4D& weights, const int32_t* strides,
                             const CmdArray4D& output, CmdContent& content) const {
    // `strides` is passed on as a bare pointer without a length, so the caller answers for its
    // having as many entries as the library reads.
    return checked("TESSEL_CMD_Conv2D", conv2d_(&input, &weights, strides, &output, &content));
}

int32_t NativeWriter::conv2d_add(const CmdArray4D& input, const CmdArray4D& weights, const int32_t* strides,
                                 const CmdArray4D& addend, const CmdArray4D& output, CmdContent& content) const {
    return checked("TESSEL_CMD_Conv2D_Add", conv2d_add_(&input, &weights, strides, &addend, &output, &content));
}

int32_t NativeWriter::depthwise_conv2d(const CmdArray4D& input, const CmdArray4D& weights, const int32_t* strides,
                                       const CmdArray4D& output, CmdContent& content) const {
    return checked("TESSEL_CMD_DepthWise_Conv2D", depthwise_conv2d_(&input, &weights, strides, &output, &content));
}

int32_t NativeWriter::depthwise_conv2d_add(const CmdArray4D& input, const CmdArray4D& weights,
                                           const int32_t* strides, const CmdArray4D& addend,
                                           const CmdArray4D& output, CmdContent& content) const {
    // The addend stands between strides and output. It has the same type as the output, so
    // exchanging the two would still compile.
    return checked("TESSEL_CMD_DepthWise_Conv2D_Add",
                   depthwise_conv2d_add_(&input, &weights, strides, &addend, &output, &content));
}

int32_t NativeWriter::matmul(const CmdMatrix& input, const CmdMatrix& weight, const CmdMatrix& output,
                             CmdContent& content, const uint8_t* batch_flags, int32_t compress) const {
    // `batch_flags` goes through untested, since null is a valid value that selects every row.
    return checked("TESSEL_CMD_MatMul", matmul_(&input, &weight, &output, &content, batch_flags, compress));
}

int32_t NativeWriter::matmul_add(const CmdMatrix& input, const CmdMatrix& weight, const CmdMatrix& addend,
                                 const CmdMatrix& output, CmdContent& content, const uint8_t* batch_flags,
                                 int32_t compress) const {
    return checked("TESSEL_CMD_MatMulAdd",
                   matmul_add_(&input, &weight, &addend, &output, &content, batch_flags, compress));
}

int32_t NativeWriter::pool(const CmdArray4D& input, const int32_t* window, const int32_t* strides,
                           const CmdArray4D& output, uint32_t mode, const CmdBiasInfo& placement,
                           CmdContent& content) const {
    // `mode` is the number of a PoolMode value; the enum converts to it implicitly, for example
    // POOL_AVG to 3.
    return checked("TESSEL_CMD_Pool", pool_(&input, window, strides, &output, mode, &placement, &content));
}

int32_t NativeWriter::slice(const CmdTensor& input, const CmdTensor& output, const CmdTensor& begin,
                            const CmdTensor& end, const CmdTensor& step, CmdContent& content) const {
    return checked("TESSEL_CMD_Slice", slice_(&input, &output, &begin, &end, &step, &content));
}

int32_t NativeWriter::matrix_copy(const CmdMatrix& source, const CmdMatrix& destination, int32_t row, int32_t col,
                                  CmdContent& content) const {
    // `row` and `col` are passed apart from the dimensions the two matrices carry themselves.
    return checked("TESSEL_CMD_MatrixCopy", matrix_copy_(&source, &destination, row, col, &content));
}

int32_t NativeWriter::vector_copy(const CmdVector& source, const CmdVector& destination, CmdContent& content) const {
    return checked("TESSEL_CMD_VectorCopy", vector_copy_(&source, &destination, &content));
}

void NativeWriter::float_32_to_16(const uint32_t* source, uint16_t* target, int32_t n) const {
    // `n` is a count of elements: for n = 8 the source supplies 32 bytes and the target must have
    // room for 16. The exponent width is fixed here, so patterns converted through this method
    // share one format.
    checked("TESSEL_PARA_32_TO_16", float_32_to_16_(source, target, n, EXP_BITS));
}

int32_t NativeWriter::add(const CmdVector& a, const CmdVector& b, const CmdVector& output, CmdContent& content) const {
    return checked("TESSEL_CMD_Add", add_(&a, &b, &output, &content));
}

int32_t NativeWriter::sub(const CmdVector& a, const CmdVector& b, const CmdVector& output, CmdContent& content) const {
    // Operand order counts here, unlike in add and mul: the result is a - b.
    return checked("TESSEL_CMD_Sub", sub_(&a, &b, &output, &content));
}

int32_t NativeWriter::mul(const CmdVector& a, const CmdVector& b, const CmdVector& output, CmdContent& content) const {
    return checked("TESSEL_CMD_Mul", mul_(&a, &b, &output, &content));
}

int32_t NativeWriter::broadcast(const CmdTensor& source, const CmdTensor& destination, CmdContent& content) const {
    return checked("TESSEL_CMD_Broadcast", broadcast_(&source, &destination, &content));
}

int32_t NativeWriter::arith_by_conv(const CmdVector& data, const CmdVector& constant, const int32_t* params,
                                    const CmdVector& output, CmdContent& content) const {
    return checked("TESSEL_CMD_Arith_By_Conv", arith_by_conv_(&data, &constant, params, &output, &content));
}

int32_t NativeWriter::one_multiplier(const CmdVector& input, Element factor, const CmdVector& output,
                                     CmdContent& content) const {
    // `factor` must already be a 16-bit pattern, such as float_32_to_16() produces; no conversion
    // happens here.
    return checked("TESSEL_CMD_OneMultiplier", one_multiplier_(&input, factor, &output, &content));
}

bool NativeWriter::has_maclaurin_para(const MaclaurinParaHead& head) const {
    // 0 gives false and a positive result true. The check has to come before the comparison, since
    // a negative status is also unequal to 0 and would otherwise read as a set that is present.
    return checked("TESSEL_CMD_HasMaclaurinPara", has_maclaurin_para_(&head)) != 0;
}

int32_t NativeWriter::maclaurin(const CmdVector& input, const MaclaurinPara& para, const CmdVector& output,
                                int32_t use_limit, CmdContent& content) const {
    return checked("TESSEL_CMD_Maclaurin", maclaurin_(&input, &para, &output, use_limit, &content));
}

int32_t NativeWriter::square(const CmdVector& source, const CmdVector& destination, CmdContent& content) const {
    // Has to precede the call, which would otherwise go through a null pointer. The message gives
    // the path, so the user sees which library was opened.
    if (!square_) fail("[BUG] tessel_square: " + path_ + " is no NRE variant of the native library, which alone squares");
    return checked("TESSEL_CMD_Square", square_(&source, &destination, &content));
}

int32_t NativeWriter::sumall(const CmdVector& input, const CmdVector& output, float factor, CmdContent& content) const {
    // `factor` is an ordinary float here, not a pattern as in one_multiplier().
    return checked("TESSEL_CMD_SumAll", sumall_(&input, &output, factor, &content));
}

int32_t NativeWriter::divscalar(const CmdVector& source, float divisor, const CmdVector& destination,
                                CmdContent& content) const {
    return checked("TESSEL_CMD_DivScalar", divscalar_(&source, divisor, &destination, &content));
}

int32_t NativeWriter::subscalar(const CmdVector& source, float scalar, const CmdVector& destination,
                                CmdContent& content) const {
    // The same guard as in square(), for the other function that may be null.
    if (!subscalar_)
        fail("[BUG] tessel_subscalar: " + path_ + " is no NRE variant of the native library, which alone subtracts scalars");
    return checked("TESSEL_CMD_SubScalar", subscalar_(&source, scalar, &destination, &content));
}

int32_t NativeWriter::one_max(const CmdVector& source, const CmdVector& destination, CmdContent& content) const {
    return checked("TESSEL_CMD_OneMax", one_max_(&source, &destination, &content));
}

int32_t NativeWriter::sum(const CmdMatrix& input, const CmdMatrix& output, CmdContent& content) const {
    // No block size is passed: it follows from the two shapes. A 6 x 8 input with a 2 x 2 output
    // is reduced in blocks of 3 x 4. The same holds for mean, max and min.
    return checked("TESSEL_CMD_Sum", sum_(&input, &output, &content));
}

int32_t NativeWriter::mean(const CmdMatrix& input, const CmdMatrix& output, CmdContent& content) const {
    return checked("TESSEL_CMD_Mean", mean_(&input, &output, &content));
}

int32_t NativeWriter::max(const CmdMatrix& input, const CmdMatrix& output, CmdContent& content) const {
    return checked("TESSEL_CMD_Max", max_(&input, &output, &content));
}

int32_t NativeWriter::min(const CmdMatrix& input, const CmdMatrix& output, CmdContent& content) const {
    return checked("TESSEL_CMD_Min", min_(&input, &output, &content));
}

int32_t NativeWriter::down_sample_cmd_num(int32_t row_length) const {
    // A query: the result is a number of steps, so it must not be added to a content offset as the
    // command sizes are.
    return checked("TESSEL_CMD_GetDownSampleCmdNum", down_sample_cmd_num_(row_length));
}

}  // namespace npu::native
