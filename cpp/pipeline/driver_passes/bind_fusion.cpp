// Fusion: the fold classes in list order, each applied at every operator that matches its
// pattern. A pattern node is {type: [input nodes]} (types joined by "|"; only the first
// entry counts), a type name, or "*" for any operator.
#include "bind_driver_passes.hpp"

namespace npu::driver {
namespace {

bool type_in(const std::string& type, const std::string& alternatives) {
    size_t start = 0;
    while (true) {
        const size_t bar = alternatives.find('|', start);
        if (alternatives.compare(start, bar == std::string::npos ? std::string::npos : bar - start, type) == 0) return true;
        if (bar == std::string::npos) return false;
        start = bar + 1;
    }
}

bool matches(const Op& o, py::handle pattern) {
    if (PyDict_Check(pattern.ptr())) {
        py::dict node = py::reinterpret_borrow<py::dict>(pattern);
        if (node.size() == 0) fail_index("pattern node without an entry");
        auto first = *node.begin();
        if (!PyUnicode_Check(first.first.ptr())) fail_type("a pattern node's key must be a text of operation types");
        if (!type_in(op::type(o), str_of(first.first))) return false;
        const std::vector<py::object> pattern_inputs = host_items(first.second);
        const OpList inputs = op::input_ops(o);
        if (inputs.size() != pattern_inputs.size()) return false;
        for (size_t i = 0; i < inputs.size(); ++i)
            if (!matches(inputs[i], pattern_inputs[i])) return false;
        return true;
    }
    if (!PyUnicode_Check(pattern.ptr())) return false;
    const std::string t = str_of(pattern);
    return t == "*" || op::type(o) == t;
}

}  // namespace

py::list match_pattern(py::handle ops, py::handle pattern) {
    py::list out;
    for (const Op& o : op_list(ops))
        if (matches(o, pattern)) out.append(o.host());
    return out;
}

void fuse_operators(py::handle graph_ops, py::handle fold_classes, References& references) {
    for (py::handle fold_class : fold_classes) {
        py::list found = match_pattern(graph_ops, fold_class.attr("pattern"));
        py::object replace = fold_class.attr("replace_func");
        for (const Op& matched : op_list(found)) {
            Op fused(replace(graph_ops, matched.host(), references.host()));
            if (truthy(fused.host())) references.replace(fused, matched);
        }
    }
}

}  // namespace npu::driver
