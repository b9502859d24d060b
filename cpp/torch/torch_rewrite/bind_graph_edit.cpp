// Queries and edits of a TorchScript graph through the host's torch graph objects.
#include <algorithm>

#include "bind_torch_graph.hpp"

namespace npu::torch_rewrite {

py::module_ torch() { return import("torch"); }
py::module_ torch_utils() { return import("npu_compiler.v120.torch_utils"); }

namespace {
py::object torch_c() { return torch().attr("_C"); }
}  // namespace

std::string debug_name(py::handle value) { return str_of(value.attr("debugName")()); }
std::string kind_of(py::handle node) { return node_kind(node); }
py::list inputs_of(py::handle node) { return node_inputs(node); }

py::object input_of(py::handle node, size_t i) {
    py::list ins = inputs_of(node);
    if (i >= ins.size())
        fail_index("node " + kind_of(node) + " has " + std::to_string(ins.size()) + " inputs, not " +
                   std::to_string(i + 1));
    return ins[i];
}

py::object producer_of(py::handle node, size_t i) { return input_of(node, i).attr("node")(); }

bool is_none_typed(py::handle value) {
    return value.attr("type")().equal(torch_c().attr("NoneType").attr("get")());
}

bool is_tensor(py::handle obj) { return py::isinstance(obj, torch().attr("Tensor")); }

Dims dims_of(py::handle sizes) { return to_int_vector(sizes, "dimension"); }

py::object constant_input(py::handle node, size_t i) {
    py::object value = input_of(node, i);
    if (kind_of(value.attr("node")()) != "prim::Constant") return py::none();
    return value.attr("toIValue")();
}

bool read_only_by(py::handle value, py::handle node) {
    for (py::handle use : value.attr("uses")())
        if (!py::object(use.attr("user")).is(node)) return false;
    return true;
}

bool has_uses(py::handle value) { return py::len(value.attr("uses")()) > 0; }

bool is_transposed_conv(py::handle conv) {
    py::object flag = constant_input(conv, 6);
    return !py::isinstance<py::bool_>(flag) || flag.cast<bool>();
}

py::object new_node(py::handle graph, const char* kind, const std::vector<py::object>& inputs) {
    py::list values;
    for (const py::object& v : inputs) values.append(v);
    return graph.attr("create")(kind, values);
}

py::object output_of(py::handle node) { return node.attr("output")(); }

size_t output_count(py::handle node) { return node.attr("outputsSize")().cast<size_t>(); }

py::object output_at(py::handle node, size_t i) { return node.attr("outputsAt")(i); }

std::string first_output_name(py::handle node) {
    return output_count(node) == 0 ? std::string() : debug_name(output_at(node, 0));
}

py::object tensor_constant(py::handle graph, py::handle tensor) {
    py::object node = graph.attr("create")("prim::Constant");
    node.attr("t_")("value", tensor);
    output_of(node).attr("setType")(torch_c().attr("TensorType").attr("get")());
    return node;
}

py::object int_constant(py::handle graph, int64_t value) {
    py::object node = graph.attr("create")("prim::Constant");
    node.attr("i_")("value", value);
    output_of(node).attr("setType")(torch_c().attr("IntType").attr("get")());
    return node;
}

py::object tensor_list(py::handle graph, const std::vector<py::object>& values) {
    py::object node = new_node(graph, "prim::ListConstruct", values);
    output_of(node).attr("setType")(torch_c().attr("ListType").attr("ofTensors")());
    return node;
}

void NodeChain::place(const py::object& node) {
    if (places_) places_->keep(node, original_);
    if (held_) {
        holding_.push_back(node);
        last_ = node;
        return;
    }
    if (last_) node.attr("insertAfter")(last_);
    else if (after_) node.attr("insertAfter")(anchor_);
    else node.attr("insertBefore")(anchor_);
    last_ = node;
}

void NodeChain::place_held() {
    if (holding_.empty()) return;
    // the chain's first node where place() would put it, then each span's middle node
    // between its two placed neighbours
    const py::object& first = holding_.front();
    if (after_) first.attr("insertAfter")(anchor_);
    else first.attr("insertBefore")(anchor_);
    py::object right = after_ ? py::object(first.attr("next")()) : anchor_;
    struct Span {
        size_t lo, hi;  // the held nodes [lo, hi) to place before `right`
        py::object right;
    };
    std::vector<Span> spans{{1, holding_.size(), right}};
    while (!spans.empty()) {
        Span s = std::move(spans.back());
        spans.pop_back();
        if (s.lo >= s.hi) continue;
        const size_t mid = s.lo + (s.hi - s.lo) / 2;
        holding_[mid].attr("insertBefore")(s.right);
        spans.push_back({s.lo, mid, holding_[mid]});
        spans.push_back({mid + 1, s.hi, s.right});
    }
    holding_.clear();
    held_ = false;
}

py::object bool_constant(py::handle graph, bool value) {
    py::object node = graph.attr("create")("prim::Constant");
    node.attr("i_")("value", value ? 1 : 0);
    output_of(node).attr("setType")(torch_c().attr("BoolType").attr("get")());
    return node;
}

py::object none_constant(py::handle graph) {
    py::object node = graph.attr("create")("prim::Constant");
    output_of(node).attr("setType")(torch_c().attr("NoneType").attr("get")());
    return node;
}

py::object int_list(py::handle graph, const std::vector<py::object>& values) {
    py::object node = new_node(graph, "prim::ListConstruct", values);
    output_of(node).attr("setType")(torch_c().attr("ListType").attr("ofInts")());
    return node;
}

bool is_constant_value(const PassInputs& in, py::handle graph, py::handle value) {
    std::set<std::string> graph_inputs;
    for (py::handle v : graph.attr("inputs")()) graph_inputs.insert(debug_name(v));
    // walked with a stack of its own, each value once: a deep chain of producers cannot
    // exhaust the native stack
    std::vector<py::object> todo{py::reinterpret_borrow<py::object>(value)};
    std::set<std::string> seen;
    while (!todo.empty()) {
        py::object v = todo.back();
        todo.pop_back();
        const std::string name = debug_name(v);
        if (!seen.insert(name).second) continue;
        if (in.parameters.contains(py::str(name))) continue;
        py::object node = v.attr("node")();
        if (kind_of(node) == "prim::Constant") continue;
        if (graph_inputs.count(name)) return false;
        for (py::handle i : node_inputs(node)) todo.push_back(py::reinterpret_borrow<py::object>(i));
    }
    return true;
}

void rewire(py::handle from, py::handle to) { from.attr("replaceAllUsesWith")(to); }

namespace {

bool is_constant(py::handle node) { return kind_of(node) == "prim::Constant"; }

bool is_tensor_constant(py::handle node) {
    return str_of(output_of(node).attr("type")().attr("kind")()) == "TensorType";
}

// Where a graph's nodes stand: the position of each node of its own block, the return node
// last, and the nodes that read a number as the constant operand of a subtraction (`c - x`
// traces to aten::rsub(x, c)), which the compile makes a constant operator of.
struct NodeOrder {
    std::vector<py::object> nodes;  // held, so that each node keeps its one host object
    py::dict position;              // node -> its position
    std::vector<py::object> subtractions;

