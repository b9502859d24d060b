// The convolution splits, split_conv2d and split_conv2d_relu: a convolution whose weights
// the cache cannot hold at once (or, with split_cmd, whose work exceeds one part's
// budget) becomes sub-convolutions over consecutive output channels, joined by a
// concatenation along the channels. Every candidate is read and checked before the
// first edit, so a refused one leaves the graph as it was.
#include <map>
#include <tuple>

#include "bind_passes.hpp"

namespace npu::torch_rewrite {
namespace {

struct ConvSplit {
    py::object conv;
    py::object relu = py::none();  // the ReLU split with it, None for split_conv2d
    py::object weight, bias;  // the tensors; bias None without one
    std::vector<ChannelRange> parts;
};

// Whether `conv` could be split at all: not grouped, not transposed, 2-D.
bool splittable(const Holder& h, const PassInputs& in, py::handle conv) {
    py::object groups = torch_utils().attr("get_constant")(producer_of(conv, 8));
    if (!groups.equal(py::int_(1))) return false;
    return py::len(in.shape(h, output_of(conv))) == 4 && !is_transposed_conv(conv);
}

// The split of `conv`, or nothing when it stays whole: grouped, transposed or not 2-D,
// an output of one element, weights that are no tensors, or a unit of every channel.
std::optional<ConvSplit> plan_split(const Holder& h, const PassInputs& in, py::handle conv,
                                    py::handle max_cache_size, py::handle split_cmd) {
    const std::string conv_name = debug_name(output_of(conv));
    py::object out_shape = in.shape(h, output_of(conv));
    if (!splittable(h, in, conv)) return std::nullopt;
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

// The weight and bias constants of one part of a kernel: made for the first convolution
// split so, and read by every other convolution of that kernel and bias (one module applied
// to data of two sizes), so that each part is laid out once. By the kernel's and the bias's
// values (PassInputs::held_as: each call of a module reads its parameters anew) and the
// part's channels.
struct PartConstants {
    py::object weight, bias;  // the values; bias None without one
};
using PartKey = std::tuple<std::string, std::string, int64_t, int64_t>;
using Parts = std::map<PartKey, PartConstants>;

std::string kernel_of(const PassInputs& in, py::handle conv) { return in.held_as(input_of(conv, 1)); }
std::string bias_of(const PassInputs& in, py::handle conv) {
    return conv_has_biasadd(input_of(conv, 2)) ? in.held_as(input_of(conv, 2)) : std::string();
}

// The parts before `conv`, each its weight and bias constants, its convolution and,
// with a ReLU, its ReLU; their outputs in part order.
std::vector<py::object> place_parts(Holder& h, const PassInputs& in, const ConvSplit& s, Parts& made) {
    py::handle graph = h.graph;
    py::list conv_inputs = inputs_of(s.conv);
    std::vector<py::object> outs;
    for (const ChannelRange& r : s.parts) {
        const PartKey key{kernel_of(in, s.conv), bias_of(in, s.conv), r.begin, r.end};
        auto known = made.find(key);
        const bool fresh = known == made.end();
        py::object weight_node, bias_node = py::none();
        if (fresh) {
            weight_node = tensor_constant(graph, rows(s.weight, r));
            if (!s.bias.is_none()) bias_node = tensor_constant(graph, rows(s.bias, r));
            known = made.emplace(key, PartConstants{output_of(weight_node),
                                                    bias_node.is_none() ? py::object(py::none()) : output_of(bias_node)})
                        .first;
        }
        const PartConstants& c = known->second;
        std::vector<py::object> ins{conv_inputs[0], c.weight, c.bias.is_none() ? py::object(conv_inputs[2]) : c.bias};
        for (size_t i = 3; i < conv_inputs.size(); ++i) ins.push_back(conv_inputs[i]);
        py::object part = new_node(graph, "aten::_convolution", ins);
        part.attr("insertBefore")(s.conv);
        if (fresh) {
            weight_node.attr("insertBefore")(part);
            if (!bias_node.is_none()) bias_node.attr("insertBefore")(part);
        }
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
    Parts made;
    for (const ConvSplit& s : splits) {
        py::object joined = join_after(h, s.relu, place_parts(h, in, s, made));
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

// The convolutions of one kernel and bias split alike: each by the finest split any of them
// needs (the most parts), a convolution that needs none included, so that every reader of
// the kernel reads the same parts and each part is laid out once. A split of more parts
// than a convolution needs computes the same values.
std::vector<ConvSplit> split_alike(const Holder& h, const PassInputs& in, const std::vector<py::object>& convs,
                                   std::vector<std::optional<ConvSplit>> planned) {
    std::map<std::pair<std::string, std::string>, std::vector<ChannelRange>> finest;
    for (const std::optional<ConvSplit>& s : planned) {
        if (!s) continue;
        std::vector<ChannelRange>& parts = finest[{kernel_of(in, s->conv), bias_of(in, s->conv)}];
        if (s->parts.size() > parts.size()) parts = s->parts;
    }
    std::vector<ConvSplit> out;
    for (size_t i = 0; i < convs.size(); ++i) {
        auto it = finest.find({kernel_of(in, convs[i]), bias_of(in, convs[i])});
        if (it == finest.end()) continue;
        if (!planned[i]) {
            if (!splittable(h, in, convs[i])) continue;
            ConvSplit s;
            s.conv = convs[i];
            s.weight = in.tensor(h, input_of(convs[i], 1));
            s.bias = conv_has_biasadd(input_of(convs[i], 2)) ? in.tensor(h, input_of(convs[i], 2)) : py::none();
            if (s.weight.is_none() || (conv_has_biasadd(input_of(convs[i], 2)) && s.bias.is_none())) continue;
            planned[i] = std::move(s);
        }
        planned[i]->parts = it->second;
        out.push_back(std::move(*planned[i]));
    }
    return out;
}

void split_convs(Holder& h, py::handle max_cache_size, py::handle split_cmd) {
    PassInputs in(h);
    std::vector<py::object> convs;
    for (py::handle node : h.graph.attr("nodes")())
        if (kind_of(node) == "aten::_convolution") convs.push_back(py::reinterpret_borrow<py::object>(node));
    evaluate_convs(h, in, convs);
    std::vector<std::optional<ConvSplit>> planned;
    for (const py::object& conv : convs) planned.push_back(plan_split(h, in, conv, max_cache_size, split_cmd));
    const std::vector<ConvSplit> splits = split_alike(h, in, convs, std::move(planned));
    Parts made;
    for (const ConvSplit& s : splits) {
        py::object joined = join_after(h, s.conv, place_parts(h, in, s, made));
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
