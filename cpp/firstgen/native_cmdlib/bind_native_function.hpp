// A bound entry point of the native library, callable from the host.
#pragma once

#include <string>

#include "host/python_host.hpp"

namespace npu::native {

class NativeFunction;
using Invoker = py::object (*)(const NativeFunction&, py::args);

class NativeFunction {
public:
    NativeFunction(std::string binding, std::string symbol, void* address, Invoker invoker)
        : binding_(std::move(binding)), symbol_(std::move(symbol)), address_(address), invoker_(invoker) {}

    const std::string& binding() const { return binding_; }
    const std::string& symbol() const { return symbol_; }
    void* address() const { return address_; }
    template <class Fn>
    Fn as() const { return reinterpret_cast<Fn>(address_); }

    py::object call(py::args args) const { return invoker_(*this, std::move(args)); }

private:
    std::string binding_;
    std::string symbol_;
    void* address_;
    Invoker invoker_;
};

// The invokers of the two half-precision conversions.
py::object invoke_float_32_to_16(const NativeFunction& fn, py::args args);
py::object invoke_float_16_to_32(const NativeFunction& fn, py::args args);

// The invoker for an entry point's binding name.
Invoker invoker_for(const std::string& binding);

}  // namespace npu::native
