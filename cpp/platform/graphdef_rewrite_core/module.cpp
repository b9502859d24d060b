// npu_compiler.platform.graphdef_rewrite_core: the GraphDef rewrites' logic over the
// typed graph, read from the host's GraphDef node by node (node_records.hpp);
// npu_compiler/platform/graphdef_rewrite.py, the stand-in for the outside rewrite module,
// writes the records they give back. A TypedGraph keeps the typed graph between
// rewrites, so a run of them reads and writes the GraphDef once.
#include <algorithm>
#include <memory>

#include "bind_content_store.hpp"
#include "bind_graph_walks.hpp"
#include "host/python_host.hpp"
#include "constant_arithmetic.hpp"
#include "host/content_store_host.hpp"
#include "load_transforms.hpp"
#include "node_records.hpp"
#include "rewrite_graph.hpp"
#include "window_rewrites.hpp"

using namespace npu;
using namespace npu::graphdef_rewrite;

namespace {

// A node record written back: (name, op, device, [inputs], {attr: (kind, value)} written
// over a copied host node's, the shape written over a copied host node's value or None, a
// new Const's value or None, source index, value source, host value key, {attr: the index
// of the host node it is taken from, or -1: none}).

// The bytes of a host bytes object, as they lie (valid while it lives).
std::string_view view_of(const py::bytes& b) {
    auto [data, size] = bytes_of(b);
    return {data, size};
}

// The wire form of a host message (a NodeDef).
py::bytes serialized(py::handle message) { return message.attr("SerializeToString")(); }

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
        py::object line = import("npu_compiler.platform.graph_transforms")
                              .attr("error_line")("remove_training_nodes", error.value());
        PyErr_SetObject(PyExc_AssertionError, line.ptr());
        throw py::error_already_set();
    }
}

// The typed graph of a host GraphDef (the compile's own classes or TensorFlow's), each node
// read from its wire form; the values of a float constant of more than `float_elements`
// elements are read from the host's node when a rewrite first wants them. The readers hold
// the GraphDef only, so the typed graph that holds them holds no reference to its owner.
Graph read_host_graph(const py::object& graph_def, int64_t float_elements) {
    const contents::ContentStore* store = &content_store();
    ReadPolicy policy;
    policy.float_elements = float_elements;
    policy.store = store;
    policy.deferred = [graph_def, store](int64_t index) -> FloatValues::Reader {
        return [graph_def, store, index] {
            py::bytes node = serialized(graph_def.attr("node")[py::int_(index)]);
            return float_const_values(view_of(node), store);
        };
    };
    Graph graph;
    py::object nodes = graph_def.attr("node");
    graph.reserve(static_cast<size_t>(py::len(nodes)));
    int64_t index = 0;
    for (py::handle node : nodes) {
        py::bytes bytes = serialized(node);
        graph.push_back(read_node(view_of(bytes), index++, policy));
        check_colocation(graph.back());
    }
    return graph;
}

py::object attr_value(const Attr& a) {
    switch (a.kind) {
        case 's': return py::bytes(a.s);
        case 'f': return py::float_(a.f);
        case 'l': return py::cast(a.list);
        case 'b': return py::bool_(a.i != 0);
        default: return py::int_(a.i);
    }
}

// A new constant's value: an array, or (dtype, shape, [elements]) for one written element
// by element.
py::object tensor_value(const Tensor& t) {
    if (t.listed) return py::make_tuple(t.dtype, t.shape, t.ints);
    std::vector<py::ssize_t> shape(t.shape.begin(), t.shape.end());
    if (t.dtype == DT_INT32) {
        py::array_t<int32_t> a(shape);
        for (size_t i = 0; i < t.ints.size(); ++i) a.mutable_data()[i] = static_cast<int32_t>(t.ints[i]);
        return std::move(a);
    }
    if (static_cast<int64_t>(t.floats.size()) == t.count()) {
        // A read-only view of the typed graph's own values, which it keeps alive: the
        // values of a fold or split are not copied to be written.
        auto* held = new FloatValues(t.floats);
        py::capsule owner(held, [](void* p) { delete static_cast<FloatValues*>(p); });
        py::array_t<float> a(shape, held->data(), owner);
        a.attr("setflags")(py::arg("write") = false);
        return std::move(a);
    }
    py::array_t<float> a(shape);
    std::copy(t.floats.begin(), t.floats.end(), a.mutable_data());
    return std::move(a);
}

