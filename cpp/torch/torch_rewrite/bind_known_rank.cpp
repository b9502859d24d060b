// The rank of a value that the graph fixes without a run: a model input's configured rank,
// the output of a flatten to the last axis, of a view or reshape to a size list of known
// length, of a mean without keepdim over constant axes, or of a node that keeps its first
// input's rank (a linear layer, a dropout, an activation) over a value of known rank.
#include "bind_torch_graph.hpp"

namespace npu::torch_rewrite {
namespace {

// Nodes whose output has the rank of their first input.
bool keeps_rank(const std::string& kind) {
    static const std::set<std::string> kinds{
        "aten::linear",  "aten::dropout", "aten::dropout_", "aten::relu",    "aten::relu_",
        "aten::relu6",   "aten::hardtanh", "aten::hardtanh_", "aten::sigmoid", "aten::tanh",
        "aten::gelu",    "aten::contiguous", "aten::clone"};
    return kinds.count(kind) > 0;
}

std::optional<int64_t> int_constant_of(py::handle node, size_t i) {
    py::object v = constant_input(node, i);
    if (!py::isinstance<py::int_>(v) || py::isinstance<py::bool_>(v)) return std::nullopt;
    return v.cast<int64_t>();
}

// The length of the int list that input `i` of `node` reads, when the graph fixes it.
std::optional<size_t> list_length(py::handle node, size_t i) {
    py::object producer = producer_of(node, i);
    const std::string kind = kind_of(producer);
    if (kind == "prim::ListConstruct") return py::len(inputs_of(producer));
    py::object constant = constant_input(node, i);
    if (py::isinstance<py::list>(constant) || py::isinstance<py::tuple>(constant)) return py::len(constant);
    return std::nullopt;
}

// The axes of a mean's constant axis list, each once and of one sign (so that no two
// name the same axis whatever the rank); none when the graph does not fix them so.
std::optional<size_t> distinct_axes(py::handle mean) {
    py::object list = producer_of(mean, 1);
    if (kind_of(list) != "prim::ListConstruct") return std::nullopt;
    const size_t count = py::len(inputs_of(list));
    std::set<int64_t> axes;
    size_t negative = 0;
    for (size_t j = 0; j < count; ++j) {
        const std::optional<int64_t> axis = int_constant_of(list, j);
        if (!axis || !axes.insert(*axis).second) return std::nullopt;
        negative += *axis < 0;
    }
    if (count == 0 || (negative != 0 && negative != count)) return std::nullopt;
    return count;
}

// One step back from a value made by `node`: the rank it fixes outright (`rank`), or the
// input whose rank, less `fewer`, is its own (`from`); neither when the graph does not say.
struct RankStep {
    std::optional<size_t> rank;
    py::object from;
    size_t fewer = 0;
};

RankStep step_back(py::handle node) {
    const std::string kind = kind_of(node);
    const size_t inputs = py::len(inputs_of(node));
    if (keeps_rank(kind) && inputs > 0) return {std::nullopt, input_of(node, 0), 0};
    if (kind == "aten::flatten" && inputs == 3) {
        const std::optional<int64_t> start = int_constant_of(node, 1), end = int_constant_of(node, 2);
        if (start && end && *start >= 0 && *end == -1) return {static_cast<size_t>(*start + 1), py::object(), 0};
        return {};
    }
    if ((kind == "aten::view" || kind == "aten::reshape") && inputs == 2) return {list_length(node, 1), py::object(), 0};
    if (kind == "aten::mean" && inputs == 4) {
        py::object keepdim = constant_input(node, 2);
        if (!py::isinstance<py::bool_>(keepdim)) return {};
        if (keepdim.cast<bool>()) return {std::nullopt, input_of(node, 0), 0};
        const std::optional<size_t> axes = distinct_axes(node);
        if (axes) return {std::nullopt, input_of(node, 0), *axes};
    }
    return {};
}

}  // namespace

std::optional<size_t> known_rank(py::handle model_inputs, py::handle value) {
    py::dict given = py::reinterpret_borrow<py::dict>(model_inputs);
    py::object v = py::reinterpret_borrow<py::object>(value);
    size_t fewer = 0;  // the axes the steps taken so far remove
    // walked in a loop: a long chain of layers cannot exhaust the native stack
    for (;;) {
        py::str name(debug_name(v));
        std::optional<size_t> rank;
        if (given.contains(name)) {
            rank = py::len(item(given[name], "shape"));
        } else {
            RankStep step = step_back(v.attr("node")());
            if (!step.rank && !step.from) return std::nullopt;
            if (step.from) {
                fewer += step.fewer;
                v = step.from;
                continue;
            }
            rank = step.rank;
        }
        if (*rank < fewer) return std::nullopt;
        return *rank - fewer;
    }
}

}  // namespace npu::torch_rewrite
