// Where the user wrote each node of the held graph: the module hierarchy torch records in
// an inlined graph's call stacks, carried over the holder's saves and onto the nodes the
// passes make.
#include "bind_torch_graph.hpp"
#include "host/torchscript_node_host.hpp"

namespace npu::torch_rewrite {
namespace {

std::string debug_text(py::handle node, const char* method) { return node_debug_text(node, method); }

// The source range torch recorded for `node` where the user's code ran (the trace's
// frames), without what follows it: the place in the saved code, which every save moves.
std::string recorded_source(py::handle node) {
    const std::string range = debug_text(node, "sourceRange");
    if (range.rfind("Serialized", 0) == 0) return "";
    const size_t serialized = range.find("\nSerialized");
    return serialized == std::string::npos ? range : range.substr(0, serialized);
}

std::string first_output_name(py::handle node) {
    py::list outs(node.attr("outputs")());
    return outs.empty() ? std::string() : debug_name(outs[0]);
}

}  // namespace

void NodePlaces::record(py::handle graph) {
    for (py::handle node : graph.attr("nodes")()) {
        const std::string h = debug_text(node, "getModuleHierarchy");
        if (!h.empty()) hierarchy_[first_output_name(node)] = h;
    }
}

std::string NodePlaces::hierarchy_of(py::handle node) const {
    const std::string own = debug_text(node, "getModuleHierarchy");
    if (!own.empty()) return own;
    auto it = hierarchy_.find(first_output_name(node));
    return it == hierarchy_.end() ? std::string() : it->second;
}

void NodePlaces::keep(py::handle node, py::handle original) {
    node.attr("copyMetadata")(original);
    const std::string h = hierarchy_of(original);
    if (!h.empty()) hierarchy_[first_output_name(node)] = h;
}

NodePlaces::Carried NodePlaces::before_save(py::handle graph) const {
    Carried carried;
    for (py::handle node : graph.attr("nodes")())
        carried[{kind_of(node), recorded_source(node)}].push_back(hierarchy_of(node));
    return carried;
}

void NodePlaces::after_load(const Carried& carried, py::handle reloaded) {
    std::map<std::pair<std::string, std::string>, std::vector<std::string>> names;
    for (py::handle node : reloaded.attr("nodes")())
        names[{kind_of(node), recorded_source(node)}].push_back(first_output_name(node));
    hierarchy_.clear();
    for (const auto& [key, group] : names) {
        auto it = carried.find(key);
        if (it == carried.end() || it->second.size() != group.size()) continue;
        for (size_t i = 0; i < group.size(); ++i)
            if (!it->second[i].empty()) hierarchy_[group[i]] = it->second[i];
    }
}

py::dict NodePlaces::by_name() const {
    py::dict out;
    for (const auto& [name, h] : hierarchy_) out[py::str(name)] = h;
    return out;
}

}  // namespace npu::torch_rewrite
