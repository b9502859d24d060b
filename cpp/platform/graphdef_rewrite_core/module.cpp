// npu_compiler.platform.graphdef_rewrite_core: the GraphDef rewrites' logic over the
// typed graph, read from the host's GraphDef node by node (node_records.hpp);
// npu_compiler/platform/graphdef_rewrite.py, the stand-in for the outside rewrite module,
// parses the GraphDef bytes they are written back as (graph_writer.hpp). A TypedGraph keeps
// the typed graph between rewrites, so a run of them reads and writes the GraphDef once.
#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "bind_content_store.hpp"
#include "bind_graph_records.hpp"
#include "bind_graph_walks.hpp"
#include "bind_node_attrs.hpp"
#include "bind_tensor_packing.hpp"
#include "graph_writer.hpp"
#include "tensor_packing.hpp"
#include "common/wire_format.hpp"
#include "host/python_host.hpp"
#include "ir/graph_records.hpp"
#include "constant_arithmetic.hpp"
#include "host/content_store_host.hpp"
#include "load_rewrites.hpp"
#include "load_transforms.hpp"
#include "node_records.hpp"
#include "rewrite_graph.hpp"
#include "window_rewrites.hpp"

using namespace npu;
using namespace npu::graphdef_rewrite;

namespace {

// The bytes of a host bytes object, as they lie (valid while it lives).
std::string_view view_of(const py::bytes& b) {
    auto [data, size] = bytes_of(b);
    return {data, size};
}

// The wire form of a host message (a NodeDef).
py::bytes serialized(py::handle message) { return message.attr("SerializeToString")(); }

// The host's GraphDef as the typed graph read it: the GraphDef, whose nodes the writer
// reads again (serialized when wanted, so the typed graph holds no second copy of the
// graph: keeping every node's bytes from the reading cost MobileNetV2's compile 0.15 MiB
// of its peak and saved no measurable time; whether a node's name and inputs changed is
// asked of the host's node too), the GraphDef's other fields, and the handles of the
// store's entries its tensors take.
struct HostGraph {
    py::object graph_def;
    // the compiler's own graph, when the host's graph is one: its nodes read where they lie
    std::shared_ptr<graphdef::GraphRecords> records;
    py::bytes shell;
    std::map<int64_t, std::set<std::string>> held;  // by node: the store's entries its tensors take
    size_t count = 0;  // nodes

    size_t size() const { return count; }
    // Whether the host's node of `index` has the name and inputs of `n`.
    bool same_links(int64_t index, const Node& n) const {
        if (records) {
            const graphdef::NodeRecord& r = records->nodes.at(static_cast<size_t>(index));
            return r.name == n.name && r.inputs == n.inputs;
        }
        py::object node = graph_def.attr("node")[py::int_(index)];
        if (str_of(node.attr("name")) != n.name) return false;
        py::object inputs = node.attr("input");
        if (static_cast<size_t>(py::len(inputs)) != n.inputs.size()) return false;
        size_t k = 0;
        for (py::handle input : inputs)
            if (str_of(input) != n.inputs[k++]) return false;
        return true;
    }
    SourceNode node(int64_t index) const {
        if (index < 0 || static_cast<size_t>(index) >= size())
            fail("[BUG] no source node " + std::to_string(index) + " of " + std::to_string(size()));
        if (records) {
            const auto& bytes = records->nodes[static_cast<size_t>(index)].bytes;
            return {bytes, *bytes};
        }
        auto bytes = std::make_shared<py::bytes>(serialized(graph_def.attr("node")[py::int_(index)]));
        return {bytes, view_of(*bytes)};
    }
    SourceNodes nodes_source() const {
        return [this](int64_t index) { return node(index); };
    }
};

// Refuses a colocation name that is no UTF-8 text, in the words of TensorFlow's
// training-node removal, which reads the names.
void check_colocation(const Node& n) {
    for (const std::string& name : n.colocated_with) {
        PyObject* text = PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()), "strict");
        if (text) {
            Py_DECREF(text);
            continue;
        }
        py::error_already_set error;
        py::object line = import("npu_compiler.platform.graphdef_support")
                              .attr("error_line")("remove_training_nodes", error.value());
        PyErr_SetObject(PyExc_AssertionError, line.ptr());
        throw py::error_already_set();
    }
}