    explicit NodeOrder(py::handle graph) {
        for (py::handle node : graph.attr("nodes")()) {
            position[node] = nodes.size();
            nodes.push_back(py::reinterpret_borrow<py::object>(node));
            if (kind_of(node) == "aten::rsub") subtractions.push_back(nodes.back());
        }
        nodes.push_back(graph.attr("return_node")());
        position[nodes.back()] = nodes.size() - 1;
    }

    // Where the saved code first reads the constant `node`: its first reader's position (a
    // node of a nested block stands where its outermost node does), then the input's.
    std::pair<size_t, int64_t> first_read(py::handle node) const {
        std::pair<size_t, int64_t> first{nodes.size(), 0};
        for (py::handle use : output_of(node).attr("uses")()) {
            py::object user = use.attr("user");
            while (!position.contains(user)) user = user.attr("owningBlock")().attr("owningNode")();
            first = std::min(first, {position[user].cast<size_t>(), use.attr("offset").cast<int64_t>()});
        }
        return first;
    }
};

// The constants at the front of `graph` that the compile makes operators of, each with
// where it is first read: the tensors, and the numbers only subtractions read.
std::vector<std::pair<std::pair<size_t, int64_t>, py::object>> operator_constants(
    const NodeOrder& order, const std::vector<py::object>& front) {
    py::dict subtracted;  // numbers an aten::rsub subtracts from
    for (const py::object& rsub : order.subtractions) subtracted[input_of(rsub, 1).attr("node")()] = true;
    std::vector<std::pair<std::pair<size_t, int64_t>, py::object>> out;
    for (const py::object& node : front) {
        if (!is_tensor_constant(node) && !subtracted.contains(node)) continue;
        out.push_back({order.first_read(node), node});
    }
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return out;
}

}  // namespace

void settle_as_reloaded(py::handle graph) {
    // a saved graph holds no node whose values nothing reads (a pass's spent reads, a
    // constant a rewrite no longer reads)
    torch_c().attr("_jit_pass_dce")(graph);
    // torch's pooling, as the load runs it: equal constants made one, each moved to the
    // graph's front
    torch_c().attr("_jit_pass_constant_pooling")(graph);
    std::vector<py::object> front;
    for (py::handle node : graph.attr("nodes")()) {
        if (!is_constant(node)) break;
        front.push_back(py::reinterpret_borrow<py::object>(node));
    }
    const NodeOrder order(graph);
    const py::object after = order.nodes[front.size()];  // the first node past the constants
    const auto placed = operator_constants(order, front);
    // the tensors at the very front latest read first, the numbers last as first read
    py::object head = order.nodes.front();
    for (const auto& [read, node] : placed) {
        if (!is_tensor_constant(node)) {
            node.attr("moveBefore")(after);
        } else if (!node.is(head)) {
            node.attr("moveBefore")(head);
            head = node;
        }
    }
}

}  // namespace npu::torch_rewrite
