// A run of commands handed to the host: the pair (kind names, flat word list).
#pragma once

#include <string>

#include "command_stream.hpp"
#include "host/python_host.hpp"

namespace npu::instr {

inline py::tuple to_host(const CommandStream& out) {
    py::list names(out.size());
    for (size_t i = 0; i < out.size(); ++i) names[i] = py::str(std::string(out.kinds()[i]->name));
    return py::make_tuple(names, to_list(out.words()));
}

}  // namespace npu::instr
