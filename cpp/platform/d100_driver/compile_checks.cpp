/*
 * Each check compares values the caller has already read from the settings or the graph, keeps no
 * state, and reports a mismatch by building the whole message and handing it to fail.
 */
#include "compile_checks.hpp"

#include <algorithm>

#include "common/errors.hpp"

namespace npu::d100 {

void check_element_type(const std::string& float_size, const std::string& ctypes_name) {
    // The size is matched as text, not as a number: "2" passes, while "2.0" is refused.
    if (float_size == "2" && ctypes_name == "c_ushort") return;
    // ctypes names the 16-bit type c_ushort; the settings name it c_uint16
    const std::string shown = ctypes_name == "c_ushort" ? "c_uint16" : ctypes_name;
    fail("[ERROR] the d100 target compiles with Config.FLOAT_SIZE 2 and Config.CTYPES_FLOAT ctypes.c_uint16, not "
         "FLOAT_SIZE " + float_size + " with CTYPES_FLOAT ctypes." + shown);
}

void refuse_fp32_inputs(const std::vector<std::string>& fp32_inputs, const std::vector<std::string>& inputs) {
    // Walking the inputs means that a listed fp32 name which is no model input passes, and that
    // the first match in input order is the one named.
    for (const std::string& name : inputs)
        if (std::find(fp32_inputs.begin(), fp32_inputs.end(), name) != fp32_inputs.end())
            fail("[ERROR] " + name + " is listed in FP32_IN_OPS, but the NPU has no conversion from fp32 to its fp16 data");
}

bool is_folded_batch_norm(const std::string& type) {
    return type == "FusedBatchNorm" || type == "FusedBatchNormV2" || type == "FusedBatchNormV3";
}

void refuse_unsettled(const std::vector<std::string>& names) {
    std::string listed;
    // The count covers every name but the list stops at ten: 12 names give "12 operators", ten
    // names, then ", ...".
    for (size_t i = 0; i < names.size() && i < 10; ++i) listed += (i ? ", " : "") + names[i];
    if (names.size() > 10) listed += ", ...";
    fail("[ERROR] the shapes of " + std::to_string(names.size()) + " operators never settle: " + listed);
}

void check_rank(const std::string& name, const std::string& type, size_t rank, size_t max_rank) {
    // The limit itself is accepted: with max_rank 4, rank 4 passes and rank 5 is refused.
    if (rank <= max_rank) return;
    fail("[ERROR] " + name + " " + type + " output has " + std::to_string(rank) + " dimensions: the d100 takes at most " +
         std::to_string(max_rank));
}

}  // namespace npu::d100