py::list write_graph(const Graph& graph) {
    py::list out;
    for (const Node& n : graph) {
        py::dict attrs;
        for (const auto& [name, a] : n.attrs)
            if (n.source < 0 || n.changed.count(name))
                attrs[py::str(name)] = py::make_tuple(std::string(1, a.kind), attr_value(a));
        py::object value = py::none();
        const bool new_value = n.source < 0 && n.value_source < 0 && n.host_value < 0;
        if (new_value && n.value && n.value->has_values) value = tensor_value(*n.value);
        py::dict attrs_from;
        for (const auto& [name, source] : n.attrs_from) attrs_from[py::str(name)] = source;
        py::object reshaped = n.reshaped && n.value ? py::object(py::cast(n.value->shape)) : py::object(py::none());
        out.append(py::make_tuple(n.name, n.op, n.device, py::cast(n.inputs), attrs, reshaped, value, n.source,
                                  n.value_source, n.host_value, attrs_from));
    }
    return out;
}

int64_t cache_size(py::handle max_cache_size) {
    return max_cache_size.is_none() ? 0 : to_int(max_cache_size, "MAX_CACHE_SIZE");
}

std::vector<int64_t> array_shape(const py::array& a) { return {a.shape(), a.shape() + a.ndim()}; }

// A graph read once from node records: the rewrites run on it in turn, each on what the
// one before left, and it is written back as records once.
struct TypedGraph {
    Graph graph;
    std::unique_ptr<ConstantFolding> folding;  // while the host drives a constant folding
    Cycles cycles = Cycles::Refused;           // whether while loops stand

    void strip(const std::vector<std::string>& inputs, const std::vector<std::string>& outputs) {
        graph = strip_unused_nodes(std::move(graph), inputs, outputs);
    }
    void training_nodes(const std::vector<std::string>& protected_nodes) {
        graph = remove_training_nodes(std::move(graph), {protected_nodes.begin(), protected_nodes.end()}, cycles);
    }
    // Starts a constant folding; whether anything may fold.
    bool fold_begin(const std::vector<std::string>& inputs) {
        folding = std::make_unique<ConstantFolding>(graph, inputs, cycles);
        folding->check_aliases();
        return folding->any();
    }
    // The round the host evaluates: (records of the Consts it reads, by name, then of the
    // nodes, [the nodes' names]); None when the folding has nothing left for the host.
    py::object fold_round() {
        std::vector<const Node*> asked = active().evaluate_here();
        if (asked.empty()) return py::none();
        std::set<std::string> read;
        for (const Node* n : asked)
            for (const std::string& input : n->inputs) read.insert(node_of_input(input));
        Graph part;
        for (const std::string& name : read) part.push_back(folding->input_const(name));
        py::list names;
        for (const Node* n : asked) {
            part.push_back(*n);
            names.append(n->name);
        }
        return py::make_tuple(write_graph(part), names);
    }
    void fold_take_float(const std::string& name, py::array_t<float, py::array::c_style> value) {
        active().take_float(name, array_shape(value), {value.data(), value.data() + value.size()});
    }
    void fold_take_host(const std::string& name, int dtype, const std::vector<int64_t>& shape, int64_t key,
                        std::vector<int64_t> ints) {
        active().take_host(name, dtype, shape, key, std::move(ints));
    }
    void fold_end_round(const std::vector<std::string>& sized) { active().end_round({sized.begin(), sized.end()}); }
    void fold_finish(const std::vector<std::string>& outputs) {
        Graph folded = active().result(outputs);
        folding.reset();
        graph = std::move(folded);
    }
    // Folds what the constant arithmetic computes alone (nothing for the host to run) and
    // strips nothing: each node it evaluates becomes a Const of its value. Whether any did.
    bool fold_arithmetic_only() {
        ConstantFolding alone(graph, {}, cycles);
        alone.check_aliases();
        if (!alone.any()) return false;
        while (!alone.evaluate_here().empty()) alone.end_round({});
        std::vector<std::string> every;
        for (const Node& n : graph) every.push_back(n.name);
        Graph folded = alone.result(every);
        bool changed = folded.size() != graph.size();
        for (size_t i = 0; !changed && i < folded.size(); ++i) changed = folded[i].op != graph[i].op;
        graph = std::move(folded);
        return changed;
    }
    ConstantFolding& active() {
        if (!folding) fail("[BUG] no constant folding under way");
        return *folding;
    }

