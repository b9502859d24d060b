// The two half-precision conversions: (source, destination, n, exponent bits) -> status.
#include "bind_native_args.hpp"
#include "bind_native_function.hpp"

namespace npu::native {

namespace {

template <class Src, class Dst>
py::object invoke_conversion(const NativeFunction& fn, const py::args& args) {
    expect_arg_count(args, 4, fn.binding());
    BufferArg<Src> src(args[0], 1, false);
    BufferArg<Dst> dst(args[1], 2, true);
    const int32_t n = int32_arg(args[2], 3);
    const int32_t exp_bits = int32_arg(args[3], 4);
    // The library trusts n; never let it read or write past the host's buffers.
    if (n > src.size() || n > dst.size())
        fail_value(fn.binding() + ": element count " + std::to_string(n) + " exceeds the buffers (" +
                   std::to_string(src.size()) + " and " + std::to_string(dst.size()) + " elements)");
    using Fn = int32_t (*)(const Src*, Dst*, int32_t, int32_t);
    int32_t status;
    {
        py::gil_scoped_release unlocked;
        status = fn.as<Fn>()(src.data(), dst.data(), n, exp_bits);
    }
    return py::int_(status);
}

}  // namespace

py::object invoke_float_32_to_16(const NativeFunction& fn, py::args args) {
    return invoke_conversion<uint32_t, uint16_t>(fn, args);
}

py::object invoke_float_16_to_32(const NativeFunction& fn, py::args args) {
    return invoke_conversion<uint16_t, uint32_t>(fn, args);
}

}  // namespace npu::native
