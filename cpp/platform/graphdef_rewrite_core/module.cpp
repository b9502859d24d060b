// npu_compiler.platform.graphdef_rewrite_core: the GraphDef rewrites' logic over the
// typed graph; npu_compiler/platform/graphdef_rewrite.py, the stand-in for the outside
// rewrite module, reads the host's GraphDef into the node records these take and
// writes the records they give back. A TypedGraph keeps the typed graph between
// rewrites, so a run of them reads and writes the GraphDef once.
#include <algorithm>
#include <memory>

#include "bind_content_store.hpp"
#include "bind_graph_walks.hpp"
#include "host/python_host.hpp"
#include "constant_arithmetic.hpp"
#include "load_transforms.hpp"
#include "rewrite_graph.hpp"
#include "window_rewrites.hpp"

using namespace npu;
using namespace npu::graphdef_rewrite;

namespace {

// A node record: (name, op, device, [inputs], {attr: (kind, value)}, tensor shape or
// None, float32 (or a small integer constant's int64) values or None, source index[,
// whether a float constant's values are read when first wanted, through the reader the
// graph is given]). A record written back is (name, op, device, [inputs], {attr: (kind,
// value)} written over a copied host node's, the shape written over a copied host
// node's value or None, a new Const's value or None, source index, value source, host
// value key, {attr: the index of the host node it is taken from, or -1: none}). The
// attribute "_class" comes as ("c", [the names it colocates with]).
Attr read_attr(py::handle name, py::handle item) {
    py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
    const std::string kind = py::str(pair[0]);
    py::handle v = pair[1];
    Attr a;
    a.kind = kind.empty() ? 'i' : kind[0];
    switch (a.kind) {
        case 's': a.s = py::bytes(py::reinterpret_borrow<py::object>(v)); break;
        case 'f': a.f = to_double(v, "attribute"); break;
        case 'l': a.list = to_int_vector(v, "attribute"); break;
        case 'b': a.i = py::bool_(py::reinterpret_borrow<py::object>(v)) ? 1 : 0; break;
        default: a.i = to_int(v, "attribute");
    }
    return a;
}

// The float32 values the host's reader gives for the constant of index `source`.
FloatValues::Reader values_reader(py::object reader, int64_t source) {
    return [reader = std::move(reader), source]() {
        auto values = py::array_t<float, py::array::c_style | py::array::forcecast>::ensure(reader(source));
        if (!values) fail_type("[BUG] a constant's values must be a float32 array");
        return std::vector<float>(values.data(), values.data() + values.size());
    };
}

Graph read_graph(py::handle records, py::handle reader) {
    Graph graph;
    int64_t index = 0;
    for (py::handle item : py::reinterpret_borrow<py::iterable>(records)) {
        py::tuple r = py::reinterpret_borrow<py::tuple>(item);
        Node n;
        n.name = py::str(r[0]);
        n.op = py::str(r[1]);
        n.device = py::str(r[2]);
        for (py::handle input : r[3]) n.inputs.push_back(py::str(input));
        for (auto kv : py::reinterpret_borrow<py::dict>(r[4])) {
            const std::string key = py::str(kv.first);
            if (key == "_class") {
                for (py::handle name : py::reinterpret_borrow<py::tuple>(kv.second)[1])
                    n.colocated_with.push_back(py::str(name));
            } else {
                n.attrs[key] = read_attr(kv.first, kv.second);
            }
        }
        if (!r[5].is_none()) {
            Tensor t;
            t.dtype = static_cast<int>(n.type_attr("dtype"));
            t.shape = to_int_vector(r[5], "tensor shape");
            if (!r[6].is_none() && py::array::ensure(r[6]).dtype().kind() == 'i') {
                t.ints = to_int_vector(r[6], "constant values");
            } else if (!r[6].is_none()) {
                auto values = py::array_t<float, py::array::c_style | py::array::forcecast>::ensure(r[6]);
                if (!values) fail_type("[BUG] a constant's values must be a float32 array");
                t.floats = std::vector<float>(values.data(), values.data() + values.size());
                t.has_values = true;
            } else if (r.size() > 8 && py::bool_(r[8]) && !reader.is_none()) {
                t.floats = FloatValues::deferred(static_cast<size_t>(t.count()),
                                                 values_reader(py::reinterpret_borrow<py::object>(reader), index));
                t.has_values = true;
            }
            n.value = std::move(t);
        }
        n.source = index++;
        graph.push_back(std::move(n));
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
        .def(py::init([](py::handle records, py::handle reader, bool while_loops) {
                 return TypedGraph{read_graph(records, reader), nullptr, while_loops ? Cycles::WhileLoops : Cycles::Refused};
             }),
             py::arg("records"), py::arg("reader") = py::none(), py::arg("while_loops") = false,
             "`reader(index)`: the float32 values of the host's constant of that index, for those read when first "
             "wanted. `while_loops`: whether the cycles of TensorFlow's while loops stand (each through a "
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
