// A node's "_output_shapes" attribute set beside the shape its first output has: TensorFlow's
// import merges each declared shape with the one its shape functions give and refuses a
// graph where the two disagree, so a graph it refuses is refused here too, by the shapes the
// typed graph's own inference knows (no TensorFlow asked). A shape it cannot tell is not
// checked here; the rank rules of the graph's validation read a declared shape where the
// graph gives no other.
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "common/shape_math.hpp"
#include "rewrite_graph.hpp"

namespace npu::graphdef_rewrite {

namespace {

// Whether the declared shape takes the known one: one rank, each size equal where declared.
bool agrees(const std::vector<int64_t>& declared, const std::vector<int64_t>& known) {
    if (declared.size() != known.size()) return false;
    for (size_t i = 0; i < declared.size(); ++i)
        if (declared[i] != -1 && declared[i] != known[i]) return false;
    return true;
}

}  // namespace

void check_declared_output_shapes(const Graph& graph) {
    std::vector<std::string> declared;
    for (const Node& n : graph)
        if (n.declared_output_shape) declared.push_back(n.name);
    if (declared.empty()) return;
    const StaticShapes known = known_static_shapes(graph, declared);
    for (const Node& n : graph) {
        if (!n.declared_output_shape) continue;
        auto it = known.find(n.name);
        if (it == known.end() || !it->second || agrees(*n.declared_output_shape, *it->second)) continue;
        fail("[ERROR] node '" + n.name + "' (" + n.op + "): its attribute _output_shapes gives output 0 the shape " +
             list_text(*n.declared_output_shape) + ", where the graph makes it of shape " + list_text(*it->second) +
             " (TensorFlow's import refuses a graph whose _output_shapes disagrees with it)");
    }
}

}  // namespace npu::graphdef_rewrite
