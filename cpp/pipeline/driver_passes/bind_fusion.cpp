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

// The operators of `ops` that `tree` matches, in list order.
OpList matching(const OpList& ops, const passes::Pattern& tree) {
    OpList out;
    for (const Op& o : ops)
        if (tree.matches(o.model())) out.push_back(o);
    return out;
}

passes::Pattern pattern_of(py::handle pattern) { return passes::read_pattern(HostPattern(pattern)); }

bool links_any(const ir::Operator& op, const PointerSet<const ir::Operator>& set) {
    for (const ir::Operator* linked : op.input_operators())
        if (set.contains(linked)) return true;
    for (const ir::Operator* linked : op.output_operators())
        if (set.contains(linked)) return true;
    return false;
}

// The operators of `before` that `kept` lacks join `gone`; those of them that link to an
// operator taken out (now or by an earlier fold class) join `absorbed`. Only those can be
// in a cycle of taken-out operators: one that links to none (a constant a fold let go) is
// freed as the list lets it go, its values with it.
void take_out_missing(OpList& before, const OpSet& kept, PointerSet<const ir::Operator>& gone, OpList& absorbed) {
    std::vector<Op*> missing;
    for (Op& o : before)
        if (!kept.has(o)) {
            missing.push_back(&o);
            gone.insert(&o.model());
        }
    for (Op* o : missing)
        if (links_any(o->model(), gone)) absorbed.push_back(std::move(*o));
}

}  // namespace

py::list match_pattern(py::handle ops, py::handle pattern) { return to_host_list(matching(op_list(ops), pattern_of(pattern))); }

OpList fuse_operators(py::handle graph_ops, py::handle fold_classes, References& references, py::handle records) {
    // The list is read once, and again only after a fold class replaced operators in it:
    // most classes match nothing, and a read takes every host object of the list as its
    // operator.
    OpList ops = op_list(graph_ops);
    PointerSet<const ir::Operator> gone;
    OpList absorbed;
    for (py::handle fold_class : fold_classes) {
        const OpList found = matching(ops, pattern_of(fold_class.attr("pattern")));
        if (found.empty()) continue;
        py::object replace = fold_class.attr("replace_func");
        for (const Op& matched : found) {
            Op fused(records ? replace(graph_ops, matched.host(), records, references.host())
                             : replace(graph_ops, matched.host(), references.host()));
            if (truthy(fused.host())) references.replace(fused, matched);
        }
        OpList now = op_list(graph_ops);
        take_out_missing(ops, OpSet(now), gone, absorbed);
        ops = std::move(now);
    }
    return absorbed;
}

}  // namespace npu::driver
