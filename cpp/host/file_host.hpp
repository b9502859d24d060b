// A file opened through the host's open() for the length of one call, as a `with` block
// holds it: whatever the call raises, the file is closed before the error goes on.
#pragma once

#include <string>
#include <type_traits>
#include <vector>

#include "common/text_file.hpp"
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

// The bytes the system names `path` by (a str, bytes or path-like object), as the file is
// opened.
inline std::string system_path_bytes(py::handle path) {
    PyObject* encoded = nullptr;
    if (!PyUnicode_FSConverter(path.ptr(), &encoded)) throw py::error_already_set();
    return py::reinterpret_steal<py::bytes>(encoded);
}

// `path` as a message names it: its text, a byte no UTF-8 encodes shown escaped.
inline std::string shown_path(py::handle path) {
    py::object fs = py::reinterpret_steal<py::object>(PyOS_FSPath(path.ptr()));
    if (!fs) throw py::error_already_set();
    py::object text = py::str(fs);
    py::object encoded = py::reinterpret_steal<py::object>(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "backslashreplace"));
    if (!encoded) throw py::error_already_set();
    return py::reinterpret_borrow<py::bytes>(encoded);
}

// The lines of the text file at `path` that the user gave as `what` ("feature file"), each
// with its line end, as the one reader of the user's text files reads them
// (common/text_file.hpp): UTF-8, a byte order mark taken as UTF-8 takes it, a byte that is
// no UTF-8 refused in one line naming the file and its offset. The interpreter runs on
// while the file is read (a pipe's writer may be a thread of this process).
inline py::list user_text_lines(py::handle path, const char* what) {
    const std::string file = system_path_bytes(path);
    const std::string shown = shown_path(path);
    std::vector<std::string> lines;
    {
        py::gil_scoped_release unlocked;
        lines = user_text_file_lines(file, what, shown);
    }
    py::list out;
    for (const std::string& line : lines) out.append(py::str(line));
    return out;
}

}  // namespace npu::host
