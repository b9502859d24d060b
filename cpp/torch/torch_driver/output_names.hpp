// The operators the PyTorch driver adds behind the model's outputs: a view per read output
// of a multi-output operator, and a Copy per model output. Plain C++.
#pragma once

#include <functional>
#include <string>

namespace npu::torch_driver {

// The view type of one output of a multi-output operator type: SubGru of a Gru, SubSplit of
// a Split (one of its pieces); none for any other type.
const char* output_view_type(const std::string& type);

// The name of the output copy at `position` among the model's outputs: "output_<position>",
// or, where an operator of the list is named so (`taken`), the first "output_<position>_<k>"
// that is free. The C source's output members carry these names.
std::string output_copy_name(size_t position, const std::function<bool(const std::string&)>& taken);

}  // namespace npu::torch_driver
