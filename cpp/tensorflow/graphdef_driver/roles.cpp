// Roles: "in" and "out" by the configured names, the separate-output copies
// ("separate_out"), "const" after pruning, and the ordered inputs, outputs and constants.
#include <unordered_map>

#include "host_names.hpp"
#include "passes.hpp"

namespace npu::graphdef_driver {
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

// For every name, in order, the first of `selected` with that name.
OpList ordered_by(const OpList& selected, const std::vector<std::string>& names, const char* role) {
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
    for (py::handle n : names) out.push_back(str_of(n));
    return out;
}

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

void add_separate_outputs(Compile& c) {
    const std::vector<std::string>& names = c.settings().output_names;
    const std::unordered_set<std::string> outputs(names.begin(), names.end());
    // The selection is complete before the first copy joins the list.
    OpList selected;
    for (const Op& o : c.op_list())
        if (outputs.count(op::name(o))) selected.push_back(o);
    py::list ops = c.ops();
    py::object references = c.references().host();
    py::object make_copy = name("OpsCopy"), append_op = name("GraphEdit").attr("append_op");
    for (const Op& o : selected) {
        const Op copy(make_copy(op::name_object(o), py::dict(), references));
        op::set_io_type(copy, "separate_out");
        append_op(o.host(), copy.host(), py::arg("is_separate") = true);
        ops.append(copy.host());
        op::gen_shape(copy);
    }
}

OpList input_operators(const Compile& c) {
    OpList selected;
    for (const Op& o : c.op_list())
        if (op::io_type(o) == "in" && op::owns_tensor(o)) selected.push_back(o);
    return ordered_by(selected, texts(c.sorted_input_names()), "input");
}

OpList output_operators(const Compile& c) {
    OpList selected;
    for (const Op& o : c.op_list())
        if (op::io_type(o) == "separate_out") selected.push_back(o);
    return ordered_by(selected, c.settings().output_names, "output copy");
}

OpList const_operators(const OpList& ops) {
    OpList out;
    for (const Op& o : ops)
        if (op::content_prepared(o) && op::owns_tensor(o)) out.push_back(o);
    return out;
}

void mark_constants(Compile& c) {
    for (const Op& o : const_operators(c.op_list())) op::set_io_type(o, "const");
}

}  // namespace npu::graphdef_driver
