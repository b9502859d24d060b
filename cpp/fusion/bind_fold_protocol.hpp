// The fold protocol every fusion-pattern module follows: FoldBase, and fold classes with a
// class attribute `pattern` (the matcher's form, pipeline/passes/pattern.hpp) and a class
// method `replace_func`. The TensorFlow folds' replace_func takes (graph_ops, match_op,
// reference_tracker) and answers the fused operator or None; the PyTorch folds' takes
// (graph_ops, match_op, outputs, reference_tracker), outputs the value records of the
// TorchScript graph, and answers None. Header-only: no module links another.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "host/python_host.hpp"

namespace npu::folds {

// ---- patterns ----
inline py::object any_op() { return py::str("*"); }
inline py::dict node(const char* type, std::initializer_list<py::object> inputs) {
    py::list list;
    for (const auto& input : inputs) list.append(input);
    py::dict d;
    d[type] = list;
    return d;
}

// ---- the fold protocol ----
// FoldBase: an empty pattern and a replace_func that every fold class overrides.
inline py::object make_fold_base(py::module_& m) {
    py::dict ns;
    ns["pattern"] = py::str("");
    py::object base = make_class(m, "FoldBase", ns, "A fusion pattern: a pattern and a replace_func class method.");
    def_classmethod(base, "replace_func", [](py::object, py::object, py::object, py::object) -> py::object {
        fail_not_implemented("replace_func not implemented");
    }, py::arg("graph_ops"), py::arg("match_op"), py::arg("fused_op"));
    return base;
}
// The PyTorch form: replace_func(graph_ops, match_op, outputs, reference_tracker).
inline py::object make_record_fold_base(py::module_& m) {
    py::dict ns;
    ns["pattern"] = py::str("");
    py::object base = make_class(m, "FoldBase", ns, nullptr);
    def_classmethod(base, "replace_func", [](py::object, py::object, py::object, py::object, py::object) -> py::object {
        fail_not_implemented("replace_func not implemented");
    }, py::arg("graph_ops"), py::arg("match_op"), py::arg("outputs"), py::arg("reference_tracker"));
    return base;
}

using ReplaceFunc = py::object (*)(py::list graph_ops, py::object match_op, py::object reference_tracker);

// A fold class: `pattern` and `replace_func(graph_ops, match_op, reference_tracker)`.
inline py::object make_fold_class(py::module_& m, py::handle base, const char* name, py::object pattern,
                                  const char* doc, ReplaceFunc replace) {
    py::dict ns;
    ns["pattern"] = pattern;
    py::object cls = make_class(m, name, base, ns, py::str(doc));
    def_classmethod(cls, "replace_func", [replace](py::object, py::list graph_ops, py::object match_op,
                                                   py::object reference_tracker) {
        return replace(graph_ops, match_op, reference_tracker);
    }, py::arg("graph_ops"), py::arg("match_op"), py::arg("reference_tracker"));
    return cls;
}

using RecordReplaceFunc = void (*)(py::list graph_ops, py::object match_op, py::object outputs);

// A PyTorch fold class: `pattern` and `replace_func(graph_ops, match_op, outputs,
// reference_tracker)`, which answers None (`doc` none: no documentation text).
inline py::object make_record_fold_class(py::module_& m, py::handle base, const char* name, py::object pattern,
                                         const char* doc, RecordReplaceFunc replace) {
    py::dict ns;
    ns["pattern"] = pattern;
    py::object cls = doc ? make_class(m, name, base, ns, py::str(doc)) : make_class(m, name, base, ns, py::none());
    def_classmethod(cls, "replace_func", [replace](py::object, py::list graph_ops, py::object match_op,
                                                   py::object outputs, py::object) {
        replace(graph_ops, match_op, outputs);
    }, py::arg("graph_ops"), py::arg("match_op"), py::arg("outputs"), py::arg("reference_tracker"));
    return cls;
}

}  // namespace npu::folds
