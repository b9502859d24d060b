// Where the user wrote each node of the held graph: the module hierarchy torch records in
// an inlined graph's call stacks, with the attribute chain that reached each module (the
// containers too), carried over the holder's saves and onto the nodes the passes make.
#include "bind_torch_graph.hpp"
#include "host/torchscript_node_host.hpp"

namespace npu::torch_rewrite {
namespace {

std::string debug_text(py::handle node, const char* method) { return node_debug_text(node, method); }

}  // namespace

namespace {

// A module hierarchy's steps, "name(Type)" each: the text split at the dots outside brackets.
std::vector<std::string> steps_of(const std::string& hierarchy) {
    std::vector<std::string> steps;
    std::string step;
    int depth = 0;
    for (char c : hierarchy) {
        if (c == '(') ++depth;
        if (c == ')' && depth > 0) --depth;
        if (c == '.' && depth == 0) {
            steps.push_back(step);
            step.clear();
            continue;
        }
        step += c;
    }
    if (!step.empty()) steps.push_back(step);
    return steps;
}

std::string joined(const std::vector<std::string>& steps) {
    std::string out;
    for (const std::string& s : steps) out += (out.empty() ? "" : ".") + s;
    return out;
}

bool is_module_value(py::handle value) {
    return py::isinstance(value.attr("type")(), torch().attr("_C").attr("ClassType"));
}

// "Sequential" of "__torch__.torch.nn.modules.container.___torch_mangle_7.Sequential".
std::string class_name(py::handle value) {
    const std::string qualified = str_of(value.attr("type")().attr("name")());
    return qualified.substr(qualified.rfind('.') + 1);
}

// The module values of `graph` (its module input and every module an attribute read gives),
// each by its attribute chain from the module input: "dec(ModuleList)", "1(Sequential)".
struct ModuleChains {
    std::map<std::string, std::vector<std::string>> of;                      // by debug name
    std::map<std::string, std::vector<const std::vector<std::string>*>> by_last;  // by the chain's last step

    explicit ModuleChains(py::handle graph, const py::list& nodes) {
        py::list inputs(graph.attr("inputs")());
        if (inputs.empty() || !is_module_value(inputs[0])) return;
        of[debug_name(inputs[0])] = {};
        for (py::handle node : nodes) {
            if (kind_of(node) != "prim::GetAttr" || !is_module_value(output_of(node))) continue;
            auto source = of.find(debug_name(input_of(node, 0)));
            if (source == of.end()) continue;
            std::vector<std::string> chain = source->second;
            chain.push_back(attribute_read(node) + "(" + class_name(output_of(node)) + ")");
            auto [it, added] = of.emplace(debug_name(output_of(node)), std::move(chain));
            if (added) by_last[it->second.back()].push_back(&it->second);
        }
    }
    // The shortest chain below `path` whose last step is `step`, none when no module is.
    const std::vector<std::string>* below(const std::vector<std::string>& path, const std::string& step) const {
        auto it = by_last.find(step);
        if (it == by_last.end()) return nullptr;
        const std::vector<std::string>* best = nullptr;
        for (const std::vector<std::string>* c : it->second)
            if (c->size() > path.size() && std::equal(path.begin(), path.end(), c->begin()) &&
                (!best || c->size() < best->size()))
                best = c;
        return best;
    }
};

// The module value whose body `node`, an attribute read of a module, belongs to: its
// input, or the start of the chain of reads of the same body it ends (a container's child).
std::string body_module(py::handle node, const std::string& hierarchy) {
    py::object value = input_of(node, 0);
    for (py::object producer = value.attr("node")();
         kind_of(producer) == "prim::GetAttr" && debug_text(producer, "getModuleHierarchy") == hierarchy;
         producer = value.attr("node")())
        value = input_of(producer, 0);
    return debug_name(value);
}

}  // namespace

std::map<std::string, std::string> call_path_hierarchies(py::handle graph) {
    py::list nodes(graph.attr("nodes")());
    const ModuleChains chains(graph, nodes);
    std::map<std::string, std::string> out;
    if (chains.of.empty()) return out;
    // The module of each level of the calls the node was inlined from: the one whose body's
    // attribute reads name it; the graph's own module at the top.
    struct Level {
        std::string step, module;  // module: the debug name of its value, "" while none is read
    };
    std::vector<Level> levels{{"", debug_name(py::list(graph.attr("inputs")())[0])}};
    std::map<std::string, std::string> raw;  // the hierarchy torch gives, by first output
    for (py::handle node : nodes) {
        const std::string h = debug_text(node, "getModuleHierarchy");
        const std::vector<std::string> steps = steps_of(h);
        size_t same = 0;
        while (same < steps.size() && same + 1 < levels.size() && levels[same + 1].step == steps[same]) ++same;
        levels.resize(same + 1);
        for (size_t i = same; i < steps.size(); ++i) levels.push_back({steps[i], ""});
        if (kind_of(node) == "prim::GetAttr" && is_module_value(input_of(node, 0))) {
            const std::string m = body_module(node, h);
            if (chains.of.count(m)) levels.back().module = m;
        }
        size_t known = levels.size() - 1;
        while (levels[known].module.empty()) --known;
        std::vector<std::string> path = chains.of.at(levels[known].module);
        // the levels below: a module read below the one known, by name and class
        for (size_t i = known; i < steps.size(); ++i) {
            const std::vector<std::string>* child = chains.below(path, steps[i]);
            if (child) path = *child;
            else path.push_back(steps[i]);
        }
        const std::string first = first_output_name(node);
        if (first.empty()) continue;
        out[first] = joined(path);
        raw[first] = h;
    }
    // A constant comes first in its body, before the reads that name the body's module: it
    // takes the place of its first reader in the same body.
    for (py::handle node : nodes) {
        if (kind_of(node) != "prim::Constant") continue;
        const std::string first = first_output_name(node);
        if (first.empty()) continue;
        for (py::handle use : output_of(node).attr("uses")()) {
            const std::string reader = first_output_name(use.attr("user"));
            if (reader.empty()) continue;
            if (raw.count(reader) && raw[reader] == raw[first]) {
                out[first] = out[reader];
                break;
            }
        }
    }
    return out;
}

void NodePlaces::record(py::handle graph) {
    for (auto& [name, h] : call_path_hierarchies(graph))
        if (!h.empty()) hierarchy_[name] = std::move(h);
}

std::string NodePlaces::hierarchy_of(py::handle node) const {
    auto it = hierarchy_.find(first_output_name(node));
    return it == hierarchy_.end() ? debug_text(node, "getModuleHierarchy") : it->second;
}

void NodePlaces::keep(py::handle node, py::handle original) {
    node.attr("copyMetadata")(original);
    const std::string h = hierarchy_of(original);
    if (!h.empty()) hierarchy_[first_output_name(node)] = h;
}

NodePlaces::Carried NodePlaces::before_save(py::handle graph) const {
    Carried carried;
    for (py::handle node : graph.attr("nodes")()) carried[kind_of(node)].push_back(hierarchy_of(node));
    return carried;
}

void NodePlaces::after_load(const Carried& carried, py::handle reloaded) {
    std::map<std::string, std::vector<std::string>> names;
    for (py::handle node : reloaded.attr("nodes")()) names[kind_of(node)].push_back(first_output_name(node));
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
