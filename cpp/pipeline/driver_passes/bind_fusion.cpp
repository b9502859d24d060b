// Fusion: the fold classes in list order, each applied at every operator that matches its
// pattern. A fold class's pattern is read once into the plain matcher's tree
// (pipeline/passes/pattern.hpp), which matches on the operators' typed links; the fold
// classes and their replace functions stay host objects.
#include "bind_driver_passes.hpp"
#include "pipeline/passes/pattern.hpp"

namespace npu::driver {
namespace {

// One node of a host pattern, as the plain reader asks for it.
class HostPattern {
public:
    explicit HostPattern(py::handle node) : node_(py::reinterpret_borrow<py::object>(node)) {}
    bool is_mapping() const { return PyDict_Check(node_.ptr()); }
    size_t entry_count() const { return static_cast<size_t>(PyDict_Size(node_.ptr())); }
    bool first_key_is_text() const { return PyUnicode_Check(first().first.ptr()); }
    std::string first_key() const { return str_of(first().first); }
    std::vector<HostPattern> first_value_items() const {
        std::vector<HostPattern> out;
        for (py::handle item : first().second) out.emplace_back(item);
        return out;
    }
    bool is_text() const { return PyUnicode_Check(node_.ptr()); }
    std::string text() const { return str_of(node_); }

private:
    std::pair<py::handle, py::handle> first() const {
        auto entry = *py::reinterpret_borrow<py::dict>(node_).begin();
        return {entry.first, entry.second};
    }
    py::object node_;
};

}  // namespace

py::list match_pattern(py::handle ops, py::handle pattern) {
    const passes::Pattern tree = passes::read_pattern(HostPattern(pattern));
    py::list out;
    for (const Op& o : op_list(ops))
        if (tree.matches(o.model())) out.append(o.host());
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
