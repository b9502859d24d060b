// A fault the user must mend that ends the compile (a model file that cannot be read, a
// configured name the graph lacks). Passes throw it where the cause is known; the
// module's edge prints its "[ERROR] " line and raises SystemExit(1), so a host can
// catch it. Plain C++.
#pragma once

#include <stdexcept>
#include <string>

namespace npu::graphdef_driver {

class CompileExit : public std::runtime_error {
public:
    explicit CompileExit(const std::string& line) : std::runtime_error(line) {}
};

}  // namespace npu::graphdef_driver