// The typed graph of a host GraphDef (the compile's own classes or TensorFlow's), each node
// read from its wire form; the values of a float constant of more than `float_elements`
// elements are read from the node's wire form when a rewrite first wants them. The
// readers hold the host graph only, so the typed graph that holds them holds no reference
// to its owner.
Graph read_host_graph(const std::shared_ptr<HostGraph>& host, int64_t float_elements) {
    const contents::ContentStore* store = &content_store();
    ReadPolicy policy;
    policy.float_elements = float_elements;
    policy.store = store;
    policy.deferred = [host, store](int64_t index) -> FloatValues::Reader {
        return [host, store, index] {
            const SourceNode node = host->node(index);
            return float_const_values(node.bytes, store);
        };
    };
    Graph graph;
    auto read = [&](std::string_view view, int64_t index) {
        graph.push_back(read_node(view, index, policy));
        check_colocation(graph.back());
        std::set<std::string> handles;
        held_handles(view, *store, handles);
        if (!handles.empty()) host->held.emplace(index, std::move(handles));
        ++host->count;
    };
    if (host->records) {
        graph.reserve(host->records->nodes.size());
        int64_t index = 0;
        for (const graphdef::NodeRecord& n : host->records->nodes) read(*n.bytes, index++);
        return graph;
    }
    py::object nodes = host->graph_def.attr("node");
    graph.reserve(static_cast<size_t>(py::len(nodes)));
    int64_t index = 0;
    for (py::handle node : nodes) {
        py::bytes bytes = serialized(node);
        const std::string_view view = view_of(bytes);
        graph.push_back(read_node(view, index++, policy));
        check_colocation(graph.back());
        std::set<std::string> handles;
        held_handles(view, *store, handles);
        if (!handles.empty()) host->held.emplace(index - 1, std::move(handles));
        ++host->count;
    }
    return graph;
}

// The GraphDef's fields but its nodes, as read (the host's own walk of its fields).
py::bytes shell_of(py::handle graph_def) {
    if (py::isinstance<graphdef::GraphRecords>(graph_def)) return py::bytes(graph_def.cast<graphdef::GraphRecords&>().shell());
    return serialized(import("npu_compiler.platform.graphdef_support").attr("graph_shell")(graph_def));
}

int64_t cache_size(py::handle max_cache_size) {
    return max_cache_size.is_none() ? 0 : to_int(max_cache_size, "MAX_CACHE_SIZE");
}

// The source made the GraphDef of a typed graph where it stands, node by node as the host
// asks (graph_writer.hpp, in_place_node): each entry is the index of a source node kept as
// it stands, the bytes of a new node, or (index, bytes, shape bytes or None, dropped keys or
// None, value source) of a source node changed where it stands or a new node completed from
// one (InPlaceNode). A node's values go once it is written,
// so new values are never held twice. Where the source's contents are held in the store,
// new large float32 values are held there too, and at the end the store lets go of the
// entries the result does not take.
class InPlaceWriter {
public:
    // `over_source`: the host changes the source itself (else a copy of it, the source
    // standing as read, and the store's entries as they are).
    InPlaceWriter(Graph graph, std::shared_ptr<HostGraph> host, std::vector<std::string> host_values, bool shell,
                  bool over_source)
        : graph_(std::move(graph)), host_(std::move(host)), host_values_(std::move(host_values)), shell_(shell),
          claims_(in_place_claims(graph_, host_->size())) {
        if (over_source && !host_->records) keep_as_read();  // records' bytes never change
        options_.shell = view_of(host_->shell);
        options_.with_shell = shell_;
        options_.store = &content_store();
        if (over_source && !host_->held.empty()) options_.hold = &content_store();
    }
    bool shell() const { return shell_; }

    py::object next() {
        std::optional<InPlaceNode> written = next_node();
        if (!written) throw py::stop_iteration();
        InPlaceNode& node = *written;
        if (node.keep < 0 && node.value_from < 0) return py::bytes(node.bytes);
        if (node.keep >= 0 && node.bytes.empty() && !node.shape && !node.dropped) return py::int_(node.keep);
        return py::make_tuple(node.keep, py::bytes(node.bytes),
                              node.shape ? py::object(py::bytes(*node.shape)) : py::object(py::none()),
                              node.dropped ? py::object(py::cast(*node.dropped)) : py::object(py::none()),
                              node.value_from);
    }

