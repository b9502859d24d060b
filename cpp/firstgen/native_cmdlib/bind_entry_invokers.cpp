// The invoker of every entry point: it converts the host's arguments to the C parameter
// list of native_api.hpp, calls the library and returns its result unchanged.
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "bind_native_args.hpp"
#include "bind_native_function.hpp"
#include "bind_records.hpp"
#include "native_api.hpp"

namespace npu::native {

namespace {

// Left undefined on purpose of the type check: a pointer to a record without a name below fails to
// compile instead of failing during a call.
template <class T>
struct RecordName;
#define NPU_RECORD_NAME(T, text) \
    template <>                  \
    struct RecordName<T> {       \
        static constexpr const char* value = text; \
    };
NPU_RECORD_NAME(CmdConfig, "CmdConfig")
NPU_RECORD_NAME(CmdContent, "CmdContent")
NPU_RECORD_NAME(CmdMatrix, "CmdMatrix")
NPU_RECORD_NAME(CmdVector, "CmdVector")
NPU_RECORD_NAME(MaclaurinParaHead, "MaclaurinParaHead")
NPU_RECORD_NAME(MaclaurinPara, "MaclaurinPara")
NPU_RECORD_NAME(CmdArray4D, "CmdArray4D")
NPU_RECORD_NAME(CmdTensor, "CmdTensor")
NPU_RECORD_NAME(CmdCommonOp, "CmdCommonOp")
NPU_RECORD_NAME(CmdBiasInfo, "CmdBiasInfo")
NPU_RECORD_NAME(CmdFlushInfo, "CmdFlushInfo")
NPU_RECORD_NAME(VacancyInfo, "VacancyInfo")
NPU_RECORD_NAME(VacancyData, "VacancyData")
NPU_RECORD_NAME(CmdOpInfo, "CmdOpInfo")
#undef NPU_RECORD_NAME

// Converts one host argument to the C parameter type T. `count` is the least number of
// integers an integer-array parameter must hold.
template <class T>
struct Param;

// Takes the pointer parameters that have no full specialization below, which are the records.
// Const and non-const pointers to a record share one name because the const is stripped before the
// lookup.
template <class R>
struct Param<R*> {
    static R* get(py::handle arg, int position, int) {
        const char* name = RecordName<std::remove_const_t<R>>::value;
        static const py::object& type = host_types().record(name);  // declared before any call
        return static_cast<R*>(record_pointer(arg, position, type, name, sizeof(R)));
    }
};
template <>
struct Param<const int32_t*> {
    static const int32_t* get(py::handle arg, int position, int count) {
        // An array without a declared count must still hold one integer, so a count of 0 becomes 1
        // while a declared 4 stays 4.
        return static_cast<const int32_t*>(int32_pointer(arg, position, count > 0 ? count : 1));
    }
};
template <>
struct Param<const uint8_t*> {
    static const uint8_t* get(py::handle arg, int position, int) {
        return static_cast<const uint8_t*>(uint8_pointer(arg, position));
    }
};
template <>
struct Param<const char*> {
    static const char* get(py::handle arg, int position, int) { return char_pointer(arg, position); }
};
template <>
struct Param<int32_t> {
    static int32_t get(py::handle arg, int position, int) { return int32_value(arg, position); }
};
template <>
struct Param<uint32_t> {
    static uint32_t get(py::handle arg, int position, int) { return uint32_value(arg, position); }
};
template <>
struct Param<float> {
    static float get(py::handle arg, int position, int) { return float_value(arg, position); }
};
template <>
struct Param<Element> {
    static Element get(py::handle arg, int position, int) { return element_value(arg, position); }
};

// `P` comes from the C signature and `I` numbers its parameters from 0, while error positions
// count from 1. The values go through a braced tuple because braces fix the order of evaluation,
// which the arguments of a plain function call do not have. All conversions finish before the
// library is entered, so a refused argument means no call at all. `args` keeps the host's argument
// objects referenced while the raw pointers are in use.
template <class... P, size_t... I>
int32_t call_native(int32_t (*fn)(P...), const py::args& args, const int* counts, std::index_sequence<I...>) {
    // Arguments are converted left to right, so the first bad one is reported.
    std::tuple<P...> values{Param<P>::get(args[I], static_cast<int>(I) + 1, counts ? counts[I] : 0)...};
    // The interpreter lock stays held during this call, unlike in the two half-precision
    // conversions.
    return fn(std::get<I>(values)...);
}

// The unnamed last parameter is a null pointer that is never called; it only lets the compiler
// deduce `R` and `P` from the function type. `R` has to be `int32_t`, or `call_native` does not
// accept the pointer.
template <class R, class... P>
py::object invoke_declared(const NativeFunction& f, const py::args& args, const int* counts, R (*)(P...)) {
    // Must precede the conversions, which index `args` once for each C parameter.
    expect_arg_count(args, sizeof...(P), f.binding());
    using Fn = R (*)(P...);
    return py::int_(call_native(f.as<Fn>(), args, counts, std::index_sequence_for<P...>{}));
}

// Signature and counts are both template arguments, so each entry becomes an ordinary function
// with no state of its own and can be stored as an `Invoker`. A null `Counts` means that no
// integer array has a declared length.
template <class Fn, const int* Counts = nullptr>
py::object invoke(const NativeFunction& f, py::args args) {
    return invoke_declared(f, args, Counts, static_cast<Fn>(nullptr));
}

// Integer arrays of a fixed length: the four strides / window entries, the three parameters.
constexpr int STRIDES_THIRD[] = {0, 0, 4, 0, 0, 0};
// Here arguments 2 and 3 must hold at least four integers each. A table needs one entry per C
// parameter, zeros included, because `counts[I]` is read for every `I`; a signature that gains a
// parameter needs a longer table.
constexpr int POOL_WINDOW_STRIDES[] = {0, 4, 4, 0, 0, 0, 0};
// Only argument 3 has a minimum, of three integers.
constexpr int ARITH_PARAMS[] = {0, 0, 3, 0, 0};

struct Declared {
    const char* binding;
    Invoker invoker;
};

// `decltype` takes just the type of the declared function, so the header's signature drives the
// conversions without the symbol being called or linked here. The address that is called comes
// from the `NativeFunction`.
#define NPU_ENTRY(binding, symbol) {binding, &invoke<decltype(&symbol)>}
#define NPU_ENTRY_COUNTS(binding, symbol, counts) {binding, &invoke<decltype(&symbol), counts>}
// The binding string is compared whole with the name asked for, so its spelling has to match the
// caller's exactly. Changing a signature in native_api.hpp changes the conversions of its entry
// with no edit here, except for a counts table.
const Declared DECLARED[] = {
    NPU_ENTRY("tessel_cmd_has_maclaurin_para", TESSEL_CMD_HasMaclaurinPara),
    NPU_ENTRY("tessel_cmd_get_vacancy_info", TESSEL_CMD_GetVacancyInfo),
    NPU_ENTRY("tessel_cmd_fill_vacancy_data", TESSEL_CMD_FillVacancyData),
    NPU_ENTRY("tessel_cmd_update_next_cmd_offset", TESSEL_CMD_UpdateNextCmdOffset),
    NPU_ENTRY("tessel_cmd_init", TESSEL_CMD_Init),
    NPU_ENTRY("tessel_cmd_flush", TESSEL_CMD_Flush),
    NPU_ENTRY("tessel_cmd_exit", TESSEL_CMD_Exit),
    NPU_ENTRY("tessel_writeop", TESSEL_CMD_WriteOP),
    NPU_ENTRY("tessel_const", TESSEL_CMD_Const),
    NPU_ENTRY("tessel_matmul", TESSEL_CMD_MatMul),
    NPU_ENTRY("tessel_matmul_add", TESSEL_CMD_MatMulAdd),
    NPU_ENTRY("tessel_add", TESSEL_CMD_Add),
    NPU_ENTRY("tessel_sub", TESSEL_CMD_Sub),
    NPU_ENTRY("tessel_mul", TESSEL_CMD_Mul),
    NPU_ENTRY("tessel_maclaurin", TESSEL_CMD_Maclaurin),
    NPU_ENTRY_COUNTS("tessel_conv2d", TESSEL_CMD_Conv2D, STRIDES_THIRD),
    NPU_ENTRY_COUNTS("tessel_conv2d_add", TESSEL_CMD_Conv2D_Add, STRIDES_THIRD),
    NPU_ENTRY_COUNTS("tessel_depthwise_conv2d", TESSEL_CMD_DepthWise_Conv2D, STRIDES_THIRD),
    NPU_ENTRY_COUNTS("tessel_depthwise_conv2d_add", TESSEL_CMD_DepthWise_Conv2D_Add, STRIDES_THIRD),
    NPU_ENTRY_COUNTS("tessel_pool", TESSEL_CMD_Pool, POOL_WINDOW_STRIDES),
    NPU_ENTRY("tessel_sumall", TESSEL_CMD_SumAll),
    NPU_ENTRY("tessel_sum", TESSEL_CMD_Sum),
    NPU_ENTRY("tessel_mean", TESSEL_CMD_Mean),
    NPU_ENTRY("tessel_max", TESSEL_CMD_Max),
    NPU_ENTRY("tessel_min", TESSEL_CMD_Min),
    NPU_ENTRY("tessel_matrix_copy", TESSEL_CMD_MatrixCopy),
    NPU_ENTRY("tessel_get_down_sample_cmd_num", TESSEL_CMD_GetDownSampleCmdNum),
    NPU_ENTRY("tessel_addscalar", TESSEL_CMD_AddScalar),
    NPU_ENTRY("tessel_subscalar", TESSEL_CMD_SubScalar),
    NPU_ENTRY("tessel_square", TESSEL_CMD_Square),
    NPU_ENTRY("tessel_mulscalar", TESSEL_CMD_MulScalar),
    NPU_ENTRY("tessel_divscalar", TESSEL_CMD_DivScalar),
    NPU_ENTRY("tessel_vector_copy", TESSEL_CMD_VectorCopy),
    NPU_ENTRY("tessel_one_max", TESSEL_CMD_OneMax),
    NPU_ENTRY("tessel_one_min", TESSEL_CMD_OneMin),
    NPU_ENTRY("tessel_transpose", TESSEL_CMD_Transpose),
    NPU_ENTRY("tessel_onemultipilier", TESSEL_CMD_OneMultiplier),
    NPU_ENTRY_COUNTS("tessel_arith_by_conv", TESSEL_CMD_Arith_By_Conv, ARITH_PARAMS),
    NPU_ENTRY("tessel_broadcast", TESSEL_CMD_Broadcast),
    NPU_ENTRY("tessel_slice", TESSEL_CMD_Slice),
    NPU_ENTRY("tessel_mcu", TESSEL_CMD_Mcu),
    NPU_ENTRY("tessel_firmware", TESSEL_CMD_Firmware),
    NPU_ENTRY("tessel_patch", TESSEL_CMD_Patch),
};
#undef NPU_ENTRY
#undef NPU_ENTRY_COUNTS

}  // namespace

// The two half-precision conversions are tested first because they have no row in `DECLARED`:
// their invokers check the element count against both buffers, which the generic path does not do.
Invoker invoker_for(const std::string& binding) {
    if (binding == "tessel_float_32_to_16") return invoke_float_32_to_16;
    if (binding == "tessel_float_16_to_32") return invoke_float_16_to_32;
    for (const Declared& d : DECLARED)
        if (binding == d.binding) return d.invoker;
    // A name without a declared signature is refused here, before there is anything to call it
    // with.
    fail("[BUG] no parameter list declared for " + binding);
}

}  // namespace npu::native
