// Host edge of the depthwise padding rewrite: reads the "SAME" depthwise convolutions of
// the GraphDef, asks TensorFlow for the input shapes where the zeros depend on them, and
// writes the rewritten GraphDef (depthwise_padding.cpp decides what changes).
#include <unordered_map>
#include <unordered_set>

#include "bind_graphdef_nodes.hpp"
#include "common/tf_host.hpp"
#include "depthwise_padding.hpp"
#include "host_names.hpp"
#include "load_rewrites.hpp"

namespace npu::graphdef_driver {
namespace {

using depthwise_padding::Depthwise;
using depthwise_padding::Pads;
using namespace nodes;

constexpr int DT_INT32 = 3;

// The static shapes TensorFlow infers for `tensors` when the graph's configured inputs
// have their configured shapes; -1 for an unknown size, empty for an unknown rank. The
// graph is imported into a graph of its own and never run.
std::unordered_map<std::string, std::vector<int64_t>> static_shapes(const LoadSettings& settings, py::handle graph_def,
                                                                    const std::unordered_map<std::string, py::object>& nodes,
                                                                    const std::vector<std::string>& tensors) {
    py::module_ tf = import("tensorflow");
    py::object graph = tf.attr("Graph")();
    GraphScope scope(graph);
    py::dict input_map;
    py::handle input_ops = settings.input_ops;
    for (const std::string& input : settings.input_names) {
        auto found = nodes.find(input);
        if (found == nodes.end() || str_of(found->second.attr("op")) != "Placeholder") continue;
        py::object dtype = node_attr(found->second, "dtype");
        std::vector<int64_t> shape;
        try {
            shape = to_int_vector(input_ops[py::str(input)], "INPUT_OPS");
        } catch (const Error&) {
            continue;  // not a shape: the placeholder step reports it
        }
        if (dtype.is_none()) continue;
        input_map[py::str(input + ":0")] = tf.attr("compat").attr("v1").attr("placeholder")(
            tf.attr("dtypes").attr("as_dtype")(dtype.attr("type")), to_list(shape));
    }
    try {
        tf.attr("graph_util").attr("import_graph_def")(graph_def, py::arg("input_map") = input_map,
                                                       py::arg("name") = "graph");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(tf.attr("errors").attr("OpError"))) throw;
        // TensorFlow's text as one line naming the node, as constant folding words it.
        py::object line = import("npu_compiler.platform.graph_transforms").attr("error_line")(
            "shape inference for the SAME depthwise padding", e.value());
        fail(str_of(line));
    }
    std::unordered_map<std::string, std::vector<int64_t>> out;
    for (const std::string& t : tensors) {
        // A configured input is read through its stand-in, not the imported Placeholder.
        py::str key(t);
        py::object tensor = input_map.contains(key) ? py::object(input_map[key])
                                                    : graph.attr("get_tensor_by_name")("graph/" + t);
        py::object shape = tensor.attr("shape");
        std::vector<int64_t> dims;
        if (!shape.attr("rank").is_none())
            for (py::handle d : shape.attr("as_list")()) dims.push_back(d.is_none() ? -1 : d.cast<int64_t>());
        out.emplace(t, std::move(dims));
    }
    return out;
}

// Appends to `out` the paddings constant and the Pad node of `depthwise`, and the
// depthwise node reading the Pad with "VALID" padding.
void write_padded(py::handle out, py::handle depthwise, const Pads& pads, std::unordered_set<std::string>& taken) {
    const std::string dw_name = str_of(depthwise.attr("name"));
    py::object device = depthwise.attr("device");
    py::object nodes = out.attr("node");

    const std::string pad_name = unique_name(taken, dw_name + "/explicit_pad");
    const std::string paddings_name = unique_name(taken, pad_name + "/paddings");
    py::object paddings = nodes.attr("add")();
    paddings.attr("name") = paddings_name;
    paddings.attr("op") = "Const";
    paddings.attr("device") = device;
    py::object attrs = paddings.attr("attr");
    attrs[py::str("dtype")].attr("type") = DT_INT32;
    py::object tensor = attrs[py::str("value")].attr("tensor");
    tensor.attr("dtype") = DT_INT32;
    for (int64_t size : {4, 2}) tensor.attr("tensor_shape").attr("dim").attr("add")().attr("size") = size;
    tensor.attr("int_val").attr("extend")(py::make_tuple(0, 0, pads[0], pads[1], pads[2], pads[3], 0, 0));

    py::object pad = nodes.attr("add")();
    pad.attr("name") = pad_name;
    pad.attr("op") = "Pad";
    pad.attr("device") = device;
    py::object inputs = depthwise.attr("input");
    pad.attr("input").attr("extend")(py::make_tuple(inputs[py::int_(0)], py::str(paddings_name)));
    py::object element_type = node_attr(depthwise, "T");
    if (!element_type.is_none()) pad.attr("attr")[py::str("T")].attr("CopyFrom")(element_type);
    pad.attr("attr")[py::str("Tpaddings")].attr("type") = DT_INT32;

    py::object valid = nodes.attr("add")();
    valid.attr("CopyFrom")(depthwise);
    valid.attr("input")[py::int_(0)] = py::str(pad_name);
    valid.attr("attr")[py::str("padding")].attr("s") = py::bytes("VALID");
}

}  // namespace

