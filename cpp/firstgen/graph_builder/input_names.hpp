// A node's input names as the graph writes them: "name", "name:port" or "^name" for a
// control input. Plain C++.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace npu::firstgen {

// The producer's node name: without a leading "^", cut before the first ":" (a view into
// `input`).
std::string_view producer_view(std::string_view input);
inline std::string producer_of(const std::string& input) { return std::string(producer_view(input)); }

// The output port an input reads: the decimal number after the first ":", 0 without one.
// Text that is no decimal number is refused with an "[ERROR] " line naming the input.
int64_t port_of(std::string_view input);

// Whether a consumer's written input selects the port operator `port_name` of port `port`
// of `producer`: the port operator's own name, or for port 0 the explicit "producer:0".
bool selects_port(const std::string& input, const std::string& port_name, const std::string& producer, int64_t port);

}  // namespace npu::firstgen
