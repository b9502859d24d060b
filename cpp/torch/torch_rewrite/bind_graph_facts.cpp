// What the graph fixes of a value's shape without a run: its rank and its first dimension,
// from the model inputs' configured shapes, the module's parameters and constants, through
// the nodes whose rule is plain (see GraphFacts in bind_torch_graph.hpp).
#include "bind_torch_graph.hpp"

namespace npu::torch_rewrite {
namespace {

// Nodes whose output has the shape of their first input.
bool keeps_shape(const std::string& kind) {
    static const std::set<std::string> kinds{
        "aten::dropout", "aten::dropout_", "aten::relu",       "aten::relu_",      "aten::relu6",
        "aten::hardtanh", "aten::hardtanh_", "aten::sigmoid",  "aten::tanh",       "aten::gelu",
        "aten::contiguous", "aten::clone",   "aten::batch_norm"};
    return kinds.count(kind) > 0;
}

// Poolings: the output keeps the rank and every dimension but the last one or two.
bool is_pooling(const std::string& kind) {
    static const std::set<std::string> kinds{"aten::adaptive_avg_pool2d", "aten::adaptive_avg_pool1d",
                                             "aten::avg_pool2d",          "aten::avg_pool1d",
                                             "aten::max_pool2d",          "aten::max_pool1d"};
    return kinds.count(kind) > 0;
}

// Elementwise operations of two operands, broadcast against each other.
bool is_broadcast(const std::string& kind) {
    static const std::set<std::string> kinds{"aten::add", "aten::sub", "aten::mul", "aten::div"};
    return kinds.count(kind) > 0;
}

std::optional<int64_t> int_constant_of(py::handle node, size_t i) {
    py::object v = constant_input(node, i);
    if (!py::isinstance<py::int_>(v) || py::isinstance<py::bool_>(v)) return std::nullopt;
    return v.cast<int64_t>();
}

bool is_tensor_typed(py::handle value) {
    return py::isinstance(value.attr("type")(), torch().attr("_C").attr("TensorType"));
}

// The node making `value`'s element `j` of an int list, when the list is a ListConstruct.
py::object list_node(py::handle node, size_t i) {
    py::object producer = producer_of(node, i);
    return kind_of(producer) == "prim::ListConstruct" ? producer : py::object();
}

// The length of the int list that input `i` of `node` reads, when the graph fixes it.
std::optional<size_t> list_length(py::handle node, size_t i) {
    if (py::object list = list_node(node, i)) return py::len(inputs_of(list));
    py::object constant = constant_input(node, i);
    if (py::isinstance<py::list>(constant) || py::isinstance<py::tuple>(constant)) return py::len(constant);
    return std::nullopt;
}

// The constant ints of the int list that input `i` of `node` reads; none unless all are.
std::optional<std::vector<int64_t>> constant_ints(py::handle node, size_t i) {
    std::vector<int64_t> out;
    if (py::object list = list_node(node, i)) {
        const size_t count = py::len(inputs_of(list));
        for (size_t j = 0; j < count; ++j) {
            const std::optional<int64_t> v = int_constant_of(list, j);
            if (!v) return std::nullopt;
            out.push_back(*v);
        }
        return out;
    }
    py::object constant = constant_input(node, i);
    if (!py::isinstance<py::list>(constant) && !py::isinstance<py::tuple>(constant)) return std::nullopt;
    for (py::handle v : constant) {
        if (!py::isinstance<py::int_>(v) || py::isinstance<py::bool_>(v)) return std::nullopt;
        out.push_back(v.cast<int64_t>());
    }
    return out;
}

// Axis `axis` of a tensor of rank `rank` counted from 0, none when out of range.
std::optional<size_t> axis_of(int64_t axis, size_t rank) {
    const int64_t r = static_cast<int64_t>(rank);
    const int64_t a = axis < 0 ? axis + r : axis;
    if (a < 0 || a >= r) return std::nullopt;
    return static_cast<size_t>(a);
}

// The value an int of a size list stands for, when it is `aten::size(x, 0)` (possibly
// through a NumToTensor and an Int, as a trace records `x.size(0)`): that `x`, else none.
py::object first_size_of(py::handle node, size_t i) {
    py::object n = producer_of(node, i);
    if (kind_of(n) == "aten::Int" && kind_of(producer_of(n, 0)) == "prim::NumToTensor") n = producer_of(producer_of(n, 0), 0);
    if (kind_of(n) != "aten::size" || py::len(inputs_of(n)) != 2 || int_constant_of(n, 1) != std::optional<int64_t>(0))
        return py::object();
    return input_of(n, 0);
}

}  // namespace

GraphFacts::GraphFacts(const PassInputs& in) : in_(in) {}

std::optional<Dims> GraphFacts::parameter_shape(py::handle value) const {
    py::str name(debug_name(value));
    if (!in_.parameters.contains(name) || !in_.state.contains(in_.parameters[name])) return std::nullopt;
    return dims_of(in_.state[in_.parameters[name]].attr("size")());
}

std::optional<Dims> GraphFacts::weight_shape(py::handle value) const {
    if (std::optional<Dims> p = parameter_shape(value)) return p;
    py::object node = value.attr("node")();
    if (kind_of(node) != "aten::transpose" || py::len(inputs_of(node)) != 3) return std::nullopt;
    std::optional<Dims> shape = parameter_shape(input_of(node, 0));
    const std::optional<int64_t> a = int_constant_of(node, 1), b = int_constant_of(node, 2);
    if (!shape || !a || !b) return std::nullopt;
    const std::optional<size_t> i = axis_of(*a, shape->size()), j = axis_of(*b, shape->size());
    if (!i || !j) return std::nullopt;
    std::swap((*shape)[*i], (*shape)[*j]);
    return shape;
}

std::vector<py::object> GraphFacts::reads(py::handle node) const {
    const std::string kind = kind_of(node);
    const size_t count = py::len(inputs_of(node));
    if (count == 0) return {};
    if (keeps_shape(kind) || is_pooling(kind) || kind == "aten::linear" || kind == "aten::flatten" ||
        kind == "aten::mean" || kind == "aten::_convolution" || kind == "aten::pad" || kind == "aten::constant_pad_nd" ||
        (kind == "aten::matmul" && count == 2))
        return {input_of(node, 0)};
    if (kind == "aten::view" || kind == "aten::reshape") {
        if (count != 2) return {};
        py::object list = list_node(node, 1);
        if (!list || py::len(inputs_of(list)) == 0) return {};
        py::object sized = first_size_of(list, 0);
        return sized ? std::vector<py::object>{sized} : std::vector<py::object>{};
    }
    if (is_broadcast(kind) && count >= 2) {
        std::vector<py::object> out{input_of(node, 0)};
        if (is_tensor_typed(input_of(node, 1))) out.push_back(input_of(node, 1));
        return out;
    }
    return {};
}

ValueFacts GraphFacts::rule(py::handle value) const {
    py::str name(debug_name(value));
    py::dict given = py::reinterpret_borrow<py::dict>(in_.inputs);
    if (given.contains(name)) {
        const Dims shape = dims_of(item(given[name], "shape"));
        return {shape.size(), shape.empty() ? std::nullopt : std::optional<int64_t>(shape[0])};
    }
    if (std::optional<Dims> p = parameter_shape(value))
        return {p->size(), p->empty() ? std::nullopt : std::optional<int64_t>((*p)[0])};
    py::object node = value.attr("node")();
    const std::string kind = kind_of(node);
    if (kind == "prim::Constant") {
        py::object t = value.attr("toIValue")();
        if (!is_tensor(t)) return {};
        const Dims shape = dims_of(t.attr("size")());
        return {shape.size(), shape.empty() ? std::nullopt : std::optional<int64_t>(shape[0])};
    }
    const std::vector<py::object> ins = reads(node);
    auto fact = [&](size_t i) { return memo_.at(debug_name(ins.at(i))); };
    if (keeps_shape(kind) || is_pooling(kind)) return fact(0);
    if (kind == "aten::linear") {
        const ValueFacts x = fact(0);
        return {x.rank, x.rank && *x.rank >= 2 ? x.dim0 : std::nullopt};
    }
    if (kind == "aten::matmul") {
        // by a weight of rank 2 (a parameter or its transpose, as linear-to-matmul makes it):
        // [..., M, K] · [K, N] is [..., M, N]
        const ValueFacts x = fact(0);
        const std::optional<Dims> w = weight_shape(input_of(node, 1));
        if (!x.rank || *x.rank < 2 || !w || w->size() != 2) return {};
        return {x.rank, x.dim0};
    }
    if (kind == "aten::flatten") return flattened(node, fact(0));
    if (kind == "aten::view" || kind == "aten::reshape") return sized(node, ins.empty() ? ValueFacts{} : fact(0));
    if (kind == "aten::mean") return averaged(node, fact(0));
    if (kind == "aten::_convolution") {
        const ValueFacts x = fact(0);
        const std::optional<Dims> w = parameter_shape(input_of(node, 1));
        // a batch of images (a trace wraps one unbatched image in an unsqueeze and a squeeze)
        return {x.rank, x.rank && w && *x.rank == w->size() ? x.dim0 : std::nullopt};
    }
    if (kind == "aten::pad" || kind == "aten::constant_pad_nd") {
        const ValueFacts x = fact(0);
        const std::optional<size_t> pads = list_length(node, 1);
        const bool first_kept = x.rank && pads && *pads % 2 == 0 && *pads / 2 < *x.rank;
        return {x.rank, first_kept ? x.dim0 : std::nullopt};
    }
    if (is_broadcast(kind) && !ins.empty()) return ins.size() == 1 ? fact(0) : broadcast(fact(0), fact(1));
    return {};
}

ValueFacts GraphFacts::flattened(py::handle node, const ValueFacts& x) {
    if (py::len(inputs_of(node)) != 3) return {};
    const std::optional<int64_t> start = int_constant_of(node, 1), end = int_constant_of(node, 2);
    if (!start || !end) return {};
    if (!x.rank) {
        // flatten(x, s) to the last axis leaves s + 1 axes whatever x's rank (a run of a
        // tensor of fewer axes fails)
        if (*start < 0 || *end != -1) return {};
        return {static_cast<size_t>(*start + 1), *start >= 1 ? x.dim0 : std::nullopt};
    }
    if (*x.rank == 0) return (*start == 0 || *start == -1) && (*end == 0 || *end == -1) ? ValueFacts{1, std::nullopt}
                                                                                       : ValueFacts{};
    const std::optional<size_t> s = axis_of(*start, *x.rank), e = axis_of(*end, *x.rank);
    if (!s || !e || *s > *e) return {};
    return {*x.rank - (*e - *s), *s >= 1 ? x.dim0 : std::nullopt};
}

ValueFacts GraphFacts::sized(py::handle node, const ValueFacts& sized_from) {
    if (py::len(inputs_of(node)) != 2) return {};
    const std::optional<size_t> rank = list_length(node, 1);
    if (!rank || *rank == 0) return {rank, std::nullopt};
    std::optional<int64_t> first;
    if (py::object list = list_node(node, 1)) {
        first = int_constant_of(list, 0);
        if (!first && first_size_of(list, 0)) first = sized_from.dim0;
    } else if (std::optional<std::vector<int64_t>> sizes = constant_ints(node, 1)) {
        first = sizes->front();
    }
    if (first && *first < 0) first.reset();  // a size torch infers
    return {rank, first};
}

ValueFacts GraphFacts::averaged(py::handle mean, const ValueFacts& x) {
    if (py::len(inputs_of(mean)) != 4 || !x.rank) return {};
    py::object keepdim = constant_input(mean, 2);
    const std::optional<std::vector<int64_t>> axes = constant_ints(mean, 1);
    if (!py::isinstance<py::bool_>(keepdim) || !axes || axes->empty()) return {};
    std::set<size_t> reduced;
    for (int64_t a : *axes) {
        const std::optional<size_t> axis = axis_of(a, *x.rank);
        if (!axis || !reduced.insert(*axis).second) return {};
    }
    const bool keep = keepdim.cast<bool>();
    const size_t rank = keep ? *x.rank : *x.rank - reduced.size();
    std::optional<int64_t> dim0;
    if (!reduced.count(0)) dim0 = rank ? x.dim0 : std::nullopt;
    else if (keep) dim0 = 1;
    return {rank, dim0};
}

ValueFacts GraphFacts::broadcast(const ValueFacts& a, const ValueFacts& b) {
    if (!a.rank || !b.rank) return {};
    const size_t rank = std::max(*a.rank, *b.rank);
    if (*a.rank != *b.rank) return {rank, *a.rank > *b.rank ? a.dim0 : b.dim0};
    if (!a.dim0 || !b.dim0) return {rank, std::nullopt};
    if (*a.dim0 == *b.dim0 || *b.dim0 == 1) return {rank, a.dim0};
    if (*a.dim0 == 1) return {rank, b.dim0};
    return {rank, std::nullopt};  // the run fails
}

ValueFacts GraphFacts::of(py::handle value) {
    // walked with a stack of its own, each value once: a long chain of layers cannot
    // exhaust the native stack, and the branches of a residual block meet in the memo
    std::vector<std::pair<py::object, bool>> todo{{py::reinterpret_borrow<py::object>(value), false}};
    while (!todo.empty()) {
        auto& [v, expanded] = todo.back();
        const std::string name = debug_name(v);
        if (memo_.count(name)) {
            todo.pop_back();
            continue;
        }
        if (!expanded) {
            expanded = true;
            py::object node = v.attr("node")();
            const bool leaf = py::reinterpret_borrow<py::dict>(in_.inputs).contains(py::str(name)) ||
                              parameter_shape(v) || kind_of(node) == "prim::Constant";
            if (!leaf)
                for (py::object& i : reads(node))
                    if (!memo_.count(debug_name(i))) todo.emplace_back(std::move(i), false);
            continue;
        }
        py::object done = v;
        todo.pop_back();
        memo_[name] = rule(done);
    }
    return memo_.at(debug_name(value));
}

}  // namespace npu::torch_rewrite
