// The first-generation compile's plain checks: the element type it compiles with, and the
// operators a shape pass leaves unsettled. Plain C++.
#pragma once

#include <string>
#include <vector>

namespace npu::d100 {

// Refuses any pair but FLOAT_SIZE 2 with the 16-bit element type (`ctypes_name`, the
// ctypes type's name): the image is planned in fp16 and handed over as 16-bit patterns.
void check_element_type(const std::string& float_size, const std::string& ctypes_name);

// Refuses a model input (of `inputs`) that FP32_IN_OPS (`fp32_inputs`) lists: the image
// reads its inputs as fp16, and the first generation has no command that converts a 32-bit
// float input, so a runtime that filled the input area with floats would hand the NPU
// other numbers.
void refuse_fp32_inputs(const std::vector<std::string>& fp32_inputs, const std::vector<std::string>& inputs);

// The batch-norm types the load folds when FUSE_BN is set.
bool is_folded_batch_norm(const std::string& type);

// Refuses a shape pass that settled nothing more, naming the operators that never settle.
void refuse_unsettled(const std::vector<std::string>& names);

// Refuses an operator whose shape has more dimensions than the native library's records
// hold (`max_rank`), naming it.
void check_rank(const std::string& name, const std::string& type, size_t rank, size_t max_rank);

// The bytes the image's sections take and what the device holds in all.
struct ImageSizes {
    int64_t cmd = 0, mcu = 0, weight = 0, data = 0, data_in = 0, data_out = 0;
    int64_t npu_size() const { return cmd + mcu + weight + data; }
    int64_t total_size() const { return npu_size() + data_in + data_out; }
};

}  // namespace npu::d100
