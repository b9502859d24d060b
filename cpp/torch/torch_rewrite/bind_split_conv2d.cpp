// The convolution splits, split_conv2d and split_conv2d_relu: a convolution whose weights
// the cache cannot hold at once (or, with split_cmd, whose work exceeds one part's
// budget) becomes sub-convolutions over consecutive output channels, joined by a
// concatenation along the channels. Every candidate is read and checked before the
// first edit, so a refused one leaves the graph as it was.
#include "bind_passes.hpp"

namespace npu::torch_rewrite {
namespace {

struct ConvSplit {
    py::object conv;
    py::object relu = py::none();  // the ReLU split with it, None for split_conv2d
    py::object weight, bias;  // the tensors; bias None without one
    std::vector<ChannelRange> parts;
};

// The split of `conv`, or nothing when it stays whole: grouped, transposed or not 2-D,
// an output of one element, weights that are no tensors, or a unit of every channel.
std::optional<ConvSplit> plan_split(const Holder& h, const PassInputs& in, py::handle conv,
                                    py::handle max_cache_size, py::handle split_cmd) {
    const std::string conv_name = debug_name(output_of(conv));
    py::object out_shape = in.shape(h, output_of(conv));
    py::object groups = torch_utils().attr("get_constant")(producer_of(conv, 8));
    if (!groups.equal(py::int_(1))) return std::nullopt;
    if (py::len(out_shape) != 4 || is_transposed_conv(conv)) return std::nullopt;
    if (!get_op_cache_needed(out_shape, py::str("NCHW"))) return std::nullopt;
    ConvSplit s;
    s.conv = py::reinterpret_borrow<py::object>(conv);
    s.weight = in.tensor(h, input_of(conv, 1));
    const bool has_bias = conv_has_biasadd(input_of(conv, 2));
    s.bias = has_bias ? in.tensor(h, input_of(conv, 2)) : py::none();
    if (s.weight.is_none() || (has_bias && s.bias.is_none())) return std::nullopt;
    const Dims weight_shape = dims_of(s.weight.attr("size")());
    if (weight_shape.size() != 4) return std::nullopt;
    const int64_t co = weight_shape[0];
    if (has_bias)
        NPU_CHECK(dims_of(s.bias.attr("size")()).at(0) == co,
                  "[ERROR] NPU Compiler failed to split conv2d operator. The size of bias is "
                  "not equal to the output channel size of weight!");
    const int64_t unit =
        get_conv2d_unit_out_channel(input_of(conv, 2), s.weight.attr("size")(), max_cache_size, out_shape, split_cmd);
    NPU_CHECK(unit <= co, "[BUG] conv2d unit_out_channel:" + std::to_string(unit) + ", out_channel: " + std::to_string(co));
    if (unit == co) return std::nullopt;
    if (unit == 0) {
        const Dims shape = dims_of(out_shape);
        fail("[ERROR] NPU Compiler failed to split convolution " + conv_name + ": one output channel's work, " +
             std::to_string(shape[2]) + " x " + std::to_string(shape[3]) + " x " + std::to_string(weight_shape[1]) +
             " input channels, exceeds the work of one part (172800)");
    }
    s.parts = split_ranges(co, unit);
    return s;
}

py::object rows(py::handle tensor, const ChannelRange& r) { return tensor[py::slice(r.begin, r.end, 1)]; }

// The parts before `conv`, each its weight and bias constants, its convolution and,
// with a ReLU, its ReLU; their outputs in part order.
std::vector<py::object> place_parts(Holder& h, const ConvSplit& s) {
    py::handle graph = h.graph;
    py::list conv_inputs = inputs_of(s.conv);
    std::vector<py::object> outs;
    for (const ChannelRange& r : s.parts) {
        py::object weight = tensor_constant(graph, rows(s.weight, r));
        py::object bias = s.bias.is_none() ? py::object(py::none()) : tensor_constant(graph, rows(s.bias, r));
        std::vector<py::object> ins{conv_inputs[0], output_of(weight), bias.is_none() ? py::object(conv_inputs[2]) : output_of(bias)};
        for (size_t i = 3; i < conv_inputs.size(); ++i) ins.push_back(conv_inputs[i]);
        py::object part = new_node(graph, "aten::_convolution", ins);
        part.attr("insertBefore")(s.conv);
        weight.attr("insertBefore")(part);
        if (!bias.is_none()) bias.attr("insertBefore")(part);
        h.places.keep(part, s.conv);
        if (s.relu.is_none()) {
            outs.push_back(output_of(part));
            continue;
        }
        py::object relu = new_node(graph, "aten::relu", {output_of(part)});
        relu.attr("insertBefore")(s.conv);
        h.places.keep(relu, s.relu);
        outs.push_back(output_of(relu));
    }
    return outs;
}

// The concatenation along the channels of `parts`, placed right after `anchor`.
// The join stands where `anchor` did in the user's module.
py::object join_after(Holder& h, py::handle anchor, const std::vector<py::object>& parts) {
    py::handle graph = h.graph;
    py::object dim = int_constant(graph, 1);
    dim.attr("insertAfter")(anchor);
    py::object list = tensor_list(graph, parts);
    list.attr("insertAfter")(dim);
    py::object cat = new_node(graph, "aten::cat", {output_of(list), output_of(dim)});
    cat.attr("insertAfter")(list);
    h.places.keep(cat, anchor);
    return output_of(cat);
}

bool is_relu(const std::string& kind) { return kind == "aten::relu" || kind == "aten::relu_"; }

// One run of the saved model for the output shapes and computed weights of `convs`.
void evaluate_convs(const Holder& h, PassInputs& in, const std::vector<py::object>& convs) {
    std::vector<std::string> names;
    std::set<std::string> shapes;  // the outputs, whose shapes alone are read
    for (const py::object& conv : convs) {
        names.push_back(debug_name(output_of(conv)));
        shapes.insert(names.back());
        for (size_t i : {1, 2})
            if (!is_none_typed(input_of(conv, i)) && !in.is_parameter(input_of(conv, i)))
                names.push_back(debug_name(input_of(conv, i)));
    }
    in.evaluate(h, names, shapes);
}

}  // namespace

int64_t get_conv2d_unit_out_channel(py::handle bias, py::handle weight_shape, py::handle max_cache_size,
                                    py::handle out_shape, py::handle split_cmd) {
    const Dims weight = dims_of(weight_shape);
    if (weight.size() < 4) fail_index("tuple index out of range");
    const int64_t height = to_int(out_shape[py::int_(2)], "out_height");
    const int64_t width = to_int(out_shape[py::int_(3)], "out_width");
    const int truth = PyObject_IsTrue(split_cmd.ptr());
    if (truth < 0) throw py::error_already_set();
    return conv_unit_out_channel(weight, conv_has_biasadd(bias), to_int(max_cache_size, "max_cache_size"), height,
                                 width, truth == 1);
}

namespace {

void split_conv_relus(Holder& h, py::handle max_cache_size, py::handle split_cmd) {
    PassInputs in(h);
    std::vector<std::pair<py::object, py::object>> candidates;  // (ReLU, convolution)
    for (py::handle node : h.graph.attr("nodes")()) {
        if (!is_relu(kind_of(node))) continue;
        py::object conv = producer_of(node, 0);
        if (kind_of(conv) != "aten::_convolution") continue;
        // a convolution whose output another node reads too stays whole
        if (!read_only_by(output_of(conv), node)) continue;
        candidates.emplace_back(py::reinterpret_borrow<py::object>(node), conv);
    }
    std::vector<py::object> convs;
    for (const auto& c : candidates) convs.push_back(c.second);
    evaluate_convs(h, in, convs);
    std::vector<ConvSplit> splits;
    for (const auto& [relu, conv] : candidates) {
        std::optional<ConvSplit> s = plan_split(h, in, conv, max_cache_size, split_cmd);
        if (!s) continue;
        s->relu = relu;
        splits.push_back(std::move(*s));
    }
    for (const ConvSplit& s : splits) {
        py::object joined = join_after(h, s.relu, place_parts(h, s));
        rewire(output_of(s.relu), joined);
        h.log("Split Conv2d Relu Node:" + debug_name(output_of(s.relu)) + " to " + std::to_string(s.parts.size()) +
              " sub-Conv2d Relu Node");
    }
    for (const ConvSplit& s : splits) s.relu.attr("destroy")();
    for (const ConvSplit& s : splits) s.conv.attr("destroy")();
}

}  // namespace

void split_conv2d_relu(Holder& h, py::handle max_cache_size, py::handle split_cmd) {
    split_conv_relus(h, max_cache_size, split_cmd);
    h.edited();
}

namespace {

void split_convs(Holder& h, py::handle max_cache_size, py::handle split_cmd) {
    PassInputs in(h);
    std::vector<py::object> convs;
    for (py::handle node : h.graph.attr("nodes")())
        if (kind_of(node) == "aten::_convolution") convs.push_back(py::reinterpret_borrow<py::object>(node));
    evaluate_convs(h, in, convs);
    std::vector<ConvSplit> splits;
    for (const py::object& conv : convs) {
        std::optional<ConvSplit> s = plan_split(h, in, conv, max_cache_size, split_cmd);
        if (s) splits.push_back(std::move(*s));
    }
    for (const ConvSplit& s : splits) {
        py::object joined = join_after(h, s.conv, place_parts(h, s));
        rewire(output_of(s.conv), joined);
        h.log("Split Conv2d Node:" + debug_name(output_of(s.conv)) + " to " + std::to_string(s.parts.size()) +
              " sub-Conv2d Node");
    }
    for (const ConvSplit& s : splits) s.conv.attr("destroy")();
}

}  // namespace

void split_conv2d(Holder& h, py::handle max_cache_size, py::handle split_cmd) {
    split_convs(h, max_cache_size, split_cmd);
    h.edited();
}

}  // namespace npu::torch_rewrite
