// The fault that ends a PyTorch compile for the user to mend. Plain C++.
#pragma once

#include <stdexcept>
#include <string>

namespace npu::torch_driver {

// A fault the user must mend that ends the compile (a model file that cannot be read, a
// node kind the compiler lacks): the module's edge prints its "[ERROR] " line and raises
// SystemExit(1), so a host can catch it.
class CompileExit : public std::runtime_error {
public:
    explicit CompileExit(const std::string& line) : std::runtime_error(line) {}
};

}  // namespace npu::torch_driver
