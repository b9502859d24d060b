#include "bind_native_function.hpp"

namespace npu::native {

py::object invoke_undeclared(const NativeFunction& fn, py::args) {
    fail_not_implemented(fn.binding() + " (" + fn.symbol() + "): its parameter list is not declared in this build");
}

Invoker invoker_for(const std::string& binding) {
    if (binding == "tessel_float_32_to_16") return invoke_float_32_to_16;
    if (binding == "tessel_float_16_to_32") return invoke_float_16_to_32;
    return invoke_undeclared;
}

}  // namespace npu::native