    // The nodes of the result made from the records of the source, `source` (the host's
    // graph): each entry applied as the host applies it to its messages (InPlaceNode).
    std::vector<graphdef::NodeRecord> records_of(const graphdef::GraphRecords& source) {
        using namespace graphdef;
        // The source's nodes as they stand: the source's own records, those changed so far
        // by their index, then the new nodes (indices from the source's size on); none is
        // copied before the result takes it.
        const int64_t source_size = static_cast<int64_t>(source.nodes.size());
        std::unordered_map<int64_t, NodeRecord> changed;
        std::vector<NodeRecord> added;
        auto current = [&](int64_t k) -> const NodeRecord& {
            if (k >= source_size) return added.at(static_cast<size_t>(k - source_size));
            auto it = changed.find(k);
            return it != changed.end() ? it->second : source.nodes.at(static_cast<size_t>(k));
        };
        auto taken = [&](int64_t k) {
            return std::move(k >= source_size ? added.at(static_cast<size_t>(k - source_size)) : changed.at(k));
        };
        std::vector<int64_t> order;  // the result: an index of current
        while (std::optional<InPlaceNode> written = next_node()) {
            const InPlaceNode& node = *written;
            const bool kept = node.keep >= 0 && node.bytes.empty() && !node.shape && !node.dropped;
            if (kept) {
                order.push_back(node.keep);
                continue;
            }
            NodeRecord n;
            if (node.keep < 0) {
                n = read_node_record(node.bytes);
            } else {
                const NodeRecord& base = current(node.keep);
                n = merged_node(node.dropped ? without_attributes(base, *node.dropped, true)
                                             : attributes_only(base, {"dtype", "value"}),
                                node.bytes);
            }
            if (node.value_from >= 0) {
                const NodeRecord& from = node.value_from == node.keep ? n : current(node.value_from);
                std::vector<std::pair<std::string, std::string>> taken;
                for (auto& entry : node_attributes(*from.bytes))
                    if (entry.first == "dtype" || entry.first == "value") taken.push_back(std::move(entry));
                n = with_attributes(n, taken);
            }
            if (node.shape) {
                std::string value;
                for (auto& entry : node_attributes(*n.bytes))
                    if (entry.first == "value") value = std::move(entry.second);
                n = with_attributes(n, {{"value", with_tensor_shape(value, *node.shape)}});
            }
            if (node.keep >= 0) {
                changed[node.keep] = std::move(n);
                order.push_back(node.keep);
            } else {
                order.push_back(source_size + static_cast<int64_t>(added.size()));
                added.push_back(std::move(n));
            }
        }
        // A node of ours moves into the result at its last place there; the source's are copied.
        std::unordered_set<int64_t> later;
        std::vector<char> last(order.size(), 0);
        for (size_t i = order.size(); i-- > 0;) last[i] = later.insert(order[i]).second;
        std::vector<NodeRecord> out;
        out.reserve(order.size());
        for (size_t i = 0; i < order.size(); ++i) {
            const int64_t k = order[i];
            const bool ours = k >= source_size || changed.count(k);
            if (ours && last[i]) out.push_back(taken(k));
            else out.push_back(current(k));
        }
        return out;
    }

    // The next node of the result, or none once every node is given.
    std::optional<InPlaceNode> next_node() {
        if (next_ == graph_.size()) {
            finish();
            return std::nullopt;
        }
        const size_t k = next_++;
        const SourceNodes source = [this](int64_t index) {
            auto it = as_read_.find(index);
            return it == as_read_.end() ? host_->node(index) : SourceNode{nullptr, view_of(it->second)};
        };
        const SameLinks same = [this](int64_t index, const Node& n) { return host_->same_links(index, n); };
        InPlaceNode node = in_place_node(graph_[k], claims_[k], source, same, host_values_, options_);
        graph_[k].value.reset();  // the typed graph is done with: its values go once written
        if (options_.hold) {
            for (int64_t index : {node.keep, node.value_from})
                if (auto it = host_->held.find(index); it != host_->held.end())
                    kept_.insert(it->second.begin(), it->second.end());
            held_handles(node.bytes, content_store(), kept_);
        }
        return node;
    }

private:
    // The host changes the nodes a node claims as it goes: those another node copies or takes
    // an attribute from are serialized first, as read. (A value a new Const takes stays, with
    // its type, where it stands, so a node taking it later reads it there.)
    void keep_as_read() {
        std::vector<char> claimed(host_->size(), 0);
        for (int64_t c : claims_)
            if (c >= 0) claimed[static_cast<size_t>(c)] = 1;
        auto keep = [&](int64_t index) {
            if (index >= 0 && static_cast<size_t>(index) < claimed.size() && claimed[static_cast<size_t>(index)] &&
                !as_read_.count(index))
                as_read_.emplace(index, serialized(host_->graph_def.attr("node")[py::int_(index)]));
        };
        for (size_t k = 0; k < graph_.size(); ++k) {
            if (graph_[k].source >= 0 && claims_[k] != graph_[k].source) keep(graph_[k].source);
            for (const auto& [key, from] : graph_[k].attrs_from) keep(from);
        }
    }
    void finish() {
        if (!options_.hold) return;
        contents::ContentStore& store = content_store();
        for (const auto& [index, handles] : host_->held)
            for (const std::string& handle : handles)
                if (!kept_.count(handle)) store.drop(handle.data(), handle.size());
        host_->held.clear();
        options_.hold = nullptr;
    }
    Graph graph_;
    std::shared_ptr<HostGraph> host_;
    std::vector<std::string> host_values_;
    bool shell_;
    std::vector<int64_t> claims_;
    WriteOptions options_;
    size_t next_ = 0;
    std::set<std::string> kept_;
    std::map<int64_t, py::bytes> as_read_;  // source nodes serialized before any is changed
};

