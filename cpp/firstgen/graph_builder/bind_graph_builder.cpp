// VXOpsGraph on the host: the graph's nodes linked as plain links (op_links.hpp), their
// host decorations (bind_decoration.hpp) made when asked for. The walks keep explicit
// stacks and visit each node or operator once; the producer look-up and membership tests
// use hash maps by identity, so a graph of many thousand nodes builds in linear time.
#include "bind_graph_builder.hpp"

#include <algorithm>
#include <deque>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "bind_decoration.hpp"
#include "host/made_objects_host.hpp"
#include "host/node_records_host.hpp"
#include "host/ir_host.hpp"
#include "ir/node_attr_view.hpp"
#include "firstgen/ops/bind_frame_table.hpp"
#include "loop_frames.hpp"
#include "switch_ports.hpp"
#include "working_order.hpp"
#include "firstgen/ops/bind_operator.hpp"
#include "op_links.hpp"

namespace npu::firstgen {

namespace {

// ---- the loop frames ----

// Whether any of a GraphDef's nodes takes part in a loop (an Enter, Exit, Merge, Switch,
// NextIteration or LoopCond): a graph without one has no frames to find or refuse, and
// its nodes keep their order. Only the types are read.
bool is_loop_type(const std::string& op) {
    static const char* const kinds[] = {"Enter", "Exit", "Merge", "Switch", "NextIteration", "LoopCond"};
    for (const char* kind : kinds)
        if (op == kind) return true;
    return false;
}

bool has_loop_nodes(py::handle graph_nodes) {
    if (const auto* records = node_records_of(graph_nodes)) {
        for (const graphdef::NodeRecord& node : *records)
            if (is_loop_type(node.op)) return true;
        return false;
    }
    for (py::handle node : graph_nodes)
        if (is_loop_type(str_of(node.attr("op")))) return true;
    return false;
}

// An Enter node's `frame_name` attribute, empty where it has none: a record's read in its
// bytes, a host node's through its attribute map.
std::string frame_name_of(const graphdef::NodeRecord& node) {
    const graphdef::AttrMapView attrs = graphdef::AttrMapView::of_node(node.bytes);
    return attrs.has("frame_name") ? std::string(attrs.value("frame_name").text(graphdef::ATTR_S)) : std::string{};
}
std::string frame_name_of(py::handle node) {
    py::object attrs = node.attr("attr");
    if (!py::bool_(attrs.attr("__contains__")("frame_name"))) return {};
    return attrs[py::str("frame_name")].attr("s").cast<std::string>();
}

// The frame analysis's view of a GraphDef's nodes (names, types, inputs, an Enter's
// `frame_name`); the compiler's own graph's read from its records, each Enter's attributes
// too.
std::vector<FlowNode> flow_nodes(py::handle graph_nodes) {
    std::vector<FlowNode> out;
    if (const auto* records = node_records_of(graph_nodes)) {
        out.reserve(records->size());
        for (size_t k = 0; k < records->size(); ++k) {
            const graphdef::NodeRecord& node = (*records)[k];
            FlowNode n{node.name, node.op, node.inputs, {}};
            if (n.op == "Enter") n.frame_name = frame_name_of(node);
            out.push_back(std::move(n));
        }
        return out;
    }
    for (py::handle node : graph_nodes) {
        FlowNode n;
        n.name = str_of(node.attr("name"));
        n.op = str_of(node.attr("op"));
        for (py::handle input : node.attr("input")) n.inputs.push_back(str_of(input));
        if (n.op == "Enter") n.frame_name = frame_name_of(node);
        out.push_back(std::move(n));
    }
    return out;
}

// ---- the graph ----
void unlink(py::handle d) { decoration_of(d).release(); }

// The graph's nodes are plain links (op_links.hpp); the host's decorations of them are made
// only when `_vx_graph` is read, and unlinked when the graph goes (they link one another
// both ways, and a pruned one stays among its producer's ports).
struct Graph {
    py::object pb_nodes;
    py::list graph;  // the operators in order (`ops`)
    py::object output_ops_name;
    py::object frames;  // the loop frames of the compile built (a LoopFrames), None: the latest compile's
    std::deque<OpLink> links;       // every node made, port nodes and pruned ones too
    std::vector<py::object> made;   // the host objects of their operators, index-aligned
    std::vector<OpLink*> kept;      // the nodes the outputs need, in graph order
    std::vector<FlowNode> flow;     // the nodes as the frame analysis reads them, where any is a loop's
    std::vector<size_t> order;      // the node each made link is (the first links made), by index
    py::object decorations = py::none();  // `_vx_graph`, once read
    MadeObjects<unlink> shown;
};

OpLink& add_link(Graph& g, py::object op, std::vector<std::string> input_names) {
    Operator& made = operator_of(op);
    g.made.push_back(std::move(op));
    OpLink& link = g.links.emplace_back(&made, std::move(input_names));
    link.need_expand = needs_expansion(made);
    return link;
}

std::vector<std::string> texts_of(py::handle items) {
    std::vector<std::string> out;
    for (py::handle item : items) out.push_back(str_of(item));
    return out;
}

std::vector<OpLink*> create(Graph& g) {
    py::object factory = py::hasattr(builder_module(), "OpsFactory") ? builder_module().attr("OpsFactory")
                                                                     : import("npu_compiler.d100.ops").attr("OpsFactory");
    // the Exits about to be made bind to the frames the links give; the loops laid out as
    // they run. The Enters and Exits made register in the frames of the compile built.
    const py::list nodes(g.pb_nodes);
    std::vector<size_t> order(nodes.size());
    for (size_t k = 0; k < order.size(); ++k) order[k] = k;
    FrameTable& frames = g.frames.is_none() ? frame_table() : frames_of(g.frames);
    // the records, where the nodes are the compiler's own graph, are read in C++
    if (has_loop_nodes(g.pb_nodes)) {
        g.flow = flow_nodes(g.pb_nodes);
        frames.set_exit_frames(exit_frames(g.flow));
        order = loop_order(g.flow);
    } else {
        frames.set_exit_frames({});
    }
    const FrameBuildScope building(frames);
    py::object get_op_by_type = factory.attr("get_op_by_type");
    std::unordered_map<std::string, py::object> classes;  // each type asked of the factory once
    // `host_type()`: the type as the factory takes it; `name()`: the node's, for the refusal
    auto class_of = [&](const std::string& type, auto host_type, auto name) -> py::object& {
        py::object& cls = classes[type];
        if (!cls) cls = get_op_by_type(host_type());
        if (cls.is_none()) fail("[ERROR] " + type + " is not supported! (node " + name() + ")");
        return cls;
    };
    g.order = order;
    std::vector<OpLink*> graph;
    graph.reserve(order.size());
    if (const auto* records = node_records_of(g.pb_nodes)) {
        // the compiler's own graph: names, types and inputs read from the records, the host
        // node asked for its attribute map alone
        for (size_t k : order) {
            const graphdef::NodeRecord& node = (*records)[k];
            py::object& cls =
                class_of(node.op, [&node] { return py::str(node.op); }, [&node] { return node.name; });
            graph.push_back(&add_link(g, cls(py::str(node.name), nodes[k].attr("attr")), node.inputs));
        }
        return graph;
    }
    for (size_t k : order) {
        py::handle node = nodes[k];
        py::object type = node.attr("op");
        py::object& cls =
            class_of(str_of(type), [&type] { return type; }, [&node] { return str_of(node.attr("name")); });
        py::object op = cls(node.attr("name"), node.attr("attr"));
        graph.push_back(&add_link(g, std::move(op), texts_of(node.attr("input"))));
    }
    return graph;
}

std::unordered_set<std::string> output_names(py::handle names) {
    std::unordered_set<std::string> out;
    for (py::handle name : names) out.insert(str_of(name));
    return out;
}

// The kept links in the order that lays every region out (region_order): each made link at
// its node's place, each port link behind its producer, in the order they stand now.
std::vector<OpLink*> in_region_order(const Graph& g) {
    const std::vector<size_t> laid = region_order(g.flow);
    std::vector<size_t> rank(laid.size());
    for (size_t k = 0; k < laid.size(); ++k) rank[laid[k]] = k;
    std::unordered_map<const OpLink*, size_t> node_of;  // the made links' nodes
    for (size_t k = 0; k < g.order.size(); ++k) node_of.emplace(&g.links[k], g.order[k]);
    auto key = [&](const OpLink* link) {
        auto it = node_of.find(link);
        const bool port = it == node_of.end() && !link->inputs.empty();
        if (port) it = node_of.find(link->inputs[0]);
        return std::make_pair(it == node_of.end() ? laid.size() : rank[it->second], port);
    };
    std::vector<OpLink*> out = g.kept;
    std::stable_sort(out.begin(), out.end(), [&](const OpLink* a, const OpLink* b) { return key(a) < key(b); });
    return out;
}

std::vector<Operator*> operators_of_links(const std::vector<OpLink*>& links) {
    std::vector<Operator*> out;
    out.reserve(links.size());
    for (const OpLink* link : links) out.push_back(link->op);
    return out;
}

void build(Graph& g) {
    std::vector<OpLink*> graph = create(g);
    connect_by_name(graph);
    graph = expand_ports(graph, [&g](OpLink& producer, const std::string& name, int64_t port) -> OpLink& {
        return add_link(g, port_operator(*producer.op, name, port), {producer.name});
    });
    mark_used(graph, output_names(g.output_ops_name));
    g.kept = prune_unused(graph);
    for (OpLink* node : g.kept) link_operator(*node);
    std::vector<Operator*> placed = operators_in_order(operators_of_links(g.kept));
    // a conditional the file's order would not enter where it runs is laid out by regions
    if (!g.flow.empty() && !switch_ports_lead_on(placed)) {
        g.kept = in_region_order(g);
        placed = operators_in_order(operators_of_links(g.kept));
    }
    for (Operator* op : placed) g.graph.append(host_of(*op));
}

// The host's decorations of the graph's nodes, linked as the nodes are; those kept, in order.
py::list host_decorations(Graph& g) {
    if (!g.decorations.is_none()) return g.decorations;
    std::unordered_map<const OpLink*, OpLink*> of;
    std::vector<py::object> all;
    for (size_t i = 0; i < g.links.size(); ++i) {
        py::list names;
        for (const std::string& input : g.links[i].input_names) names.append(py::str(input));
        all.push_back(make_decoration(g.made[i], names));
        of.emplace(&g.links[i], &decoration_of(all.back()));
    }
    auto linked = [&of](const std::vector<OpLink*>& nodes) {
        std::vector<OpLink*> out;
        out.reserve(nodes.size());
        for (const OpLink* node : nodes) out.push_back(of.at(node));
        return out;
    };
    for (size_t i = 0; i < g.links.size(); ++i) {
        const OpLink& node = g.links[i];
        Decoration& d = decoration_of(all[i]);
        d.inputs = linked(node.inputs);
        d.outputs = linked(node.outputs);
        d.ports.clear();
        for (const std::vector<OpLink*>& readers : node.ports) d.ports.push_back(linked(readers));
        d.use = node.use;
    }
    for (const py::object& d : all) decoration_of(d).hold_links();
    g.shown.keep(all);
    py::list kept;
    for (const OpLink* node : g.kept) kept.append(decoration_of(of.at(node)).host());
    g.decorations = kept;
    return kept;
}

}  // namespace

void bind_graph_builder(py::module_& m) {
    bind_decoration(m);

    m.def(
        "check_loop_frames",
        [](py::object nodes, py::object outputs) {
            if (!has_loop_nodes(nodes)) return;
            const std::vector<FlowNode> flow = flow_nodes(nodes);
            loop_frames(flow);
            if (!outputs.is_none()) check_outputs(flow, texts_of(outputs));
        },
        py::arg("nodes"), py::arg("outputs") = py::none(),
        "Refuses, in one \"[ERROR] \" line naming the node, an Exit, NextIteration, Merge or Switch of the "
        "GraphDef's nodes that belongs to no well-formed loop frame, and an output of `outputs` (node names) "
        "inside a loop frame.");
    py::class_<Graph> graph(m, "VXOpsGraph", py::dynamic_attr());
    graph.def(py::init([](py::object pb_nodes, py::object output_ops_name, py::object frames) {
                  auto g = std::make_unique<Graph>();
                  g->pb_nodes = pb_nodes;
                  g->output_ops_name = output_ops_name;
                  g->frames = frames;
                  build(*g);
                  g->frames = py::none();
                  return g;
              }),
              py::arg("pb_nodes"), py::arg("output_ops_name"), py::kw_only(), py::arg("frames") = py::none());
    graph.def_property_readonly("ops", [](Graph& g) { return g.graph; });
    graph.def_property_readonly("_vx_graph", [](Graph& g) { return host_decorations(g); });
    graph.def_property_readonly("_pb_nodes", [](Graph& g) { return g.pb_nodes; });
    graph.def_property_readonly("_output_ops_name", [](Graph& g) { return g.output_ops_name; });
}

}  // namespace npu::firstgen
