/*
 * Keeps each connection in three places that have to agree: the reader's inputs, the producer's
 * lists of readers per port, and the producer's flat outputs list. Linking by name fills all
 * three, and port expansion rewrites them around the new port nodes. Splicing out and pruning
 * leave the port lists stale, so expansion comes before both. Marking comes before pruning, and
 * operators take their links once these are settled, because the final ordering walks the
 * operators' own inputs.
 */
#include "op_links.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "common/errors.hpp"
#include "common/pointer_map.hpp"
#include "input_names.hpp"

namespace npu::firstgen {

void add_output(OpLink& producer, OpLink& consumer, int64_t port) {
    if (port < 0) fail("[BUG] " + producer.name + " read on output port " + std::to_string(port));
    // The list grows to the highest port read: a first read of port 2 makes 3 entries, with ports
    // 0 and 1 empty until something reads them. Its size is what expanded_port_range takes as
    // ports_read.
    if (producer.ports.size() <= static_cast<size_t>(port)) producer.ports.resize(port + 1);
    producer.ports[port].push_back(&consumer);
    producer.outputs.push_back(&consumer);
}

void connect_input(OpLink& reader, OpLink& producer, const std::string& input) {
    reader.inputs.push_back(&producer);
    add_output(producer, reader, port_read(input));
}

void connect_by_name(const std::vector<OpLink*>& graph) {
    std::unordered_map<std::string_view, OpLink*> last;  // views of the nodes' names
    last.reserve(graph.size());
    for (OpLink* node : graph) last[node->name] = node;
    for (OpLink* node : graph) {
        for (size_t i = 0; i < node->input_names.size(); ++i) {
            const std::optional<InputRef>& ref = node->input_names.ref(i);  // a form TensorFlow refuses names no node
            auto it = ref ? last.find(ref->node) : last.end();
            if (it == last.end())
                fail("[ERROR] input \"" + node->input_names[i] + "\" of " + node->name + " names no node of the graph");
            node->inputs.push_back(it->second);
            add_output(*it->second, *node, ref->port);
        }
    }
}

void join_ports(OpLink& producer) {
    producer.outputs.clear();
    for (const std::vector<OpLink*>& readers : producer.ports)
        producer.outputs.insert(producer.outputs.end(), readers.begin(), readers.end());
}

void insert_port(OpLink& node, OpLink& producer, int64_t port, bool join) {
    node.inputs = {&producer};
    node.outputs = producer.ports.at(port);
    // A reader that reads the port twice stands twice in node.outputs, and each pass redirects one
    // input: the first pass changes input 0, which then no longer matches the producer, so the
    // second pass changes input 1.
    for (OpLink* reader : node.outputs)
        for (size_t i = 0; i < reader->inputs.size(); ++i)
            if (reader->inputs[i] == &producer && selects_port(reader->input_names, i, node.name, producer.name, port)) {
                reader->inputs[i] = &node;
                break;
            }
    producer.ports[port] = {&node};
    if (join) join_ports(producer);
}

std::pair<int64_t, int64_t> expanded_port_range(const std::string& type, size_t ports_read) {
    // A Switch with only port 0 read still gets [0, 2), while one with no port read gets [0, 0)
    // and no nodes. A TensorArrayV3 with ports 0 and 1 read gets [1, 2).
    const size_t end = type == "Switch" && ports_read == 1 ? 2 : ports_read;
    return {type == "TensorArrayV3" ? 1 : 0, static_cast<int64_t>(end)};
}

std::pair<int64_t, int64_t> expanded_ports(OpLink& producer) {
    const std::pair<int64_t, int64_t> range = expanded_port_range(producer.op->type_, producer.ports.size());
    if (static_cast<size_t>(range.second) > producer.ports.size()) producer.ports.resize(range.second);
    return range;
}

std::string port_node_name(const std::string& producer, int64_t port) {
    return port > 0 ? producer + ":" + std::to_string(port) : producer;
}

std::vector<OpLink*> expand_node(OpLink& producer, const PortMaker& make_port) {
    std::vector<OpLink*> made;
    // The port list has to grow before the loop: insert_port reaches a port with at(), which would
    // throw for a Switch's port 1 when only port 0 is read.
    const auto [first, end] = expanded_ports(producer);
    for (int64_t port = first; port < end; ++port) {
        OpLink& node = make_port(producer, port_node_name(producer.name, port), port);
        insert_port(node, producer, port, false);
        made.push_back(&node);
    }
    // once for all ports (an Unpack of a thousand ports is read through a thousand)
    if (!made.empty()) join_ports(producer);
    return made;
}

std::vector<OpLink*> expand_ports(const std::vector<OpLink*>& graph, const PortMaker& make_port) {
    std::vector<OpLink*> expanded;
    expanded.reserve(graph.size());
    for (OpLink* node : graph) {
        expanded.push_back(node);
        if (!node->need_expand) continue;
        const std::vector<OpLink*> made = expand_node(*node, make_port);
        expanded.insert(expanded.end(), made.begin(), made.end());
    }
    return expanded;
}

void splice_out(OpLink& node) {
    if (node.inputs.size() != 1) fail("[BUG] " + node.name + " remove error, input_ops must be length 1");
    OpLink* producer = node.inputs[0];
    for (OpLink* reader : node.outputs) std::replace(reader->inputs.begin(), reader->inputs.end(), &node, producer);
    std::vector<OpLink*> readers;
    readers.reserve(producer->outputs.size() + node.outputs.size());
    // The node's readers take its position: producer readers a, node, b and node readers c, d give
    // a, c, d, b. The producer's ports still list the node, so a later join_ports on it would
    // bring the node back.
    for (OpLink* reader : producer->outputs) {
        if (reader == &node) readers.insert(readers.end(), node.outputs.begin(), node.outputs.end());
        else readers.push_back(reader);
    }
    producer->outputs = std::move(readers);
}

void mark_used(const std::vector<OpLink*>& graph, const std::unordered_set<std::string>& outputs) {
    std::vector<OpLink*> stack;
    for (OpLink* node : graph)
        if (outputs.count(node->name)) stack.push_back(node);
    while (!stack.empty()) {
        OpLink* node = stack.back();
        stack.pop_back();
        // Testing the mark on popping ends the walk in a loop's cycle and expands a node pushed by
        // several readers once. A node marked before the call also stops the walk, leaving its
        // inputs unvisited from there.
        if (node->use) continue;
        node->use = true;
        stack.insert(stack.end(), node->inputs.begin(), node->inputs.end());
    }
}

std::vector<OpLink*> prune_unused(const std::vector<OpLink*>& graph) {
    std::vector<OpLink*> kept;
    for (OpLink* node : graph) {
        if (node->use || node->op->type_ == "Switch_1") {
            kept.push_back(node);
            continue;
        }
        for (OpLink* producer : node->inputs) {
            std::vector<OpLink*>& readers = producer->outputs;
            readers.erase(std::remove(readers.begin(), readers.end(), node), readers.end());
        }
    }
    return kept;
}

namespace {
std::vector<ir::Operator*> operators_of(const std::vector<OpLink*>& nodes) {
    std::vector<ir::Operator*> out;
    out.reserve(nodes.size());
    for (const OpLink* node : nodes) out.push_back(node->op);
    return out;
}
}  // namespace

void link_operator(const OpLink& node) {
    node.op->set_input_operators(operators_of(node.inputs));
    node.op->set_output_operators(operators_of(node.outputs));
}

std::vector<Operator*> operators_in_order(const std::vector<Operator*>& roots) {
    std::vector<Operator*> placed;
    placed.reserve(roots.size());
    // in_list holds the operators already placed, on_path those whose inputs are still being
    // walked; reaching one of the latter again is a cycle. The explicit stack keeps graph depth
    // off the call stack.
    PointerSet<const Operator> in_list, on_path;
    struct Frame {
        Operator* op;
        std::vector<Operator*> inputs;
        size_t next = 0;
    };
    auto place = [&](Operator* op) {
        if (in_list.insert(op)) placed.push_back(op);
    };
    for (Operator* root : roots) {
        std::vector<Frame> stack;
        stack.push_back({root, root->inputs(), 0});
        on_path.insert(root);
        while (!stack.empty()) {
            Frame& f = stack.back();
            if (f.next == f.inputs.size()) {
                on_path.erase(f.op);
                // pop_back destroys the frame that f refers to, so the operator is copied out
                // first.
                Operator* done = f.op;
                stack.pop_back();
                if (!stack.empty()) place(done);
                continue;
            }
            Operator* input = f.inputs[f.next++];
            // Skipping NextIteration cuts a loop's way back, so a NextIteration is placed only
            // when it is itself one of the roots.
            if (in_list.contains(input) || input->type_ == "NextIteration") continue;
            if (on_path.contains(input))
                fail("[ERROR] the graph has a cycle through " + input->name_ + " that passes no NextIteration");
            on_path.insert(input);
            stack.push_back({input, input->inputs(), 0});
        }
        place(root);
    }
    return placed;
}

}  // namespace npu::firstgen