py::object explicit_depthwise_padding(const LoadSettings& settings, py::object graph_def) {
    const std::vector<py::object> nodes = host_items(graph_def.attr("node"));
    std::unordered_map<std::string, py::object> by_name;
    for (const py::object& node : nodes) by_name.emplace(str_of(node.attr("name")), node);

    // The "SAME" depthwise convolutions, by their place in the graph.
    std::vector<std::pair<size_t, Depthwise>> same;
    std::vector<std::string> extents_needed;
    for (size_t k = 0; k < nodes.size(); ++k) {
        py::handle node = nodes[k];
        if (str_of(node.attr("op")) != "DepthwiseConv2dNative" || attr_bytes(node, "padding") != "SAME") continue;
        const std::vector<py::object> inputs = host_items(node.attr("input"));
        if (inputs.size() < 2) continue;
        Depthwise d;
        d.data_format = attr_bytes(node, "data_format");
        d.strides = attr_ints(node, "strides");
        d.dilations = attr_ints(node, "dilations");
        const std::string filter = str_of(inputs[1]);
        auto producer = by_name.find(producer_of(filter));
        if (tensor_of(filter) == producer_of(filter) + ":0" && producer != by_name.end())
            d.filter_shape = const_shape(producer->second);
        if (depthwise_padding::needs_data_extent(d)) extents_needed.push_back(tensor_of(str_of(inputs[0])));
        same.emplace_back(k, std::move(d));
    }
    if (same.empty()) return graph_def;
    if (!extents_needed.empty()) {
        const auto shapes = static_shapes(settings, graph_def, by_name, extents_needed);
        for (auto& [k, d] : same)
            if (depthwise_padding::needs_data_extent(d))
                d.data_shape = shapes.at(tensor_of(str_of(nodes[k].attr("input")[py::int_(0)])));
    }

    std::unordered_map<size_t, Pads> rewritten;
    for (const auto& [k, d] : same)
        if (std::optional<Pads> pads = depthwise_padding::explicit_pads(d)) rewritten.emplace(k, *pads);
    if (rewritten.empty()) return graph_def;

    // A new graph, producers before their readers as before: each rewritten node is
    // preceded by its paddings and its Pad.
    py::object out = empty_like(graph_def);
    std::unordered_set<std::string> taken;
    for (const auto& entry : by_name) taken.insert(entry.first);
    for (size_t k = 0; k < nodes.size(); ++k) {
        auto found = rewritten.find(k);
        if (found == rewritten.end()) {
            out.attr("node").attr("add")().attr("CopyFrom")(nodes[k]);
        } else if (found->second == Pads{}) {
            py::object valid = out.attr("node").attr("add")();
            valid.attr("CopyFrom")(nodes[k]);
            valid.attr("attr")[py::str("padding")].attr("s") = py::bytes("VALID");
        } else {
            write_padded(out, nodes[k], found->second, taken);
        }
    }
    return out;
}

}  // namespace npu::graphdef_driver
