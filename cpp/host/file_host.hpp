// A file opened through the host's open() for the length of one call, as a `with` block
// holds it: whatever the call raises, the file is closed before the error goes on.
#pragma once

#include <type_traits>

#include "host/python_host.hpp"

namespace npu::host {

// open(path, mode), handed to `use(file)`; closed when `use` returns or raises. Returns
// what `use` returns.
template <class Use>
auto with_host_file(py::handle path, const char* mode, Use&& use) {
    py::object file = import("builtins").attr("open")(path, mode);
    auto run = [&] {
        try {
            return use(file);
        } catch (...) {
            file.attr("close")();
            throw;
        }
    };
    if constexpr (std::is_void_v<decltype(run())>) {
        run();
        file.attr("close")();
    } else {
        auto result = run();
        file.attr("close")();
        return result;
    }
}

}  // namespace npu::host
