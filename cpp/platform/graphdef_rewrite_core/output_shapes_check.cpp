// A node's "_output_shapes" attribute set beside the shape its first output has: TensorFlow's
// import merges each declared shape with the one its shape functions give and refuses a
// graph where the two disagree, so a graph it refuses is refused here too, by the shapes the
// typed graph's own inference knows (no TensorFlow asked). Where it cannot tell the shape but
// the node's kind keeps the rank of what it reads (a Slice, a Tile, each part of a Split), the
// declared rank is checked against that rank; the rank rules of the graph's validation read
// a declared shape where the graph gives no other.
#include <map>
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

// The start of a refusal of `n`'s declared shape, up to what the graph makes of it.
std::string refusal(const Node& n) {
    return "[ERROR] node '" + n.name + "' (" + n.op + "): its attribute _output_shapes gives output 0 the shape " +
           list_text(*n.declared_output_shape) + ", where the graph makes it of ";
}

std::string refusal_reason() {
    return " (TensorFlow's import refuses a graph whose _output_shapes disagrees with it)";
}

}  // namespace

void check_declared_output_shapes(const Graph& graph) {
    std::vector<std::string> declared;
    for (const Node& n : graph)
        if (n.declared_output_shape) declared.push_back(n.name);
    if (declared.empty()) return;
    const StaticShapes known = known_static_shapes(graph, declared);
    std::vector<std::string> unknown;
    for (const Node& n : graph) {
        if (!n.declared_output_shape) continue;
        auto it = known.find(n.name);
        if (it == known.end() || !it->second) {
            unknown.push_back(n.name);
            continue;
        }
        if (agrees(*n.declared_output_shape, *it->second)) continue;
        fail(refusal(n) + "shape " + list_text(*it->second) + refusal_reason());
    }
    if (unknown.empty()) return;
    const std::map<std::string, int64_t> ranks = kept_output_ranks(graph, unknown);
    for (const Node& n : graph) {
        if (!n.declared_output_shape) continue;
        auto rank = ranks.find(n.name);
        if (rank == ranks.end() || rank->second == static_cast<int64_t>(n.declared_output_shape->size())) continue;
        fail(refusal(n) + "rank " + std::to_string(rank->second) + refusal_reason());
    }
}

}  // namespace npu::graphdef_rewrite