// A graph read once from node records: the rewrites run on it in turn, each on what the
// one before left, and it is written back as records once.
struct TypedGraph {
    std::shared_ptr<HostGraph> host;
    Graph graph;
    Cycles cycles = Cycles::Refused;           // whether while loops stand
    // The TensorProto records of the values the host computed that are not float32, by
    // the key a node's `host_value` holds.
    std::vector<std::string> host_values;
    bool shell = true;  // whether the GraphDef written keeps the source's other fields

    static TypedGraph read(py::object graph_def, int64_t float_elements, bool while_loops) {
        TypedGraph g;
        g.host = std::make_shared<HostGraph>();
        g.host->graph_def = graph_def;
        if (py::isinstance<graphdef::GraphRecords>(graph_def))
            g.host->records = graph_def.cast<std::shared_ptr<graphdef::GraphRecords>>();
        g.host->shell = shell_of(graph_def);
        g.graph = read_host_graph(g.host, float_elements);
        g.cycles = while_loops ? Cycles::WhileLoops : Cycles::Refused;
        return g;
    }

    WriteOptions options(bool light) const {
        if (!host) fail("[BUG] a typed graph written after it was written in place");
        WriteOptions o;
        o.shell = view_of(host->shell);
        o.with_shell = shell;
        o.light = light;
        o.store = &content_store();
        return o;
    }
    // The GraphDef of `nodes` as bytes (graph_writer.hpp).
    py::bytes write(const Graph& nodes, bool light) const {
        const WriteOptions o = options(light);
        return py::bytes(write_graph_def(nodes, host->nodes_source(), host_values, o));
    }
    void strip(const std::vector<std::string>& inputs, const std::vector<std::string>& outputs) {
        graph = strip_unused_nodes(std::move(graph), inputs, outputs);
    }
    // TensorFlow's training-node removal gives the nodes and no other field of the graph.
    void training_nodes(const std::vector<std::string>& protected_nodes) {
        graph = remove_training_nodes(std::move(graph), {protected_nodes.begin(), protected_nodes.end()}, cycles);
        shell = false;
    }
    // The graph-transform tool's "fold_constants" over `nodes`: every node whose inputs are
    // all known computed by the compiler's own evaluator (constant_folding.cpp).
    void fold_constants(Graph& nodes, const std::vector<std::string>& inputs, const std::vector<std::string>& outputs) {
        nodes = fold_all_constants(std::move(nodes), inputs, outputs, cycles);
    }
    // Folds what the constant arithmetic computes alone (nothing for the host to run) and
    // strips nothing: each node it evaluates becomes a Const of its value. Whether any did.
    bool fold_arithmetic_only() {
        // the kinds of several outputs first (a SplitV of a Const), so that what reads their
        // outputs folds too
        const size_t before = graph.size();
        std::vector<std::string> ops;
        for (const Node& n : graph) ops.push_back(n.op);
        graph = fold_constant_parts(std::move(graph));
        bool parted = graph.size() != before;
        for (size_t i = 0; !parted && i < graph.size(); ++i) parted = graph[i].op != ops[i];
        ConstantFolding alone(graph, {}, cycles);
        alone.check_aliases();
        if (!alone.any()) return parted;
        while (!alone.evaluate_here().empty()) alone.end_round({});
        std::vector<std::string> every;
        for (const Node& n : graph) every.push_back(n.name);
        Graph folded = alone.result(every);
        bool changed = parted || folded.size() != graph.size();
        for (size_t i = 0; !changed && i < folded.size(); ++i) changed = folded[i].op != graph[i].op;
        graph = std::move(folded);
        return changed;
    }

