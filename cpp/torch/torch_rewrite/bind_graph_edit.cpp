// Queries and edits of a TorchScript graph through the host's torch graph objects.
#include "bind_torch_graph.hpp"

namespace npu::torch_rewrite {

py::module_ torch() { return import("torch"); }
py::module_ torch_utils() { return import("npu_compiler.v120.torch_utils"); }

namespace {
py::object torch_c() { return torch().attr("_C"); }
}  // namespace

std::string debug_name(py::handle value) { return str_of(value.attr("debugName")()); }
std::string kind_of(py::handle node) { return str_of(node.attr("kind")()); }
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

// Every input of `node` and of the nodes of its blocks, in the order they are read.
void read_values(py::handle node, std::vector<py::object>& out) {
    for (py::handle v : node_inputs(node)) out.push_back(py::reinterpret_borrow<py::object>(v));
    for (py::handle block : node.attr("blocks")())
        for (py::handle inner : block.attr("nodes")()) read_values(inner, out);
}

bool is_constant(py::handle node) { return kind_of(node) == "prim::Constant"; }

// A number the saved code writes as a literal (an int, a float): a load makes one constant
// per number, at the graph's front, as first read; every other constant (a tensor, a bool,
// None, a text) it makes where it is read.
bool is_number(py::handle node) {
    const std::string kind = str_of(output_of(node).attr("type")().attr("kind")());
    return kind == "IntType" || kind == "FloatType" || kind == "ComplexType";
}

}  // namespace

void settle_as_reloaded(py::handle graph) {
    // a saved graph holds no node whose values nothing reads (a pass's spent reads, a
    // constant a rewrite no longer reads)
    torch_c().attr("_jit_pass_dce")(graph);
    std::vector<py::object> readers;
    for (py::handle node : graph.attr("nodes")())
        if (!is_constant(node)) readers.push_back(py::reinterpret_borrow<py::object>(node));
    readers.push_back(graph.attr("return_node")());
    // each constant of the graph's own block just before its first reader, as the saved
    // code reads it
    std::set<std::string> placed;
    std::vector<py::object> reads;
    for (const py::object& reader : readers) {
        reads.clear();
        read_values(reader, reads);
        for (const py::object& value : reads) {
            py::object producer = value.attr("node")();
            if (!is_constant(producer) || !placed.insert(debug_name(value)).second) continue;
            if (!producer.attr("owningBlock")().attr("owningNode")().is_none()) continue;  // a block's own
            producer.attr("moveBefore")(reader);
        }
    }
    // torch's pooling, as the load runs it: equal constants made one (the first read kept),
    // each moved to the graph's front as met, so the front holds them latest read first
    torch_c().attr("_jit_pass_constant_pooling")(graph);
    std::vector<py::object> front;
    py::object after;
    for (py::handle node : graph.attr("nodes")()) {
        if (!is_constant(node)) {
            after = py::reinterpret_borrow<py::object>(node);
            break;
        }
        front.push_back(py::reinterpret_borrow<py::object>(node));
    }
    if (!after) after = graph.attr("return_node")();
    // the numbers behind the others, in the order first read
    for (auto it = front.rbegin(); it != front.rend(); ++it)
        if (is_number(*it)) it->attr("moveBefore")(after);
}

}  // namespace npu::torch_rewrite
