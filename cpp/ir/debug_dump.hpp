// The text form of one operator: identity, roles, shape, value, neighbours,
// addresses and sizes, laid out in fixed-width fields.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "value_state.hpp"

namespace npu::ir {

struct DumpFields {
    int64_t uid = 0;
    std::string name;
    int64_t ref_mode = 0;
    std::string type, io_type, prepared, resident;
    std::string shape, device, value;
    std::vector<std::pair<int64_t, std::string>> inputs, outputs;  // uid and name of each neighbour
    std::vector<int64_t> priv_attr;
    std::string extra_info;
    int64_t data_addr = -1, tmp_addr = -1, cmd_addr = -1;
    int64_t data_size = 0, tmp_size = 0, cmd_size = 0;
    int64_t weights_num = 0, flops = 0;
};

std::string render_dump(const DumpFields& f);

// The field formats of a dump, for every front end's text form of an operator:
// left-aligned in a field of at least `width` characters, never cut;
std::string padded(const std::string& text, size_t width);
// lower-case hex digits, a negative number as a minus sign and the digits of its magnitude.
std::string hex(int64_t v);

// The lines every front end's dump shares: the neighbours (position or uid, and name) under
// "input:" and "output:", the private attribute words and the extra information.
void append_links_and_attributes(std::string& out, const std::vector<std::pair<int64_t, std::string>>& inputs,
                                 const std::vector<std::pair<int64_t, std::string>>& outputs,
                                 const std::vector<int64_t>& priv_attr, const std::string& extra_info);

// A value as the host lists it (its elements as the host's numbers: booleans True and False,
// integers, floats in their shortest text), nested by its dimensions; one of more than
// `shown` items along its first dimension lists the first `shown` and then '...'. A value
// without dimensions is its one element.
std::string listed_value_text(const Bulk& value, size_t shown = 5);

}  // namespace npu::ir
