// The first-generation graph builder's links between a frozen graph's nodes, plain C++:
// every input name becomes a link to its producer and a consumer on that producer's output
// port; an expanding producer (Split, Unpack, Switch, TensorArrayV3) gets one node per output
// port spliced between it and the port's readers; what the outputs need is marked and the
// rest dropped from their producers' readers; the operators take their links and are
// ordered, each after what it reads. A link names the nodes it joins and owns none of them:
// the builder keeps every node, pruned ones too, while any of them is linked.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/node_inputs.hpp"
#include "common/port_names.hpp"
#include "firstgen/ops/operator.hpp"

namespace npu::firstgen {

struct OpLink {
    OpLink(Operator* op, NodeInputs input_names) : op(op), name(op->name_), input_names(std::move(input_names)) {}

    Operator* op;  // the operator the node becomes
    std::string name;
    const NodeInputs input_names;  // as written ("x", "x:2", "^x") and as TensorFlow reads them
    std::vector<OpLink*> inputs;                // producers, index-aligned with input_names
    std::vector<OpLink*> outputs;               // readers, one entry per connection
    std::vector<std::vector<OpLink*>> ports;    // readers per output port
    bool use = false;                           // an output needs it
    bool need_expand = false;                   // a node per output port follows it
};

// Records `consumer` as a reader of output `port` of `producer`.
void add_output(OpLink& producer, OpLink& consumer, int64_t port);

// `reader` reads `producer` through its written input `input` ("x", "x:2", "^x"): the
// producer joins its inputs, and it joins the readers of the port the input names, read
// as TensorFlow reads an input reference. A form TensorFlow refuses is refused after the
// producer joined the inputs.
void connect_input(OpLink& reader, OpLink& producer, const std::string& input);

// Every input name becomes a link to the node it names (the last of two of one name), on
// the port it reads, as TensorFlow reads an input reference; an input that names no node
// (a form TensorFlow refuses names none) is refused, naming the input and its reader.
void connect_by_name(const std::vector<OpLink*>& graph);

// The producer's readers are its ports', in port order.
void join_ports(OpLink& producer);

// `node` takes the place of the readers of output `port` of `producer` (the readers whose
// written input selects the port's node by its name), and is the port's one reader; with
// `join`, the producer's readers are its ports' again.
void insert_port(OpLink& node, OpLink& producer, int64_t port, bool join = true);

// The ports [first, end) an expanding node of type `type` gets a node for, of the
// `ports_read` ports its readers read: a TensorArrayV3's from port 1 (port 0 is the array's
// handle, read from the array itself), a Switch's both even when one is read.
std::pair<int64_t, int64_t> expanded_port_range(const std::string& type, size_t ports_read);

// The ports an expanding node gets a node for (expanded_port_range), the producer's list of
// ports grown to them.
std::pair<int64_t, int64_t> expanded_ports(OpLink& producer);

// The name of the node of output `port` of `producer`: "<producer>" for port 0,
// "<producer>:<k>" after.
std::string port_node_name(const std::string& producer, int64_t port);

// The node of output `port` (named by port_node_name) made for `producer`, its input the
// producer's name.
using PortMaker = std::function<OpLink&(OpLink& producer, const std::string& name, int64_t port)>;

// The port nodes of `producer` (one per port of expanded_ports, made by `make_port`), each
// spliced in between it and the port's readers; the producer's readers are its ports' again.
std::vector<OpLink*> expand_node(OpLink& producer, const PortMaker& make_port);

// Each expanding node followed by its port nodes, spliced in.
std::vector<OpLink*> expand_ports(const std::vector<OpLink*>& graph, const PortMaker& make_port);

// Splices a node of one producer out of the links: its readers read the producer where they
// read it, and it stands in the producer's readers as its own readers, in their order. Its
// own links and the producer's ports stay as they are; a node of other than one producer is
// refused as a [BUG], nothing changed.
void splice_out(OpLink& node);

// Marks what the nodes named in `outputs` need, from the outputs toward the inputs.
void mark_used(const std::vector<OpLink*>& graph, const std::unordered_set<std::string>& outputs);

// The nodes marked used (and every Switch_1, which a loop reads through its frame); the
// others are dropped from their producers' readers.
std::vector<OpLink*> prune_unused(const std::vector<OpLink*>& graph);

// The operator takes its node's producers and readers, in link order.
void link_operator(const OpLink& node);

// Every operator after the operators it reads (NextIteration inputs aside), depth first in
// input order from each of `roots` in turn; a cycle that passes no NextIteration is refused.
std::vector<Operator*> operators_in_order(const std::vector<Operator*>& roots);

}  // namespace npu::firstgen
