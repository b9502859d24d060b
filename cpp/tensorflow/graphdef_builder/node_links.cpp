/*
 * Resolves input names to two-way links between nodes, then reshapes those links in place. Each
 * step works on what the one before left: connect_by_name fills the ports that expand_ports counts
 * and splices, mark_used follows the rewritten inputs, and prune_unused relies on the use flags.
 * link_operator then copies the links to the operators, and operators_in_order reads only those
 * copies.
 */
#include "node_links.hpp"

#include <unordered_map>
#include <utility>

#include "common/errors.hpp"
#include "common/pointer_map.hpp"
#include "common/port_names.hpp"

namespace npu::graphdef_builder {

void LinkNode::add_output(LinkNode* consumer, int64_t port) {
    if (port < 0) fail_value("[BUG] port_index must not be negative, got " + std::to_string(port));
    // Ports grow on demand, so their number is the highest port read plus one: a first reader on
    // port 2 makes three entries, with 0 and 1 empty.
    if (static_cast<size_t>(port) >= ports.size()) ports.resize(static_cast<size_t>(port) + 1);
    ports[static_cast<size_t>(port)].push_back(consumer);
    outputs.push_back(consumer);
}

void LinkNode::connect(const std::vector<std::pair<LinkNode*, int64_t>>& links) {
    for (const auto& [producer, port] : links) {
        // Appends, so a second call would break the alignment of inputs with input_names.
        inputs.push_back(producer);
        producer->add_output(this, port);
    }
}

void LinkNode::insert(LinkNode& producer, size_t port) {
    inputs = {&producer};
    outputs = port < producer.ports.size() ? producer.ports[port] : std::vector<LinkNode*>{};
    for (LinkNode* consumer : outputs) {
        for (size_t i = 0; i < consumer->inputs.size() && i < consumer->input_names.size(); ++i) {
            if (consumer->inputs[i] == &producer && consumer->input_names.spelled(i) == name) {
                consumer->inputs[i] = this;
                // One input per visit is enough: a consumer reading "s:1" twice is listed twice in
                // outputs, so the first visit rewrites its first input and the second visit the
                // next one.
                break;
            }
        }
    }
    if (port >= producer.ports.size()) producer.ports.resize(port + 1);
    producer.ports[port] = {this};
    // outputs is rebuilt from ports, which changes it from connection order to port order. With a
    // on port 0 and b on port 1, splicing port 0 gives {s, b}, then splicing port 1 gives {s,
    // s:1}.
    producer.outputs.clear();
    for (const auto& consumers : producer.ports)
        producer.outputs.insert(producer.outputs.end(), consumers.begin(), consumers.end());
}

// Copies the links as they stand, so a later splice or prune does not reach the operator; call it
// once the graph is final.
void LinkNode::link_operator() const {
    std::vector<ir::Operator*> producers, consumers;
    for (const LinkNode* d : inputs) producers.push_back(d->op);
    for (const LinkNode* d : outputs) consumers.push_back(d->op);
    op->set_input_operators(producers);
    op->set_output_operators(consumers);
}

void LinkNode::unlink() {
    inputs.clear();
    outputs.clear();
    ports.clear();
}

std::string LinkNode::describe() const {
    std::string out = "name: " + name + "\n";
    if (!inputs.empty()) {
        out += "input_op_name:\n";
        for (const LinkNode* d : inputs) out += "\t" + d->name + " ";
    }
    out += "\n\n";
    if (!outputs.empty()) {
        out += "output_op_name:\n";
        for (const LinkNode* d : outputs) out += "\t" + d->name + " ";
    }
    out += "\n\n";
    return out;
}

void check_unique_names(const std::vector<std::string>& names) {
    std::unordered_set<std::string> seen;
    for (const std::string& name : names)
        if (!seen.insert(name).second) fail("[ERROR] the graph has more than one node named " + name);
}

void connect_by_name(const std::vector<LinkNode*>& graph) {
    std::unordered_map<std::string, LinkNode*> by_name;
    // A repeated name would silently keep the later node, so check_unique_names has to come first.
    // Filling the whole map before linking lets a node read one that stands later in the graph.
    for (LinkNode* d : graph) by_name[d->name] = d;
    for (LinkNode* d : graph) {
        std::vector<std::pair<LinkNode*, int64_t>> links;
        for (size_t i = 0; i < d->input_names.size(); ++i) {
            const std::optional<InputRef>& ref = d->input_names.ref(i);  // a form TensorFlow refuses names no node
            auto found = ref ? by_name.find(ref->node) : by_name.end();
            if (found == by_name.end())
                fail_index("[ERROR] input " + d->input_names[i] + " of " + d->name + " names no node of the graph");
            links.emplace_back(found->second, ref->port);
        }
        d->connect(links);
    }
}

std::vector<LinkNode*> expand_ports(const std::vector<LinkNode*>& graph, const PortMaker& make_port) {
    std::vector<LinkNode*> expanded;
    for (LinkNode* d : graph) {
        expanded.push_back(d);
        if (!d->expands) continue;
        // Ports above the highest one read get no node, and an expanding node without consumers
        // gets none at all. An unread port in between still gets one, with no consumers.
        const size_t count = d->ports.size();
        for (size_t k = 0; k < count; ++k) {
            // Port 0 shares the expanding node's name, so an output named "s" makes mark_used
            // start from both nodes.
            LinkNode& port = make_port(k == 0 ? d->name : d->name + ":" + std::to_string(k));
            port.insert(*d, k);
            expanded.push_back(&port);
        }
    }
    return expanded;
}

// With an explicit stack, outputs visited in graph order.
void mark_used(const std::vector<LinkNode*>& graph, const std::unordered_set<std::string>& output_names) {
    std::vector<LinkNode*> pending;
    for (auto it = graph.rbegin(); it != graph.rend(); ++it)
        if (output_names.count((*it)->name)) pending.push_back(*it);
    while (!pending.empty()) {
        LinkNode* d = pending.back();
        pending.pop_back();
        // A node with several consumers can be pushed more than once before it is marked; testing
        // here visits its inputs once and also ends the walk on a cycle.
        if (d->use) continue;
        d->use = true;
        for (auto it = d->inputs.rbegin(); it != d->inputs.rend(); ++it) pending.push_back(*it);
    }
}

std::vector<LinkNode*> prune_unused(const std::vector<LinkNode*>& graph) {
    std::vector<LinkNode*> kept;
    for (LinkNode* d : graph) {
        if (d->use) {
            kept.push_back(d);
            continue;
        }
        // Only outputs is trimmed; the producer's ports still list the dropped node. Kept nodes
        // need no change to their inputs, because mark_used marked all of those too.
        for (LinkNode* input : d->inputs) {
            std::vector<LinkNode*> rest;
            for (LinkNode* o : input->outputs)
                if (o != d) rest.push_back(o);
            input->outputs = std::move(rest);
        }
    }
    return kept;
}

// Depth-first with an explicit stack, so a long chain needs no deep recursion.
std::vector<ir::Operator*> operators_in_order(const std::vector<ir::Operator*>& ops) {
    std::vector<ir::Operator*> graph;
    // open holds the operators now on the stack, placed those already in the result. Meeting an
    // open one again means it depends on itself.
    PointerSet<const ir::Operator> placed, open;
    struct Frame {
        ir::Operator* op;
        std::vector<ir::Operator*> inputs;
        size_t next;
    };
    for (ir::Operator* root : ops) {
        std::vector<Frame> stack;
        stack.push_back({root, ir::operators_of(root->input_links()), 0});
        open.insert(root);
        while (!stack.empty()) {
            Frame& top = stack.back();
            if (top.next < top.inputs.size()) {
                // next advances before the push below, which may reallocate the stack and leave
                // top dangling.
                ir::Operator* entry = top.inputs[top.next++];
                if (placed.contains(entry)) continue;
                if (open.contains(entry)) fail("[ERROR] the operator graph has a cycle through " + entry->name_);
                open.insert(entry);
                stack.push_back({entry, ir::operators_of(entry->input_links()), 0});
                continue;
            }
            ir::Operator* done = top.op;
            open.erase(done);
            stack.pop_back();
            // A root may already be placed as an earlier root's input: for roots c, a where c
            // reads a, the first pass gives a, c and the second adds nothing.
            if (placed.insert(done)) graph.push_back(done);
        }
    }
    return graph;
}

}  // namespace npu::graphdef_builder
