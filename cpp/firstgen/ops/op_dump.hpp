// The text form of a first-generation operator: identity, states, shape and value, its
// alias target and neighbours by position in the operator order, its private attribute
// words and its address record; a value as the host lists it, cut after five items. Plain C++.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace npu::firstgen {

using Neighbour = std::pair<int64_t, std::string>;  // position in the order, name

struct OpDumpFields {
    int64_t index = 0;
    std::string name;
    int64_t type_id = -1;
    std::string type, io_type, exe_info, prepared, resident;
    std::string shape, device, value;  // text forms
    std::optional<Neighbour> ref_op;
    std::vector<Neighbour> inputs, outputs;
    std::vector<int64_t> priv_attr;
    std::string extra_info;
    int64_t cpu_offs = -1, common_offs = -1, npu_offs = -1;
    int64_t cpu_size = 0, common_size = 0, npu_size = 0;
    int64_t cpu_type = -1, tail_cmd_offset = -1, next_cmd_offset = -1;
    int64_t patch_cmd_offset = -1, patch_cmd_size = -1;
};

std::string render_op_dump(const OpDumpFields& f);

}  // namespace npu::firstgen
