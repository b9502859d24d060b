// VXOpsGraph on the host: the graph's nodes linked as plain links (op_links.hpp), their
// host decorations (bind_decoration.hpp) made when asked for. The walks keep explicit
// stacks and visit each node or operator once; the producer look-up and membership tests
// use hash maps by identity, so a graph of many thousand nodes builds in linear time.
#include "bind_graph_builder.hpp"

#include <algorithm>
#include <deque>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "bind_decoration.hpp"
#include "host/attr_records_host.hpp"
#include "host/made_objects_host.hpp"
#include "host/node_records_host.hpp"
#include "host/ir_host.hpp"
#include "ir/node_attr_view.hpp"
#include "firstgen/ops/bind_catalogue_makers.hpp"
#include "firstgen/ops/bind_frame_table.hpp"
#include "branch_runs.hpp"
#include "frame_analysis.hpp"
#include "working_order.hpp"
#include "firstgen/ops/bind_operator.hpp"
#include "op_links.hpp"

namespace npu::firstgen {

namespace {

// ---- the nodes as records ----

std::vector<std::string> texts_of(py::handle items) {
    std::vector<std::string> out;
    for (py::handle item : items) out.push_back(str_of(item));
    return out;
}

// A host node as a record: TensorFlow's NodeDef message read from its bytes, a caller's
// stand-in (name, op, input, attr, perhaps device) written from its fields.
graphdef::NodeRecord record_of(py::handle node) {
    if (const std::optional<std::string> bytes = host_node_bytes(node, true)) return graphdef::read_node_record(*bytes);
    const std::string name = str_of(node.attr("name"));
    return graphdef::make_node_record(name, str_of(node.attr("op")), texts_of(node.attr("input")),
                                      str_of(py::getattr(node, "device", py::str(""))),
                                      host_attr_entries(node.attr("attr"), name));
}

// The records of the graph's nodes: the compiler's own graph's as they stand; a host list
// (TensorFlow's messages, a caller's stand-ins) read into records once, here, so that every
// step of the build reads the nodes one way.
std::shared_ptr<const std::vector<graphdef::NodeRecord>> records_of(py::handle nodes) {
    if (auto records = shared_node_records_of(nodes)) return records;
    auto out = std::make_shared<std::vector<graphdef::NodeRecord>>();
    for (py::handle node : nodes) out->push_back(record_of(node));
    return out;
}

// The attribute map an operator of `node` takes: the record's, read in its bytes.
py::object attribute_map(const graphdef::NodeRecord& node) {
    // the module that registers the map's host type
    static const bool registered = (import("npu_compiler.platform.graphdef_rewrite_core"), true);
    (void)registered;
    return py::cast(graphdef::AttrMapView::of_node(node.bytes));
}

// The host's hold of a compile's frame analysis, from its check to its builder.
struct HeldFrames {
    std::shared_ptr<const FrameAnalysis> analysis;
};

// ---- the graph ----
void unlink(py::handle d) { decoration_of(d).release(); }

// The graph's nodes are plain links (op_links.hpp); the host's decorations of them are made
// only when `_vx_graph` is read, and unlinked when the graph goes (they link one another
// both ways, and a pruned one stays among its producer's ports).
struct Graph {
    py::object pb_nodes;
    std::shared_ptr<const std::vector<graphdef::NodeRecord>> records;  // the nodes, read once
    std::shared_ptr<const FrameAnalysis> checked;  // the compile's check's analysis of them, if given
    py::list graph;  // the operators in order (`ops`)
    py::object output_ops_name;
    py::object frames;  // the loop frames of the compile built (a LoopFrames), None: the latest compile's
    std::deque<OpLink> links;       // every node made, port nodes and pruned ones too
    std::vector<py::object> made;   // the host objects of their operators, index-aligned
    std::vector<OpLink*> kept;      // the nodes the outputs need, in graph order
    std::shared_ptr<const FrameAnalysis> analysis;  // the loop frames the build laid out by
    py::object decorations = py::none();  // `_vx_graph`, once read
    MadeObjects<unlink> shown;
};

OpLink& add_link(Graph& g, py::object op, NodeInputs input_names) {
    Operator& made = operator_of(op);
    g.made.push_back(std::move(op));
    OpLink& link = g.links.emplace_back(&made, std::move(input_names));
    link.need_expand = needs_expansion(made);
    return link;
}

std::vector<OpLink*> create(Graph& g) {
    py::object factory = py::hasattr(builder_module(), "OpsFactory") ? builder_module().attr("OpsFactory")
                                                                     : import("npu_compiler.d100.ops").attr("OpsFactory");
    // the Exits about to be made bind to the frames the links give; the loops laid out as
    // they run. The Enters and Exits made register in the frames of the compile built.
    const std::vector<graphdef::NodeRecord>& nodes = *g.records;
    g.analysis = builder_frames(nodes, std::move(g.checked));
    FrameTable& frames = g.frames.is_none() ? frame_table() : frames_of(g.frames);
    frames.set_exit_frames(g.analysis->exit_frames);
    const FrameBuildScope building(frames);
    py::object get_op_by_type = factory.attr("get_op_by_type");
    // each type asked of the factory once; a catalogue class is made in C++ from the node's
    // records, any other class the factory gives called as the host calls it
    std::unordered_map<std::string, std::pair<py::object, const CatalogueMakers::Make*>> classes;
    std::vector<OpLink*> graph;
    graph.reserve(g.analysis->order.size());
    for (size_t k : g.analysis->order) {
        const graphdef::NodeRecord& node = nodes[k];
        auto& [cls, make] = classes[node.op];
        if (!cls) {
            cls = get_op_by_type(py::str(node.op));
            make = catalogue_makers().of(cls);
        }
        if (cls.is_none()) fail("[ERROR] " + node.op + " is not supported! (node " + node.name + ")");
        py::object op = make ? (*make)(node.name, graphdef::AttrMapView::of_node(node.bytes))
                             : cls(py::str(node.name), attribute_map(node));
        graph.push_back(&add_link(g, std::move(op), node.inputs));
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
    const std::vector<size_t> laid = region_order(g.analysis->flow);
    std::vector<size_t> rank(laid.size());
    for (size_t k = 0; k < laid.size(); ++k) rank[laid[k]] = k;
    std::unordered_map<const OpLink*, size_t> node_of;  // the made links' nodes
    for (size_t k = 0; k < g.analysis->order.size(); ++k) node_of.emplace(&g.links[k], g.analysis->order[k]);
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
    // conditionals whose branches would not run as placed are laid out by regions
    if (!g.analysis->flow.empty() && !branches_run_as_placed(placed)) {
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

    py::class_<HeldFrames>(m, "FrameAnalysis",
                           "The loop frames of a graph's nodes as check_loop_frames analysed them, for the graph "
                           "builder of the same nodes (VXOpsGraph's `frames_checked`).")
        .def_property_readonly("nodes", [](const HeldFrames& h) { return h.analysis->nodes; })
        .def_property_readonly("order", [](const HeldFrames& h) { return h.analysis->order; })
        .def_property_readonly("exit_frames", [](const HeldFrames& h) { return h.analysis->exit_frames; });
    m.def(
        "check_loop_frames",
        [](py::object nodes, py::object outputs) {
            const std::shared_ptr<const std::vector<graphdef::NodeRecord>> records = records_of(nodes);
            const std::vector<std::string> names = outputs.is_none() ? std::vector<std::string>{} : texts_of(outputs);
            return HeldFrames{checked_frames(*records, outputs.is_none() ? nullptr : &names)};
        },
        py::arg("nodes"), py::arg("outputs") = py::none(),
        "Refuses, in one \"[ERROR] \" line naming the node, an Exit, NextIteration, Merge or Switch of the "
        "GraphDef's nodes that belongs to no well-formed loop frame, and an output of `outputs` (node names) "
        "inside a loop frame. Returns the analysis (a FrameAnalysis), which a builder of the same nodes takes "
        "as its own.");
    py::class_<Graph> graph(m, "VXOpsGraph", py::dynamic_attr());
    graph.def(py::init([](py::object pb_nodes, py::object output_ops_name, py::object frames,
                          std::optional<HeldFrames> checked) {
                  auto g = std::make_unique<Graph>();
                  g->pb_nodes = pb_nodes;
                  g->records = records_of(pb_nodes);
                  if (checked) g->checked = checked->analysis;
                  g->output_ops_name = output_ops_name;
                  g->frames = frames;
                  build(*g);
                  g->frames = py::none();
                  g->records.reset();
                  g->analysis.reset();
                  return g;
              }),
              py::arg("pb_nodes"), py::arg("output_ops_name"), py::kw_only(), py::arg("frames") = py::none(),
              py::arg("frames_checked") = py::none());
    graph.def_property_readonly("ops", [](Graph& g) { return g.graph; });
    graph.def_property_readonly("_vx_graph", [](Graph& g) { return host_decorations(g); });
    graph.def_property_readonly("_pb_nodes", [](Graph& g) { return g.pb_nodes; });
    graph.def_property_readonly("_output_ops_name", [](Graph& g) { return g.output_ops_name; });
}

}  // namespace npu::firstgen
