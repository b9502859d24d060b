// Roles: "in" and "out" by the configured names; the constants; ordered selections.
#include <algorithm>

#include "bind_driver_passes.hpp"
#include "pipeline/passes/passes.hpp"

namespace npu::driver {
// The graph here is a local holder for the pass and goes when the call ends, so only what the pass
// writes on the operators themselves lasts.
void assign_io_roles(py::handle ops, py::handle input_names, py::handle output_names) {
    ir::CompileGraph g;
    g.assign_order(ir_operators(op_list(ops)));
    passes::assign_io_roles(g, texts(input_names), texts(output_names));
}

OpList const_operators(const OpList& ops) {
    OpList out;
    for (const Op& o : ops)
        if (passes::is_constant(o.model())) out.push_back(o);
    return out;
}

OpList first_of_each_name(const OpList& selected, const std::vector<std::string>& names, const char* role) {
    return linked_ops(passes::first_of_each_name(ir_operators(selected), names, role));
}

// None gives an empty list, so a setting the host leaves unset reads as no names.
std::vector<std::string> texts(py::handle names) {
    std::vector<std::string> out;
    if (names.is_none()) return out;
    for (py::handle n : names) out.push_back(str_of(n));
    return out;
}

// Reads each address once, pairs it with the list index and sorts the pairs by address alone.
// Addresses 8, 0, 8 give the index order 1, 0, 2: the stable sort keeps operators of one address
// in list order.
OpList sorted_by(const OpList& ops, int64_t (*address)(const Op&)) {
    std::vector<std::pair<int64_t, size_t>> keyed;
    keyed.reserve(ops.size());
    for (size_t i = 0; i < ops.size(); ++i) keyed.emplace_back(address(ops[i]), i);
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    OpList out;
    out.reserve(ops.size());
    for (const auto& k : keyed) out.push_back(ops[k.second]);
    return out;
}

}  // namespace npu::driver