    std::pair<int64_t, int64_t> weight_min_max() const { return weight_min_max_bytes(graph); }
    void split(const std::vector<std::string>& op_types, py::handle max_cache_size) {
        graph = split_weights(std::move(graph), {op_types.begin(), op_types.end()}, cache_size(max_cache_size));
    }
    void selu() { graph = split_selu(std::move(graph)); }
    void dilate() { graph = dilate_space_to_batch(std::move(graph)); }
    void depthwise_padding(py::dict shapes) {
        graph = explicit_depthwise_padding(std::move(graph), static_shapes_of(shapes));
    }
    void batch_norms(const std::vector<std::string>& exclude) {
        graph = fold_batch_norms(std::move(graph), {exclude.begin(), exclude.end()});
    }
    // The MatMul inputs the host asks TensorFlow for: those of the MatMuls whose input or
    // output shape the typed graph does not give (an output it does not give with a known
    // input is one TensorFlow refuses, and words the refusal of).
    std::vector<std::string> unsized_matmul_inputs() const {
        std::vector<std::string> asked, out;
        for (const WeightUse& use : matmul_to_conv2d_uses(graph)) {
            asked.push_back(use.node->name);
            asked.push_back(use.node->inputs[0]);
        }
        const StaticShapes known = known_static_shapes(graph, asked);
        for (const WeightUse& use : matmul_to_conv2d_uses(graph)) {
            const std::string& input = use.node->inputs[0];
            if ((!known.count(input) || !known.count(use.node->name)) &&
                std::find(out.begin(), out.end(), input) == out.end())
                out.push_back(input);
        }
        return out;
    }
    // The rewrite over the shapes the typed graph gives and, for the others, `shapes`.
    void matmuls(py::dict shapes) {
        std::vector<std::string> inputs;
        for (const WeightUse& use : matmul_to_conv2d_uses(graph)) inputs.push_back(use.node->inputs[0]);
        StaticShapes known = known_static_shapes(graph, inputs);
        known.merge(static_shapes_of(shapes));
        graph = matmul_to_conv2d(std::move(graph), known);
    }
    // {tensor: a list of sizes (None where unknown) or None for an unknown rank} from the host.
    static StaticShapes static_shapes_of(py::dict shapes) {
        StaticShapes out;
        for (auto kv : shapes) {
            std::optional<std::vector<int64_t>> dims;
            if (!kv.second.is_none()) {
                dims.emplace();
                for (py::handle d : kv.second) dims->push_back(d.is_none() ? -1 : to_int(d, "dimension"));
            }
            out.emplace(py::str(kv.first), dims);
        }
        return out;
    }
};

std::vector<int64_t> shape_of(py::handle shape) { return to_int_vector(shape, "tensor shape"); }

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
    bind_content_store(m);
    py::class_<TypedGraph>(m, "TypedGraph", "Node records read once; the rewrites run on them in turn.")
        .def(py::init([](py::object graph_def, int64_t float_elements, bool while_loops) {
                 return TypedGraph{read_host_graph(graph_def, float_elements), nullptr,
                                   while_loops ? Cycles::WhileLoops : Cycles::Refused};
             }),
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
        .def("fold_batch_norms", &TypedGraph::batch_norms, py::arg("exclude"))
        .def("strip_unused_nodes", &TypedGraph::strip, py::arg("inputs"), py::arg("outputs"))
        .def("remove_training_nodes", &TypedGraph::training_nodes, py::arg("protected_nodes"))
        .def("fold_begin", &TypedGraph::fold_begin, py::arg("inputs"))
        .def("fold_round", &TypedGraph::fold_round)
        .def("fold_take_float", &TypedGraph::fold_take_float, py::arg("name"), py::arg("value"))
        .def("fold_take_host", &TypedGraph::fold_take_host, py::arg("name"), py::arg("dtype"), py::arg("shape"),
             py::arg("key"), py::arg("ints") = std::vector<int64_t>{})
        .def("fold_end_round", &TypedGraph::fold_end_round, py::arg("sized"))
        .def("fold_finish", &TypedGraph::fold_finish, py::arg("outputs"))
        .def("fold_arithmetic_only", &TypedGraph::fold_arithmetic_only)
        .def("static_shapes", [](const TypedGraph& g, const std::vector<std::string>& tensors) {
            py::dict out;
            for (const auto& [t, shape] : known_static_shapes(g.graph, tensors)) out[py::str(t)] = py::cast(*shape);
            return out;
        }, py::arg("tensors"), "{tensor: shape} of the tensors whose static shapes the typed graph gives.")
        .def("unsized_matmul_inputs", &TypedGraph::unsized_matmul_inputs)
        .def("matmul_to_conv2d", &TypedGraph::matmuls, py::arg("shapes"))
        .def("dilate_space_to_batch", &TypedGraph::dilate)
        .def("depthwise_extents_needed", [](const TypedGraph& g) { return depthwise_extents_needed(g.graph); },
             "The tensors whose static shapes explicit_depthwise_padding needs.")
        .def("explicit_depthwise_padding", &TypedGraph::depthwise_padding, py::arg("shapes"))
        .def("records", [](const TypedGraph& g) { return write_graph(g.graph); });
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
    m.def("use_weight_cache", [](py::handle lo, py::handle hi, py::handle max_cache_size) {
        return use_weight_cache(to_int(lo, "weight_min_size"), to_int(hi, "weight_max_size"), cache_size(max_cache_size));
    }, py::arg("weight_min_size"), py::arg("weight_max_size"), py::arg("max_cache_size"));
}
