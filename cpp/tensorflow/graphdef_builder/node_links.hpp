// The graph builder's links between the nodes of a frozen graph, plain C++: every input
// name becomes a link to its producer and a consumer on that producer's output port, a
// split's ports get a node each spliced between it and their consumers, what the outputs
// need is marked and the rest pruned, and the operators are ordered each after its inputs.
// The host's decorations (VXOpsDecoration) are LinkNodes; the links name the nodes they
// join and own none of them (whoever made the nodes keeps them while they are linked).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/node_inputs.hpp"
#include "common/port_names.hpp"
#include "ir/operator.hpp"

namespace npu::graphdef_builder {

struct LinkNode {
    LinkNode(ir::Operator* op, std::string name, NodeInputs input_names)
        : op(op), name(std::move(name)), input_names(std::move(input_names)) {}
    virtual ~LinkNode() = default;

    ir::Operator* op;  // the operator the node becomes
    std::string name;
    const NodeInputs input_names;  // the node's inputs as written and as TensorFlow reads them
    std::vector<LinkNode*> inputs;           // producers, index-aligned with input_names
    std::vector<LinkNode*> outputs;          // consumers, one entry per connection
    std::vector<std::vector<LinkNode*>> ports;  // consumers per output port
    bool use = false;                        // the outputs need it
    bool expands = false;                    // a node per output port follows it (Split)

    // Records `consumer` as a reader of output port `port`; a negative port is a [BUG].
    void add_output(LinkNode* consumer, int64_t port);
    // Links each (producer, port) pair: the producer as an input, this node as a consumer
    // of the port.
    void connect(const std::vector<std::pair<LinkNode*, int64_t>>& links);
    // Splices this per-port node between `producer` and the consumers of its port `port`:
    // those whose input, spelled as the load spells it ("s:01" as "s:1"), is the node's name
    // read this node instead (one writing port 0 as "s:0" keeps the split), and it is the
    // port's one consumer.
    void insert(LinkNode& producer, size_t port);
    // Gives the operator its producers' and consumers' operators, in link order.
    void link_operator() const;
    // Drops every link (the nodes linked stay as they are).
    void unlink();
    // The node's name and its producers' and consumers' names, as the builder prints them.
    std::string describe() const;
};

// 0. Two nodes of one name make every link to that name ambiguous: refused, naming it.
void check_unique_names(const std::vector<std::string>& names);
// 2. Every input name of every node becomes a link to the node it names; an input that
// names no node (a form TensorFlow refuses names none) is refused, naming the input and
// its consumer.
void connect_by_name(const std::vector<LinkNode*>& graph);
// 3. Each expanding node followed by one new node per output port (named "<name>" for port
// 0, "<name>:<k>" after), each made by `make_port(port name)` and spliced in.
using PortMaker = std::function<LinkNode&(const std::string& port_name)>;
std::vector<LinkNode*> expand_ports(const std::vector<LinkNode*>& graph, const PortMaker& make_port);
// 4. Marks what the nodes named in `output_names` need, from the outputs toward the inputs.
void mark_used(const std::vector<LinkNode*>& graph, const std::unordered_set<std::string>& output_names);
// 5. The nodes marked used; the others are dropped from their producers' consumers.
std::vector<LinkNode*> prune_unused(const std::vector<LinkNode*>& graph);
// 7. Every operator after all of its inputs; among the rest, first reached first. A cycle
// is refused, naming an operator on it.
std::vector<ir::Operator*> operators_in_order(const std::vector<ir::Operator*>& ops);

}  // namespace npu::graphdef_builder