    std::pair<int64_t, int64_t> weight_min_max() const { return weight_min_max_bytes(graph); }
    void split(const std::vector<std::string>& op_types, py::handle max_cache_size) {
        graph = split_weights(std::move(graph), {op_types.begin(), op_types.end()}, cache_size(max_cache_size));
    }
    void selu() { graph = split_selu(std::move(graph)); }
    void dilate() { graph = dilate_space_to_batch(std::move(graph)); }
    void batch_norms(const std::vector<std::string>& exclude, bool mul_into_depthwise) {
        graph = fold_batch_norms(std::move(graph), {exclude.begin(), exclude.end()}, mul_into_depthwise);
    }
    // The records read from made the result, for their owner; the typed graph is done with.
    std::shared_ptr<graphdef::GraphRecords> take_records() {
        if (!host || !host->records) fail("[BUG] records_in_place of a typed graph not read from records");
        std::shared_ptr<graphdef::GraphRecords> records = host->records;
        const bool keep_shell = shell;
        InPlaceWriter writer(std::move(graph), std::move(host), std::move(host_values), keep_shell, true);
        graph.clear();
        records->nodes = writer.records_of(*records);
        if (!keep_shell) records->clear_shell();
        return records;
    }
};

// The steps of a load its host gives, on a typed graph: the constant folding.
class HostSteps : public LoadHost {
public:
    explicit HostSteps(TypedGraph& typed) : typed_(typed) {}
    void fold_constants(Graph& graph, const std::vector<std::string>& inputs,
                        const std::vector<std::string>& outputs) override {
        typed_.fold_constants(graph, inputs, outputs);
    }

private:
    TypedGraph& typed_;
};

InputShapes input_shapes(py::handle input_ops);

// Every load-time rewrite of the compiler's own graph `graph_def` (records), written over
// it: (the records, the weight survey as (smallest, largest, whether the weight cache is
// used), None for the first generation).
py::tuple rewrite_for_load(py::object graph_def, const LoadRewriteSettings& settings) {
    TypedGraph typed = TypedGraph::read(std::move(graph_def), READ_FLOAT_ELEMENTS, settings.first_generation);
    HostSteps host(typed);
    const WeightSurvey survey = load_rewrites(typed.graph, settings, host);
    typed.shell = false;  // the training-node removal gives the nodes alone
    py::object surveyed = settings.first_generation
                              ? py::object(py::none())
                              : py::object(py::make_tuple(survey.min_bytes, survey.max_bytes, survey.use_cache));
    return py::make_tuple(typed.take_records(), surveyed);
}

// The GraphDef without its constants' values, and the (name, index) of each Const whose
// value was left out.
py::tuple without_const_values(py::handle graph_def) {
    std::string out;
    py::list dropped;
    int64_t index = 0;
    for (py::handle node : graph_def.attr("node")) {
        py::bytes bytes = serialized(node);
        const std::string_view view = view_of(bytes);
        bool had = false;
        if (node_op(view) == "Const") {
            const std::string light = without_attr(view, "value", &had);
            if (had) {
                wire::put_bytes_field(out, 1, light);
                dropped.append(py::make_tuple(node.attr("name"), index));
            }
        }
        if (!had) wire::put_bytes_field(out, 1, view);
        ++index;
    }
    const py::bytes shell = shell_of(graph_def);
    out += view_of(shell);
    return py::make_tuple(py::bytes(out), dropped);
}

std::vector<int64_t> shape_of(py::handle shape) { return to_int_vector(shape, "tensor shape"); }

// The configured inputs' shapes (INPUT_OPS, or the interface's inputs: name -> shape), by
// name; an entry that is no list of integers is left out (the load refuses it elsewhere).
InputShapes input_shapes(py::handle input_ops) {
    InputShapes out;
    if (!PyDict_Check(input_ops.ptr())) return out;
    for (auto [name, shape] : py::reinterpret_borrow<py::dict>(input_ops)) {
        if (!PyUnicode_Check(name.ptr())) continue;
        try {
            out[name.cast<std::string>()] = shape_of(shape);
        } catch (const std::exception&) {
        }
    }
    return out;
}

