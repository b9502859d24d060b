// The GraphDef of a typed graph, written as wire bytes (graph.proto, node_def.proto,
// attr_value.proto, tensor.proto), which the host parses into the message class it holds.
// A node that keeps a source node (`Node::source`) is that node's wire bytes with the
// name, the inputs and the attributes the typed graph changed or takes from other source
// nodes written over, every other field and attribute copied as read (unknown ones
// included, so a graph TensorFlow wrote round-trips); a new node is written from the typed
// graph, a new constant's value packed as tf.make_tensor_proto packs it. Plain C++.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/content_store.hpp"
#include "rewrite_graph.hpp"

namespace npu::graphdef_rewrite {

// The wire form of a node of the source GraphDef, valid while `keeper` lives.
struct SourceNode {
    std::shared_ptr<const void> keeper;
    std::string_view bytes;
};
// The source GraphDef's node of an index.
using SourceNodes = std::function<SourceNode(int64_t index)>;

// Float constants of more elements than this are weights, which no shape computation reads.
constexpr int64_t SHAPE_ONLY_ELEMENTS = 256;

struct WriteOptions {
    // The source GraphDef's other fields (versions, library, ...) as read, written after
    // the nodes; none when `with_shell` is false (a graph of the nodes alone).
    std::string_view shell;
    bool with_shell = true;
    // For shape inference: each weight (a float constant of more than SHAPE_ONLY_ELEMENTS
    // elements, kept, taking a source node's value, or new) is written as a Placeholder of
    // its type and shape, so no weight is copied.
    bool light = false;
    // The store whose handles the source's contents may hold (their sizes are the entries').
    const contents::ContentStore* store = nullptr;
    // Where new float32 values of more than CUT_CONTENT_BYTES go, the tensor holding the
    // handle; null: written into the tensor.
    contents::ContentStore* hold = nullptr;
};

// The GraphDef of `graph`: its nodes in order, then the shell. `host_values` are the
// TensorProto records of the values a node's `host_value` names.
std::string write_graph_def(const Graph& graph, const SourceNodes& source, const std::vector<std::string>& host_values,
                            const WriteOptions& options);

// What of a node write_node leaves out: its "value" attribute (and, of a Const taking a
// source node's value, its "dtype": neither is read from the source), and (of a kept
// node) the fields of no number NodeDef declares, for a node the host completes from its
// own nodes.
struct NodeForm {
    bool with_value = true;
    bool with_unknown = true;
};

// The wire form of one node of `graph` (see write_graph_def).
std::string write_node(const Node& n, const SourceNodes& source, const std::vector<std::string>& host_values,
                       const WriteOptions& options, NodeForm form = {});

// How the host makes its GraphDef, the source, the one written, where it stands (so that
// no weight the result keeps is copied, and none is serialized to be written): each node of
// the result is
// - a source node as it stands (`keep`, no bytes, no shape);
// - a source node the result keeps with changes (`keep`, `dropped`): the attributes
//   `dropped` go, its inputs are cleared, then `bytes` are merged into it (its name, the
//   attributes changed or taken from other nodes, its inputs);
// - a source node whose value a new Const takes (`keep`, no `dropped`): everything of it
//   but its "dtype" and "value" goes, then `bytes` (the rest of the new Const) are merged;
// - a new node parsed from `bytes` (`keep` -1), which takes "dtype" and "value" from the
//   source node `value_from` as it stands, if given.
// `shape`, when given, is the TensorShapeProto its value's tensor takes.
struct InPlaceNode {
    int64_t keep = -1;
    std::string bytes;
    std::optional<std::vector<std::string>> dropped;
    std::optional<std::string> shape;
    int64_t value_from = -1;
};
// Whether the source node of an index has the name and inputs of the node given (it still
// stands as the node was read).
using SameLinks = std::function<bool(int64_t index, const Node& n)>;
// The source node each node of `graph` changes in place, or -1: a node keeping its source
// node (or a new Const taking one's value) claims it, kept nodes first, then those taking
// values (those under their value's own shape before those reshaped, whose shape is
// written over the node the others copy from); `sources` is the source's node count.
std::vector<int64_t> in_place_claims(const Graph& graph, size_t sources);
// How the host makes the node `n`, which claims the source node `claim` (or -1): a node
// unchanged (its name and inputs as read, no attribute changed or taken) keeps it as it
// stands.
InPlaceNode in_place_node(const Node& n, int64_t claim, const SourceNodes& source, const SameLinks& same_links,
                          const std::vector<std::string>& host_values, const WriteOptions& options);

// The handles of entries `store` holds that the tensor attributes of a NodeDef take.
void held_handles(std::string_view node, const contents::ContentStore& store, std::set<std::string>& out);
// The same for every node of a GraphDef.
void graph_held_handles(std::string_view graph, const contents::ContentStore& store, std::set<std::string>& out);

// The NodeDef without its attribute `key` (every other field as read); `dropped` tells
// whether it had one.
std::string without_attr(std::string_view node, std::string_view key, bool* dropped);
// A NodeDef's type ("op").
std::string_view node_op(std::string_view node);

}  // namespace npu::graphdef_rewrite
