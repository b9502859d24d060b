/*
 * Maps a tensor's data format and its outside type to a converter class name by exact string
 * match, building no operator; formats outside int8, int16 and fp16 end in one shared error.
 */
#include "converters.hpp"

#include "common/errors.hpp"

namespace npu::compile_driver {
namespace {

[[noreturn]] void unconvertible(const std::string& name, const std::string& format) {
    fail("[ERROR] " + name + " has data format \"" + format +
         "\": the d180 driver converts only int8, int16 and fp16 model inputs and outputs");
}

}  // namespace

std::string input_converter_class(const std::string& name, const std::string& format, bool fp32) {
    if (format == "int8") return fp32 ? "OpsFp32ToInt8" : "OpsFp16ToInt8";
    if (format == "int16") return fp32 ? "OpsFp32ToInt16" : "OpsFp16ToInt16";
    if (format == "fp16") {
        // Tested before the copy is chosen, since a plain copy would leave fp32 values
        // unconverted.
        if (fp32)
            fail("[ERROR] " + name + " is listed in FP32_IN_OPS, but the NPU has no conversion from fp32 to its fp16 data");
        return "OpsCopy";
    }
    unconvertible(name, format);
}

std::string output_converter_class(const std::string& name, const std::string& format, bool fp16) {
    if (format == "int8") return fp16 ? "OpsInt8ToFp16" : "OpsInt8ToFp32";
    if (format == "int16") return fp16 ? "OpsInt16ToFp16" : "OpsInt16ToFp32";
    // Unlike the input side, both outside types work here: fp16 data leaves as fp32 through
    // OpsFp16ToFp32.
    if (format == "fp16") return fp16 ? "OpsCopy" : "OpsFp16ToFp32";
    unconvertible(name, format);
}

}  // namespace npu::compile_driver
