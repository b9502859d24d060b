// VXOpsDecoration and VXOpsGraph on the host. The walks keep explicit stacks and visit each
// wrapper or operator once; the producer look-up and membership tests use hash maps by
// identity, so a graph of many thousand nodes builds in linear time.
#include "bind_graph_builder.hpp"

#include <deque>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "host/gc_host.hpp"
#include "host/identity_list_host.hpp"
#include "host/made_objects_host.hpp"
#include "host/node_records_host.hpp"
#include "host/ir_host.hpp"
#include "ir/node_attr_view.hpp"
#include "firstgen/ops/bind_frame_table.hpp"
#include "loop_frames.hpp"
#include "working_order.hpp"
#include "firstgen/ops/bind_operator.hpp"
#include "input_names.hpp"
#include "op_links.hpp"

namespace npu::firstgen {

namespace {

struct Decoration {
    py::object raw_op;
    std::string name;
    py::object input_ops_name;
    py::list input_ops;
    py::object output_ops = py::list();
    py::list output_ports;
    bool skip = false, use = false, need_expand = false;
    py::object raw_expand_factory = py::none();
};

py::module_& self_module() {
    static py::module_* m = new py::module_();
    return *m;
}

Decoration& deco(py::handle obj) { return obj.cast<Decoration&>(); }

// The host's cycle collector sees what a decoration holds: decorations link to each other
// both ways, and each holds its operator and its node's input names (which keep the whole
// parsed graph), so a finished build is collected instead of kept for the process's life.
int visit_decoration(Decoration& d, visitproc visit, void* arg) {
    for (PyObject* field : {d.raw_op.ptr(), d.input_ops_name.ptr(), d.input_ops.ptr(), d.output_ops.ptr(),
                            d.output_ports.ptr(), d.raw_expand_factory.ptr()})
        Py_VISIT(field);
    return 0;
}

void clear_decoration(Decoration& d) {
    d.input_ops = py::list();
    d.output_ops = py::list();
    d.output_ports = py::list();
    d.input_ops_name = py::none();
    d.raw_expand_factory = py::none();
}

// Gives `list` the items of `items`, keeping the list object its holders share.
void replace_contents(py::list& list, const py::list& items) {
    if (PyList_SetSlice(list.ptr(), 0, static_cast<py::ssize_t>(list.size()), items.ptr()) != 0) throw py::error_already_set();
}

py::object make_decoration(py::object raw_op, py::object input_ops_name) {
    return self_module().attr("VXOpsDecoration")(raw_op, input_ops_name);
}

std::string input_name(const Decoration& d, size_t k) { return str_of(d.input_ops_name[py::int_(k)]); }

void add_output_op(Decoration& d, py::object op, int64_t port) {
    while (static_cast<int64_t>(d.output_ports.size()) <= port) d.output_ports.append(py::list());
    d.output_ports[py::int_(port)].attr("append")(op);
    d.output_ops.attr("append")(op);
}

void connect_ops(py::object self, py::iterable pairs) {
    Decoration& d = deco(self);
    for (py::handle pair : pairs) {
        py::object producer = pair[py::int_(0)];
        d.input_ops.append(producer);
        add_output_op(deco(producer), self, port_read(str_of(pair[py::int_(1)])));
    }
}

// The producer's readers, its ports' in port order.
void join_ports(Decoration& p) {
    py::list joined;
    for (py::handle ports : p.output_ports)
        for (py::handle op : ports) joined.append(op);
    p.output_ops = joined;
}

// `self` takes the place of the readers of the producer's output `port` (input_ops, the
// producer alone); with `join`, the producer's readers are its ports' again.
void insert_port(py::object self, py::list input_ops, int64_t port, bool join = true) {
    Decoration& d = deco(self);
    if (input_ops.size() != 1) fail("[BUG] " + d.name + " insert error, input_ops must be length 1");
    d.input_ops = input_ops;
    py::object producer = input_ops[0];
    Decoration& p = deco(producer);
    d.output_ops = py::list(p.output_ports[py::int_(port)]);
    for (py::handle consumer : d.output_ops) {
        Decoration& c = deco(consumer);
        for (size_t i = 0; i < c.input_ops.size(); ++i)
            if (c.input_ops[i].ptr() == producer.ptr() && selects_port(input_name(c, i), d.name, p.name, port)) {
                c.input_ops[i] = self;
                break;
            }
    }
    p.output_ports[py::int_(port)] = py::list();
    p.output_ports[py::int_(port)].attr("append")(self);
    if (join) join_ports(p);
}

// The host's expansion class of an operator: its `vx_expand_factory` where one is set (not
// None, not the empty name), else None.
py::object host_expand_factory(Operator& op) {
    py::object factory = host_part_of(op).expand_factory;
    const bool set = !factory.is_none() && !(PyUnicode_Check(factory.ptr()) && str_of(factory).empty());
    return set ? factory : py::object(py::none());
}

// Whether a node of the operator is followed by one per output port.
bool needs_expansion(Operator& op) { return op.expands_by_port() || !host_expand_factory(op).is_none(); }

// The operator for output `port` read, named `name`: the one the operator's core makes
// (Split's and Unpack's, through the catalogue), else the host's expansion class called
// with the name and no attributes. A port operator has no node of its own.
py::object port_operator(Operator& producer, const std::string& name, int64_t port) {
    if (producer.expands_by_port()) {
        const ir::OpRef made = producer.make_port_operator(name, port);
        if (!made) fail("[BUG] " + producer.name_ + " made no port operator for port " + std::to_string(port));
        Operator& op = firstgen_operator(*made);
        host_part_of(op).attrs = py::none();
        return host_of(op);
    }
    return host_expand_factory(producer)(name, py::none());
}

py::list expand_ops(py::object self) {
    Decoration& d = deco(self);
    const auto [first, end] = expanded_port_range(operator_of(d.raw_op).type_, d.output_ports.size());
    while (static_cast<int64_t>(d.output_ports.size()) < end) d.output_ports.append(py::list());
    py::list made;
    for (int64_t port = first; port < end; ++port) {
        const std::string name = port_node_name(d.name, port);
        py::object op = port_operator(operator_of(d.raw_op), name, port);
        py::list names;
        names.append(py::str(d.name));
        py::object wrapped = make_decoration(op, names);
        py::list producer;
        producer.append(self);
        insert_port(wrapped, producer, port, false);
        made.append(wrapped);
    }
    // once for all ports (an Unpack of a thousand ports is read through a thousand)
    if (!made.empty()) join_ports(d);
    return made;
}

void remove(py::object self) {
    Decoration& d = deco(self);
    if (d.input_ops.size() != 1) fail("[BUG] " + d.name + " remove error, input_ops must be length 1");
    py::object producer = d.input_ops[0];
    for (py::handle consumer : d.output_ops) {
        py::list inputs = deco(consumer).input_ops;
        for (size_t i = 0; i < inputs.size(); ++i)
            if (inputs[i].ptr() == self.ptr()) inputs[i] = producer;
    }
    py::list outs = py::reinterpret_borrow<py::list>(deco(producer).output_ops);
    py::list spliced;
    for (py::handle o : outs) {
        if (o.ptr() != self.ptr()) spliced.append(o);
        else for (py::handle c : d.output_ops) spliced.append(c);
    }
    replace_contents(outs, spliced);
}

// The operators the decorations wrap, in order.
std::vector<ir::Operator*> raw_ops_of(py::handle decorations) {
    std::vector<ir::Operator*> out;
    for (py::handle d : decorations)
        if (!d.is_none()) out.push_back(&operator_of(deco(d).raw_op));
    return out;
}

// The wrapped operator's links become the decoration's.
void set_raw_op(Decoration& d) {
    Operator& op = operator_of(d.raw_op);
    op.set_input_operators(raw_ops_of(d.input_ops));
    op.set_output_operators(raw_ops_of(d.output_ops));
}

std::string text_of(Decoration& d) {
    std::string out = "name: " + d.name + "\n";
    if (!d.input_ops.empty()) {
        out += "input_op_name:\n";
        for (py::handle op : d.input_ops) out += "\t" + deco(op).name + " ";
    }
    out += "\n\n";
    if (py::len(d.output_ops) > 0) {
        out += "output_op_name:\n";
        for (py::handle op : d.output_ops) out += "\t" + deco(op).name + " ";
    }
    return out + "\n\n";
}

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
void unlink(py::handle d) { clear_decoration(deco(d)); }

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
    py::object factory = py::hasattr(self_module(), "OpsFactory") ? self_module().attr("OpsFactory")
                                                                  : import("npu_compiler.d100.ops").attr("OpsFactory");
    // the Exits about to be made bind to the frames the links give; the loops laid out as
    // they run. The Enters and Exits made register in the frames of the compile built.
    const py::list nodes(g.pb_nodes);
    std::vector<size_t> order(nodes.size());
    for (size_t k = 0; k < order.size(); ++k) order[k] = k;
    FrameTable& frames = g.frames.is_none() ? frame_table() : frames_of(g.frames);
    // the records, where the nodes are the compiler's own graph, are read in C++
    if (has_loop_nodes(g.pb_nodes)) {
        const std::vector<FlowNode> flow = flow_nodes(g.pb_nodes);
        frames.set_exit_frames(exit_frames(flow));
        order = loop_order(flow);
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

void build(Graph& g) {
    std::vector<OpLink*> graph = create(g);
    connect_by_name(graph);
    graph = expand_ports(graph, [&g](OpLink& producer, const std::string& name, int64_t port) -> OpLink& {
        return add_link(g, port_operator(*producer.op, name, port), {producer.name});
    });
    mark_used(graph, output_names(g.output_ops_name));
    g.kept = prune_unused(graph);
    std::vector<Operator*> roots;
    roots.reserve(g.kept.size());
    for (OpLink* node : g.kept) {
        link_operator(*node);
        roots.push_back(node->op);
    }
    for (Operator* op : operators_in_order(roots)) g.graph.append(host_of(*op));
}

// The host's decorations of the graph's nodes, linked as the nodes are; those kept, in order.
py::list host_decorations(Graph& g) {
    if (!g.decorations.is_none()) return g.decorations;
    std::unordered_map<const OpLink*, py::object> of;
    std::vector<py::object> all;
    for (size_t i = 0; i < g.links.size(); ++i) {
        py::list names;
        for (const std::string& input : g.links[i].input_names) names.append(py::str(input));
        all.push_back(make_decoration(g.made[i], names));
        of.emplace(&g.links[i], all.back());
    }
    auto host_list = [&of](const std::vector<OpLink*>& nodes) {
        py::list out;
        for (const OpLink* node : nodes) out.append(of.at(node));
        return out;
    };
    for (size_t i = 0; i < g.links.size(); ++i) {
        const OpLink& node = g.links[i];
        Decoration& d = deco(all[i]);
        d.input_ops = host_list(node.inputs);
        d.output_ops = host_list(node.outputs);
        for (const std::vector<OpLink*>& readers : node.ports) d.output_ports.append(host_list(readers));
        d.use = node.use;
    }
    g.shown.keep(all);
    py::list kept;
    for (const OpLink* node : g.kept) kept.append(of.at(node));
    g.decorations = kept;
    return kept;
}

}  // namespace

void bind_graph_builder(py::module_& m) {
    self_module() = m;
    py::class_<Decoration> cls(m, "VXOpsDecoration", py::dynamic_attr(),
                               py::custom_type_setup(collect_held_objects<Decoration, visit_decoration, clear_decoration>));
    cls.def(py::init([](py::object raw_op, py::object input_ops_name) {
                auto d = std::make_unique<Decoration>();
                Operator& op = operator_of(raw_op);
                d->raw_op = raw_op;
                d->name = op.name_;
                d->input_ops_name = input_ops_name;
                d->skip = op.device_ == "skip";
                d->raw_expand_factory = host_expand_factory(op);
                d->need_expand = needs_expansion(op);
                return d;
            }),
            py::arg("raw_op"), py::arg("input_ops_name"));
    cls.def("__str__", [](Decoration& d) { return text_of(d); });
    cls.def_property_readonly("name", [](Decoration& d) { return d.name; });
    cls.def_property_readonly("raw_op", [](Decoration& d) { return d.raw_op; });
    cls.def_property_readonly("input_ops_name", [](Decoration& d) { return d.input_ops_name; });
    cls.def_property_readonly("input_ops", [](Decoration& d) { return d.input_ops; });
    cls.def_property(
        "output_ops", [](Decoration& d) { return d.output_ops; }, [](Decoration& d, py::object v) { d.output_ops = v; });
    cls.def_property_readonly("output_ports", [](Decoration& d) { return d.output_ports; });
    cls.def_property_readonly("need_expand", [](Decoration& d) { return d.need_expand; });
    cls.def_property(
        "use", [](Decoration& d) { return d.use; }, [](Decoration& d, bool v) { d.use = v; });
    cls.def_property_readonly("_skip", [](Decoration& d) { return d.skip; });
    cls.def_property_readonly("_raw_expand_factory", [](Decoration& d) { return d.raw_expand_factory; });
    cls.def("connect_ops", &connect_ops, py::arg("input_ops_pair"));
    cls.def(
        "add_output_op", [](py::object self, py::object op, int64_t port) { add_output_op(deco(self), op, port); },
        py::arg("op"), py::arg("port_index"));
    cls.def("expand_ops", &expand_ops);
    cls.def(
        "_insert", [](py::object self, py::list input_ops, int64_t port) { insert_port(self, input_ops, port); },
        py::arg("input_ops"), py::arg("port_index"));
    cls.def("_remove", &remove);
    cls.def("simplify_skip_op", [](py::object self) {
        Decoration& d = deco(self);
        if (!d.skip || py::len(d.output_ops) == 0) return false;
        remove(self);
        return true;
    });
    cls.def("set_raw_op", [](Decoration& d) { set_raw_op(d); });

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
