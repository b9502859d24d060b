/*
 * Settles which nodes a loaded graph is read from and fed through, and stops at the first kind of
 * mistake in what the user named. model_interface drives it: the outputs are chosen first, then
 * all names are checked against the graph, then reachability from the outputs decides which
 * Placeholders need a shape. That order matters, since the reachability walk starts from outputs
 * already known to exist. The helpers rely on fail not returning: code after a refusal uses values
 * the refusal ruled out.
 */
#include "model_interface.hpp"

#include <unordered_map>
#include <unordered_set>

#include "common/errors.hpp"
#include "common/quoted_text.hpp"
#include "common/shape_math.hpp"
#include "load_transforms.hpp"

namespace npu::graphdef_rewrite {
namespace {

// Node types that are no model output even when nothing reads them.
bool never_an_output(const std::string& op) { return op == "NoOp" || op == "Const" || op == "Placeholder"; }

// A name a user gave, as the one-line messages show it: quoted, escaped.
std::string quoted(const std::string& name) { return "\"" + escaped(name, '"') + "\""; }

std::string quoted_list(const std::vector<std::string>& names) {
    if (names.empty()) return "none";
    std::string out;
    for (const std::string& n : names) out += (out.empty() ? "" : ", ") + quoted(n);
    return out;
}

// Space passes; control characters, DEL and each byte of a multi-byte UTF-8 character do not. An
// empty name counts as printable.
bool ascii_printable(const std::string& name) {
    for (unsigned char c : name)
        if (c < 0x20 || c >= 0x7f) return false;
    return true;
}

std::vector<std::string> placeholders(const Graph& graph) {
    std::vector<std::string> out;
    for (const Node& n : graph)
        if (n.op == "Placeholder") out.push_back(n.name);
    return out;
}

// Sets `sinks` to whether the outputs were left to the graph. Named outputs come back unchecked,
// duplicates included; check_names looks them up afterwards.
std::vector<std::string> chosen_outputs(const Graph& graph, const InterfaceRequest& r, bool& sinks) {
    sinks = r.outputs.empty();
    if (!sinks) return r.outputs;
    std::vector<std::string> found = graph_sinks(graph);
    if (found.empty()) fail("[ERROR] the graph has no node that nothing reads: give its outputs with --output NAME");
    return found;
}

// Outputs are checked before inputs, and each refusal lists all the unknown names of its kind at
// once. `unknown` serves both passes: it is still empty at the second because a non-empty first
// one has already failed.
void check_names(const Graph& graph, const std::unordered_set<std::string_view>& nodes,
                 const std::vector<std::string>& outputs, const InterfaceRequest& r) {
    std::vector<std::string> unknown;
    for (const std::string& n : outputs)
        if (!nodes.count(n)) unknown.push_back(n);
    if (!unknown.empty()) {
        std::string known;
        for (const std::string& n : graph_sinks(graph)) known += (known.empty() ? "" : ", ") + quoted(n);
        fail("[ERROR] " + r.output_source + " names no node of the graph: " + quoted_list(unknown) +
             "; the graph's outputs (the nodes nothing reads) are " + (known.empty() ? "none" : known));
    }
    for (const auto& [name, shape] : r.inputs)
        if (!nodes.count(name)) unknown.push_back(name);
    if (!unknown.empty())
        fail("[ERROR] " + r.input_source + " names no node of the graph: " + quoted_list(unknown) +
             "; the graph's inputs (Placeholders) are " + quoted_list(placeholders(graph)));
}

// The full shape of the input `name`: the given one, checked against the declared one, or
// the declared one when it is full.
std::vector<int64_t> input_shape(const std::string& name, const GivenShape* given,
                                 const std::optional<std::vector<int64_t>>& declared, const InterfaceRequest& r) {
    const std::string shown = quoted(name);
    if (!given) {
        // Full means a known rank with each dimension at least 1: [1, 224, 224, 3] is full, [-1,
        // 224, 224, 3] is not. A declared scalar, [], is full, as the loop finds nothing to
        // reject; an unknown rank starts out false.
        bool full = declared.has_value();
        for (int64_t d : declared.value_or(std::vector<int64_t>{})) full = full && d >= 1;
        if (!full) {
            const bool plain = r.printable ? r.printable(name) : ascii_printable(name);
            fail("[ERROR] input " + shown + " has no full shape in the graph (" +
                 (declared ? list_text(*declared) : std::string("unknown")) + "): give it with --input " +
                 (plain ? name : shown) + "=DIM,DIM,...");
        }
        return *declared;
    }
    if (!given->malformed.empty())
        fail("[ERROR] input " + shown + ": shape " + given->malformed + " given by " + r.input_source +
             " must be a list of integers");
    for (int64_t d : given->dims)
        if (d < 1)
            fail("[ERROR] input " + shown + ": shape " + list_text(given->dims) + " given by " + r.input_source +
                 " has a dimension below 1");
    // Equal rank is settled first, so the loop may index both lists by `i`. Declared [-1, 224]
    // accepts [8, 224] but refuses [8, 225] and [224]. With nothing declared, whatever passed the
    // checks above fits.
    bool fits = !declared || declared->size() == given->dims.size();
    for (size_t i = 0; fits && declared && i < declared->size(); ++i)
        fits = (*declared)[i] == -1 || (*declared)[i] == given->dims[i];
    if (!fits)
        fail("[ERROR] input " + shown + ": shape " + list_text(given->dims) + " given by " + r.input_source +
             " does not fit the graph's " + list_text(*declared));
    return given->dims;
}

}  // namespace

// Links are gathered from every node, including those that cannot be outputs themselves: a node
// read only by a NoOp is therefore no sink, and neither is the NoOp.
std::vector<std::string> graph_sinks(const Graph& graph) {
    std::unordered_set<std::string> read;
    for (const Node& n : graph)
        for (size_t k = 0; k < n.inputs.size(); ++k) read.emplace(input_node(n.inputs, k));
    std::vector<std::string> out;
    for (const Node& n : graph)
        if (!read.count(n.name) && !never_an_output(n.op)) out.push_back(n.name);
    return out;
}

ModelInterface model_interface(const Graph& graph, const DeclaredShapes& declared, const InterfaceRequest& request) {
    // `declared` and `needed` are both indexed by a node's place in the graph, so a length
    // mismatch would pair shapes with the wrong nodes.
    if (declared.size() != graph.size()) fail("[BUG] a graph's interface needs one declared shape per node");
    ModelInterface io;
    io.outputs = chosen_outputs(graph, request, io.outputs_are_sinks);
    // Holds views of the graph's own name strings, so the graph must stay unchanged while the set
    // is in use.
    std::unordered_set<std::string_view> nodes;
    for (const Node& n : graph) nodes.insert(n.name);
    check_names(graph, nodes, io.outputs, request);
    // Points into `request.inputs` rather than copying shapes. emplace keeps the first entry when
    // an input is named twice.
    std::unordered_map<std::string, const GivenShape*> given;
    for (const auto& [name, shape] : request.inputs) given.emplace(name, &shape);
    const std::vector<char> needed = reached_nodes(graph, io.outputs);
    // Walking the graph, not the request, gives the inputs their node order. A Placeholder neither
    // reached nor named is skipped, so its open shape causes no refusal.
    for (size_t i = 0; i < graph.size(); ++i) {
        const Node& n = graph[i];
        auto it = given.find(n.name);
        const GivenShape* shape = it == given.end() ? nullptr : it->second;
        if (n.op == "Placeholder" && (needed[i] || shape))
            io.inputs.emplace_back(n.name, input_shape(n.name, shape, declared[i], request));
        else if (shape)  // a given name of another node stays as given
            io.inputs.emplace_back(n.name, shape->dims);
    }
    return io;
}

}  // namespace npu::graphdef_rewrite
