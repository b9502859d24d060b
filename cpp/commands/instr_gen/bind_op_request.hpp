// Reading op-command requests from the host, handing finished runs back, and traffic
// counters that count nothing for requests they cannot read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bind_command_stream.hpp"
#include "common/pyhost.hpp"
#include "op_words.hpp"
#include "bind_traffic.hpp"

namespace npu::instr::op {

// Request values, read with the host's lookup so a missing key is a KeyError naming it.
int64_t get_int(py::handle attrs, const char* key);
double get_number(py::handle attrs, const char* key);
std::string get_text(py::handle attrs, const char* key);  // a str, or the repr of anything else
std::vector<int64_t> get_shape(py::handle attrs, const char* key);

// Stores the words as `self.cmd` and returns (kind names, the same word list).
py::tuple finish(py::handle self, const CommandStream& out);

// A traffic counter that counts nothing for a request it cannot read (one that a
// stand-in class served).
template <traffic::Traffic (*Count)(py::handle, py::handle)>
traffic::Traffic guarded(py::handle attrs, py::handle result) {
    return traffic::counted_or_nothing([&] { return Count(attrs, result); });
}

}  // namespace npu::instr::op