// A constant's value: a float32 array of any shape, read into a tensor of its own.
FloatTensor float_tensor(py::handle value) {
    auto array = py::array_t<float, py::array::c_style>::ensure(value);
    if (!array) fail_type("[BUG] a constant's value must be a float32 array");
    FloatTensor t;
    t.shape.assign(array.shape(), array.shape() + array.ndim());
    t.values.assign(array.data(), array.data() + array.size());
    return t;
}

// The value of `op` over the float32 arrays `values`, or None when it is not computed here.
py::object evaluate(const std::string& op, py::handle values) {
    std::vector<FloatTensor> tensors;
    for (py::handle v : values) tensors.push_back(float_tensor(v));
    std::vector<const FloatTensor*> inputs;
    for (const FloatTensor& t : tensors) inputs.push_back(&t);
    std::optional<FloatTensor> out = evaluate_constant(op, inputs);
    if (!out) return py::none();
    py::array_t<float> a(std::vector<py::ssize_t>(out->shape.begin(), out->shape.end()));
    std::copy(out->values.begin(), out->values.end(), a.mutable_data());
    return std::move(a);
}

}  // namespace

NPU_MODULE(graphdef_rewrite_core, m) {
    m.doc() = "The GraphDef rewrites over node records.";
    bind_graph_walks(m);
    bind_node_attrs(m);
    bind_graph_records(m);
    bind_content_store(m);
    py::class_<TypedGraph>(m, "TypedGraph", "Node records read once; the rewrites run on them in turn.")
        .def(py::init(&TypedGraph::read),
             py::arg("graph_def"), py::arg("float_elements") = READ_FLOAT_ELEMENTS, py::arg("while_loops") = false,
             "The typed graph of a GraphDef, read once: the values of float constants of at most `float_elements` "
             "elements read now, those of larger ones when a rewrite first wants them (from the GraphDef as it "
             "stands then). `while_loops`: whether the cycles of TensorFlow's while loops stand (each through a "
             "NextIteration); any other cycle is refused.")
        .def("weight_min_max_bytes", [](const TypedGraph& g) {
            auto [lo, hi] = g.weight_min_max();
            return py::make_tuple(lo, hi);
        })
        .def("split_weights", &TypedGraph::split, py::arg("op_types"), py::arg("max_cache_size"))
        .def("split_selu", &TypedGraph::selu)
        .def("fold_batch_norms", &TypedGraph::batch_norms, py::arg("exclude"),
             py::arg("mul_into_depthwise") = true)
        .def("strip_unused_nodes", &TypedGraph::strip, py::arg("inputs"), py::arg("outputs"))
        .def("remove_training_nodes", &TypedGraph::training_nodes, py::arg("protected_nodes"))
        .def("fold_constants", [](TypedGraph& g, const std::vector<std::string>& inputs,
                                  const std::vector<std::string>& outputs) { g.fold_constants(g.graph, inputs, outputs); },
             py::arg("inputs"), py::arg("outputs"),
             "The graph-transform tool's \"fold_constants\": every node whose inputs are all known computed by "
             "the compiler's own evaluator.")
        .def("load_transforms", [](TypedGraph& g, const std::vector<std::string>& inputs,
                                   const std::vector<std::string>& outputs) {
            HostSteps host(g);
            g.graph = load_transforms(std::move(g.graph), inputs, outputs, g.cycles, host);
            g.shell = false;
        }, py::arg("inputs"), py::arg("outputs"),
             "Strip, constant folding, TensorFlow's training-node removal, then strip and folding again.")
        .def("fold_arithmetic_only", &TypedGraph::fold_arithmetic_only)
        .def("static_shapes", [](const TypedGraph& g, const std::vector<std::string>& tensors) {
            py::dict out;
            for (const auto& [t, shape] : known_static_shapes(g.graph, tensors)) out[py::str(t)] = py::cast(*shape);
            return out;
        }, py::arg("tensors"), "{tensor: shape} of the tensors whose static shapes the typed graph gives.")
        .def("matmul_to_conv2d", [](TypedGraph& g) { g.graph = load_matmul_to_conv2d(std::move(g.graph), {}); },
             "Each one-row MatMul by constant weights as a 1x1 convolution where the typed graph's static shapes "
             "give its input's.")
        .def("dilate_space_to_batch", &TypedGraph::dilate)
        .def("explicit_depthwise_padding", [](TypedGraph& g, py::object input_ops) {
            g.graph = load_depthwise_padding(std::move(g.graph), input_shapes(input_ops));
        }, py::arg("input_ops"),
             "Each \"SAME\" depthwise convolution a Pad of TensorFlow's SAME zeros and the convolution with "
             "\"VALID\" padding; where the zeros depend on the input's height and width, the typed graph's static "
             "shapes with the configured inputs (`input_ops`: name -> shape).")
        .def("write", [](const TypedGraph& g, bool light) { return g.write(g.graph, light); },
             py::arg("light") = false,
             "The GraphDef's bytes of the typed graph as it stands: each node the typed graph keeps is the source "
             "node's wire form with its name, inputs and changed attributes written over (every other field as "
             "read), the GraphDef's other fields the source's unless the training-node removal ran. `light`: each "
             "weight a Placeholder of its type and shape, for shape inference.")
        .def("write_over_copy", [](const TypedGraph& g) {
            if (!g.host) fail("[BUG] a typed graph written after it was written in place");
            return std::make_unique<InPlaceWriter>(g.graph, g.host, g.host_values, g.shell, false);
        },
             "The iterator of write_in_place for a new GraphDef of copies of the source's nodes (the source and the "
             "typed graph stand as they are; no value is held in the content store).")
        .def("records_over_copy", [](const TypedGraph& g) {
            if (!g.host || !g.host->records) fail("[BUG] records_over_copy of a typed graph not read from records");
            InPlaceWriter writer(g.graph, g.host, g.host_values, g.shell, false);
            auto out = std::make_shared<graphdef::GraphRecords>(*g.host->records);
            out->nodes = writer.records_of(*g.host->records);
            if (!g.shell) out->clear_shell();
            return out;
        },
             "The result as new records of the compiler's own graph (the records read from, read-only, share "
             "their nodes' bytes; the source stands as it is).")
        .def("records_in_place", &TypedGraph::take_records,
             "The records read from made the result, for their owner (the loader); where their contents are held in "
             "the content store, new large float32 values are held there too and the entries the result does not "
             "take are let go. The typed graph is done with.")
        .def("write_in_place", [](TypedGraph& g) {
            if (!g.host) fail("[BUG] a typed graph written in place twice");
            auto writer = std::make_unique<InPlaceWriter>(std::move(g.graph), std::move(g.host),
                                                          std::move(g.host_values), g.shell, true);
            g.graph.clear();
            return writer;
        },
             "An iterator of how the source is made the GraphDef of the typed graph where it stands, for its "
             "owner, so that no weight it keeps is copied: per node of the result, the index of a source node kept "
             "as it stands, the bytes of a new node, or (index, bytes, shape bytes or None, dropped keys or None, "
             "value source): for an index of the source, with a list of keys, those attributes go, its inputs are "
             "cleared and the bytes merged (what changed); with None, all of it but its \"dtype\" and \"value\" "
             "goes and the bytes are merged (a new Const around that value); for the index -1, a new node parsed "
             "from the bytes that takes \"dtype\" and \"value\" from the source node of the value source as it "
             "stands. The shape bytes, when given, are the value's tensor's shape. Its `shell`: whether the "
             "GraphDef's other fields stay. Where the source's contents are held in the content store, new large "
             "float32 values are held there too, and once every node is given the store lets go of the entries the "
             "result does not take. The typed graph is done with.");
    py::class_<InPlaceWriter>(m, "InPlaceWriter", "The nodes of a typed graph written where its source stands.")
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", &InPlaceWriter::next)
        .def_property_readonly("shell", &InPlaceWriter::shell,
                               "Whether the GraphDef's other fields stay (not after the training-node removal).");
    bind_tensor_packing(m);
    m.def("without_const_values", &without_const_values, py::arg("graph_def"),
          "(the GraphDef's bytes with no Const's \"value\", [(name, index) of each Const whose value was left "
          "out]): what TensorFlow's training-node removal reads.");
    m.def("input_reference", [](const std::string& text) -> py::object {
        const std::optional<InputRef> ref = parse_input_ref(text);
        if (!ref) return py::none();
        return py::make_tuple(ref->node, ref->port, ref->control);
    }, py::arg("text"),
          "(node, port, control) of an input reference as TensorFlow's import reads it; None for a form it refuses.");
    m.attr("READ_FLOAT_ELEMENTS") = READ_FLOAT_ELEMENTS;
    m.attr("SHAPE_VALUE_ELEMENTS") = SHAPE_VALUE_ELEMENTS;
    m.attr("FOLDABLE_TYPES") = py::frozenset(py::cast(foldable_types()));
    m.def("constant_arity", &constant_arity, py::arg("op"),
          "Data inputs of an operation that evaluate_constant computes; 0 for any other.");
    m.def("constant_result_shape", [](const std::string& op, py::handle shapes) -> py::object {
        std::vector<std::vector<int64_t>> in;
        for (py::handle s : shapes) in.push_back(shape_of(s));
        std::optional<std::vector<int64_t>> out = constant_result_shape(op, in);
        return out ? py::object(py::cast(*out)) : py::object(py::none());
    }, py::arg("op"), py::arg("shapes"), "The result's shape, or None when evaluate_constant does not compute it.");
    m.def("evaluate_constant", &evaluate, py::arg("op"), py::arg("values"),
          "The float32 result of `op` over float32 arrays as TensorFlow's kernels give it, or None.");
    m.def("load_rewrites", [](py::object graph_def, const std::vector<std::string>& inputs,
                              const std::vector<std::string>& outputs, py::object input_ops, bool first_generation,
                              bool mpw_npu_softmax, bool fuse_bn, py::handle exclude_fuse_bn, bool compress,
                              py::handle max_cache_size, int64_t largest_weight_rows, int64_t largest_weight_cols) {
        LoadRewriteSettings settings;
        settings.inputs = inputs;
        settings.outputs = outputs;
        settings.first_generation = first_generation;
        settings.mpw_npu_softmax = mpw_npu_softmax;
        settings.fuse_bn = fuse_bn;
        // None or empty: none kept from the fold. The setting is a list (a set converts from a
        // set alone), so its names are read one by one.
        if (!exclude_fuse_bn.is_none())
            for (py::handle n : exclude_fuse_bn) settings.exclude_fuse_bn.insert(py::cast<std::string>(n));
        settings.compress = compress;
        settings.max_cache_size = cache_size(max_cache_size);
        settings.largest_weight_rows = largest_weight_rows;
        settings.largest_weight_cols = largest_weight_cols;
        settings.input_shapes = input_shapes(input_ops);
        return rewrite_for_load(std::move(graph_def), settings);
    }, py::arg("graph_def"), py::arg("inputs"), py::arg("outputs"), py::arg("input_ops"), py::kw_only(),
          py::arg("first_generation"), py::arg("mpw_npu_softmax") = false, py::arg("fuse_bn"), py::arg("exclude_fuse_bn"),
          py::arg("compress"), py::arg("max_cache_size"), py::arg("largest_weight_rows") = 0,
          py::arg("largest_weight_cols") = 0,
          "Every rewrite the TensorFlow driver's load runs, in its order, on one reading of the compiler's own graph "
          "`graph_def`, written over it: (the records, the weight survey (smallest and largest weight in fp16 bytes, "
          "whether the weight cache is used) or None for the first generation). `input_ops`: the configured inputs' "
          "shapes, which the depthwise padding's shape inference reads. `largest_weight_rows` (0: none): the most "
          "inputs a one-row MatMul may read, one of more refused by its name; `largest_weight_cols` likewise its "
          "outputs.");
    m.def("fold_constant_arithmetic", [](py::object graph_def, bool while_loops) {
        TypedGraph typed = TypedGraph::read(std::move(graph_def), READ_FLOAT_ELEMENTS, while_loops);
        if (!typed.fold_arithmetic_only()) return false;
        typed.take_records();
        return true;
    }, py::arg("graph_def"), py::arg("while_loops") = false,
          "Folds, over the compiler's own graph `graph_def` where it stands, the nodes the constant arithmetic "
          "computes from constants alone (TensorFlow running nothing, nothing stripped); whether any folded.");
    m.def("use_weight_cache", [](py::handle lo, py::handle hi, py::handle max_cache_size) {
        return use_weight_cache(to_int(lo, "weight_min_size"), to_int(hi, "weight_max_size"), cache_size(max_cache_size));
    }, py::arg("weight_min_size"), py::arg("weight_max_size"), py::arg("max_cache_size"));
}
