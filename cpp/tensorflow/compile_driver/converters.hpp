// What the d180 driver puts around the model, plain C++: the converter class before each
// model input and behind each model output, by the tensor's data format and the type it
// arrives or leaves in.
#pragma once

#include <string>

namespace npu::compile_driver {

// The converter class of model input `name` of data format `format`, arriving as fp32
// (listed in FP32_IN_OPS) or fp16. An fp16 tensor, the operators' own format, arrives as it
// is: its converter is a plain copy; fp32 into fp16 data has no conversion on the NPU.
std::string input_converter_class(const std::string& name, const std::string& format, bool fp32);
// The converter class of model output `name`: to fp16 (listed in FP16_OUT_OPS), else fp32.
std::string output_converter_class(const std::string& name, const std::string& format, bool fp16);

}  // namespace npu::compile_driver
