// Roles: "in" and "out" by the configured names; the constants; ordered selections.
#include <algorithm>
#include <unordered_map>

#include "bind_driver_passes.hpp"
#include "pipeline/passes/passes.hpp"

namespace npu::driver {
namespace {

// Membership of operator names in a host container of names, as the host's `in`
// answers it; a container of texts is looked up as a set.
class NameSet {
public:
    explicit NameSet(py::handle names) : names_(names) {
        for (py::handle n : names) {
            if (!PyUnicode_Check(n.ptr())) {
                all_texts_ = false;
                return;
            }
            texts_.insert(str_of(n));
        }
    }
    bool has(const Op& o) const {
        if (all_texts_) return texts_.count(op::name(o)) != 0;
        py::object n = op::name_object(o);
        const int found = PySequence_Contains(names_.ptr(), n.ptr());
        if (found < 0) throw py::error_already_set();
        return found == 1;
    }

private:
    py::handle names_;
    bool all_texts_ = true;
    std::unordered_set<std::string> texts_;
};

}  // namespace

void assign_io_roles(py::handle ops, py::handle input_names, py::handle output_names) {
    const NameSet in(input_names), out(output_names);
    OpList inputs, outputs;
    for (const Op& o : op_list(ops)) {
        if (in.has(o)) inputs.push_back(o);
        else if (out.has(o)) outputs.push_back(o);
    }
    for (const Op& o : inputs) op::set_io_type(o, "in");
    for (const Op& o : outputs) op::set_io_type(o, "out");
}

OpList const_operators(const OpList& ops) {
    OpList out;
    for (const Op& o : ops)
        if (passes::is_constant(o.model())) out.push_back(o);
    return out;
}

OpList first_of_each_name(const OpList& selected, const std::vector<std::string>& names, const char* role) {
    std::unordered_map<std::string, Op> first;
    for (const Op& o : selected) first.emplace(op::name(o), o);
    OpList out;
    out.reserve(names.size());
    for (const std::string& n : names) {
        auto it = first.find(n);
        if (it == first.end()) fail_index("[ERROR] no " + std::string(role) + " operator named " + n);
        out.push_back(it->second);
    }
    return out;
}

std::vector<std::string> texts(py::handle names) {
    std::vector<std::string> out;
    if (names.is_none()) return out;
    for (py::handle n : names) out.push_back(str_of(n));
    return out;
}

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
