// Reading op-command requests from the host, handing finished runs back, and traffic
// counters that count nothing for requests they cannot read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bind_command_stream.hpp"
#include "host/python_host.hpp"
#include "op_words.hpp"
#include "bind_traffic.hpp"

namespace npu::instr::op {

// Request values, read with the host's lookup so a missing key is a KeyError naming it.
int64_t get_int(py::handle attrs, const char* key);
double get_number(py::handle attrs, const char* key);
std::string get_text(py::handle attrs, const char* key);  // a str, or the repr of anything else
std::vector<int64_t> get_shape(py::handle attrs, const char* key);

// A command object's word list. Command classes are host classes made from their
// descriptors, so the list lives in the object's `cmd` attribute; these two are the only
// places that name it.
py::object words_of(py::handle self);
void keep_words(py::handle self, py::handle words);

// Keeps the run's words on `self` and returns (kind names, the same word list).
py::tuple finish(py::handle self, const CommandStream& out);

// Keeps the word list of a finished (kind names, words) pair on `self` and returns the pair.
py::tuple finish(py::handle self, py::tuple pair);

// A traffic counter that counts nothing for a request it cannot read (one that a
// stand-in class served).
template <traffic::Traffic (*Count)(py::handle, py::handle)>
traffic::Traffic guarded(py::handle attrs, py::handle result) {
    return traffic::counted_or_nothing([&] { return Count(attrs, result); });
}

}  // namespace npu::instr::op
