// npu_compiler.platform.process_guard: the npuc process's guard of how it ends
// (process_guard.hpp), started by the command (`process.guard_the_process`).
#include "host/python_host.hpp"
#include "process_guard.hpp"

using namespace npu;

// Exposes the process guard to Python through four calls. start sets it up and gives back a
// descriptor to pass to signal.set_wakeup_fd; stand_down, hold and release then tell it how the
// command and its standard error stand.
NPU_MODULE(process_guard, m) {
    m.doc() = "The npuc process's guard: ends an interrupted compile whose signal goes untaken, passes on held lines.";
    m.def("start", [](int line_fd, std::string temp_dir, double grace_seconds, std::vector<std::string> own_prefixes) {
        // The braces fill the options by position, so the order here must follow the struct's
        // fields. The strings are C++ copies and are moved, leaving nothing tied to Python
        // objects.
        return process_guard::start({line_fd, std::move(temp_dir), grace_seconds, std::move(own_prefixes)});
    }, py::arg("line_fd"), py::arg("temp_dir"), py::arg("grace_seconds"), py::arg("own_prefixes"),
          "Starts the guard (once per process); answers the descriptor for signal.set_wakeup_fd.");
    m.def("stand_down", &process_guard::stand_down, "The command's outcome is decided: a signal is its own from now on.");
    m.def("hold", &process_guard::hold, py::arg("held_fd"), py::arg("saved_fd"), py::arg("show"),
          "Descriptor 2 is held in held_fd; saved_fd is the standard error it replaced.");
    m.def("release", &process_guard::release, "Descriptor 2 is no longer held.");
}
