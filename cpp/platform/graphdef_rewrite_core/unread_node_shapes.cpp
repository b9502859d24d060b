// The nodes no output reads, judged by their shapes before the strip takes them away:
// TensorFlow's import infers the shapes of every node of a graph and refuses the graph for
// any of them, so a graph it refuses compiles nowhere, even where the refused node is one
// the compile would drop. The nodes the outputs read are judged by their own steps later,
// in the words those give.
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "common/quoted_text.hpp"
#include "common/shape_math.hpp"
#include "ir/input_ranks.hpp"
#include "load_transforms.hpp"
#include "rewrite_graph.hpp"

namespace npu::graphdef_rewrite {

namespace {

const char* const UNREAD = " (no output reads the node, but TensorFlow's import refuses a graph that holds it)";

std::string node_text(const Node& n) { return "[ERROR] node " + single_quoted(n.name) + " (" + n.op + ")"; }

// The rank of a tensor as the inference knows it.
std::optional<int64_t> rank_of(const TensorFacts& facts, const std::string& tensor) {
    auto it = facts.find(tensor);
    if (it == facts.end()) return std::nullopt;
    if (it->second.shape) return static_cast<int64_t>(it->second.shape->size());
    return it->second.rank;
}

void check_ranks(const Node& n, const std::vector<std::string>& data, const TensorFacts& facts) {
    auto rules = ir::input_rank_rules().find(n.op);
    if (rules == ir::input_rank_rules().end()) return;
    for (const ir::InputRank& r : rules->second)
        for (size_t input : ir::judged_inputs(r, data.size())) {
            const std::optional<int64_t> rank = rank_of(facts, data[input]);
            if (!rank || ir::rank_holds(*rank, r)) continue;
            const auto& shape = facts.at(data[input]).shape;
            fail(node_text(n) + ": input " + std::to_string(input) + " " + single_quoted(data[input]) + " is of rank " +
                 std::to_string(*rank) + (shape ? " (shape " + list_text(*shape) + ")" : "") +
                 ir::rank_rule_text(n.op, input, r) + UNREAD);
        }
}

// A TensorArray scatters one value, along its data's first axis, for each index it is given.
void check_scatter(const Node& n, const std::vector<std::string>& data, const TensorFacts& facts) {
    if (n.op != "TensorArrayScatterV3" || data.size() != 4) return;
    auto indices = facts.find(data[1]), values = facts.find(data[2]);
    if (indices == facts.end() || values == facts.end() || !indices->second.shape || !values->second.shape) return;
    const std::vector<int64_t>& i = *indices->second.shape;
    const std::vector<int64_t>& v = *values->second.shape;
    if (i.size() != 1 || v.empty() || i[0] == v[0]) return;
    fail(node_text(n) + ": input 1 " + single_quoted(data[1]) + " of shape " + list_text(i) + " gives " +
         std::to_string(i[0]) + " indices and input 2 " + single_quoted(data[2]) + " of shape " + list_text(v) + " " +
         std::to_string(v[0]) + " values along its first axis, where " + n.op + " takes one value for each index" +
         UNREAD);
}

}  // namespace

void check_unread_node_shapes(const Graph& graph, const std::vector<std::string>& outputs) {
    const std::vector<char> read = reached_nodes(graph, outputs);
    std::vector<const Node*> unread;
    std::vector<std::string> tensors;
    for (size_t i = 0; i < graph.size(); ++i) {
        if (read[i]) continue;
        unread.push_back(&graph[i]);
        // the node itself, so that the forms the inference refuses are found in it
        tensors.push_back(graph[i].name);
        for (std::string& t : data_inputs(graph[i])) tensors.push_back(std::move(t));
    }
    if (unread.empty()) return;
    const TensorFacts facts = known_tensor_facts(graph, tensors);
    for (const Node* n : unread) {
        const std::vector<std::string> data = data_inputs(*n);
        check_ranks(*n, data, facts);
        check_scatter(*n, data, facts);
    }
}

}  // namespace npu::graphdef_rewrite
