/*
 * Names the view type of a multi-output operator and finds a free name for an output copy, trying
 * output_0, then output_0_1, output_0_2, until taken returns false.
 */
#include "output_names.hpp"

namespace npu::torch_driver {

const char* output_view_type(const std::string& type) {
    if (type == "Gru") return "SubGru";
    if (type == "Split") return "SubSplit";
    return nullptr;
}

std::string output_copy_name(size_t position, const std::function<bool(const std::string&)>& taken) {
    const std::string base = "output_" + std::to_string(position);
    std::string name = base;
    for (int k = 1; taken(name); ++k) name = base + "_" + std::to_string(k);
    return name;
}

}  // namespace npu::torch_driver
