// The typed graph's helpers: attribute reads, fresh names, new nodes, splicing.
#include "rewrite_graph.hpp"

#include "common/errors.hpp"
#include "common/shape_math.hpp"

namespace npu::graphdef_rewrite {

// The count is known before any read, so size() and empty() answer without calling the reader. The
// flag `read` stays false until vector() first runs.
FloatValues FloatValues::deferred(size_t count, Reader read) {
    FloatValues v;
    v.values_ = std::make_shared<Shared>();
    v.values_->count = count;
    v.values_->reader = std::move(read);
    return v;
}

const std::vector<float>& FloatValues::vector() const {
    if (!values_) return none();
    if (!values_->read) {
        // The reader runs once for all copies, because they share this block. Its result is
        // checked against the declared count before it is stored, as size() may already have been
        // answered from that count.
        std::vector<float> values = values_->reader();
        if (values.size() != values_->count)
            fail("[BUG] a constant's values are " + std::to_string(values.size()) + " elements, not the " +
                 std::to_string(values_->count) + " its shape holds");
        values_->values = std::move(values);
        values_->read = true;
    }
    return values_->values;
}

void FloatValues::release() const {
    // Values given without a reader could not be fetched again, so they stay. A release ends every
    // reference, pointer or iterator taken from vector(), data() or begin(), in any copy.
    if (!values_ || !values_->reader || !values_->read) return;
    // Swapping with an empty vector gives the storage back, where clear() would keep its capacity.
    std::vector<float>().swap(values_->values);
    values_->read = false;
}

// An empty shape (a scalar) counts 1; [2, -1, 3] counts 2 * 0 * 3 = 0, so an unknown size reads as
// no elements.
int64_t Tensor::count() const {
    int64_t n = 1;
    for (int64_t d : shape) n = checked_mul(n, d > 0 ? d : 0);
    return n;
}

int64_t Node::type_attr(const std::string& attr) const {
    auto it = attrs.find(attr);
    return it == attrs.end() ? 0 : it->second.i;
}
bool Node::flag_attr(const std::string& attr) const {
    auto it = attrs.find(attr);
    return it != attrs.end() && it->second.i != 0;
}
std::string Node::text_attr(const std::string& attr) const {
    auto it = attrs.find(attr);
    return it == attrs.end() ? std::string() : it->second.s;
}
bool Node::channels_last() const {
    const std::string f = text_attr("data_format");
    return f.empty() || f == "NHWC";
}

std::vector<std::string> data_inputs(const Node& n) {
    std::vector<std::string> out;
    for (size_t k = 0; k < n.inputs.size(); ++k)
        if (!is_control_input(n.inputs, k)) out.push_back(n.inputs[k]);
    return out;
}

std::vector<size_t> data_input_places(const Node& n) {
    std::vector<size_t> out;
    for (size_t k = 0; k < n.inputs.size(); ++k)
        if (!is_control_input(n.inputs, k)) out.push_back(k);
    return out;
}

std::string Names::fresh(const std::string& name) {
    // The gathering happens once. Each name given out is also added to the set, so two calls with
    // the same name differ: with "w" and "w_1" taken, "w" gives "w_2", then "w_3".
    if (graph_) {
        taken_.reserve(graph_->size());
        for (const Node& n : *graph_) taken_.insert(n.name);
        graph_ = nullptr;
    }
    std::string candidate = name;
    for (int k = 1; taken_.count(candidate); ++k) candidate = name + "_" + std::to_string(k);
    taken_.insert(candidate);
    return candidate;
}

NodeIndex by_name(const Graph& graph) {
    NodeIndex map;
    map.reserve(graph.size());
    // For a duplicate name emplace keeps the first node. Keys and pointers both point into the
    // graph's vector, so adding, removing or moving nodes makes the index stale.
    for (const Node& n : graph) map.emplace(n.name, &n);
    return map;
}

bool has_op(const Graph& graph, std::initializer_list<std::string_view> ops) {
    for (const Node& n : graph)
        for (std::string_view op : ops)
            if (n.op == op) return true;
    return false;
}

namespace {

// A Const node of `dtype` whose value, of that dtype and `shape`, the caller fills in.
Node const_node(const std::string& name, int dtype, std::vector<int64_t> shape, const std::string& device) {
    Node n;
    n.name = name;
    n.op = "Const";
    n.device = device;
    n.attrs["dtype"] = Attr::type(dtype);
    Tensor t;
    t.dtype = dtype;
    t.shape = std::move(shape);
    t.has_values = true;
    n.value = std::move(t);
    return n;
}

}  // namespace

Node float_const(const std::string& name, std::vector<int64_t> shape, FloatValues values,
                 const std::string& device) {
    Node n = const_node(name, DT_FLOAT, std::move(shape), device);
    n.value->floats = std::move(values);
    return n;
}

Node int_const(const std::string& name, std::vector<int64_t> values, const std::string& device) {
    Node n = const_node(name, DT_INT32, {static_cast<int64_t>(values.size())}, device);
    n.value->ints = std::move(values);
    return n;
}

std::vector<float> transposed_values(const FloatValues& values, int64_t rows, int64_t cols) {
    std::vector<float> out(values.size());
    // `values` must hold rows * cols elements. For a 2x3 matrix, row 1, column 0 moves from place
    // 1*3+0 = 3 to 0*2+1 = 1.
    for (int64_t r = 0; r < rows; ++r)
        for (int64_t c = 0; c < cols; ++c) out[c * rows + r] = values[r * cols + c];
    return out;
}

int64_t host_value_source(const Node& c) {
    // A host node with neither override is its own source. Otherwise the recorded source is passed
    // on, so reshaping a reshaped constant still points at the host's node and not at the one in
    // between.
    return c.source >= 0 && c.value_source < 0 && c.host_value < 0 ? c.source : c.value_source;
}

Node reshaped_const(const Node& c, const std::string& name, std::vector<int64_t> shape) {
    Node n;
    n.name = name;
    n.op = "Const";
    n.device = c.device;
    if (c.has("dtype")) n.attrs["dtype"] = c.attrs.at("dtype");
    // `c` must hold a tensor, as the next line writes through it. The floats are shared with `c`,
    // deferred or not; only the shape differs.
    n.value = c.value;
    n.value->shape = std::move(shape);
    n.value_source = host_value_source(c);
    n.host_value = c.host_value;
    n.reshaped = true;
    return n;
}

Node float_node(const std::string& name, const std::string& op, std::vector<std::string> inputs,
                const std::string& device) {
    Node n;
    n.name = name;
    n.op = op;
    n.device = device;
    n.inputs = std::move(inputs);
    n.attrs["T"] = Attr::type(DT_FLOAT);
    return n;
}

Graph splice(Graph graph, const std::map<std::string, std::vector<Node>>& replaced,
             const std::set<std::string>& maybe_dead) {
    Graph nodes;
    nodes.reserve(graph.size());
    for (Node& n : graph) {
        auto it = replaced.find(n.name);
        if (it == replaced.end()) {
            nodes.push_back(std::move(n));
        } else {
            // The nodes are copied, as the map is const; an empty list removes the node.
            nodes.insert(nodes.end(), it->second.begin(), it->second.end());
        }
    }
    if (maybe_dead.empty()) return nodes;
    // Names are held as strings, not views, since the last loop moves the nodes away. Control
    // inputs count as reads, but graph outputs do not, so a caller keeps output names out of
    // `maybe_dead`. The check is one pass: a node read only by a dropped one stays.
    std::unordered_set<std::string> read;
    for (const Node& n : nodes)
        for (size_t k = 0; k < n.inputs.size(); ++k) read.emplace(input_node(n.inputs, k));
    Graph kept;
    for (Node& n : nodes)
        if (!maybe_dead.count(n.name) || read.count(n.name)) kept.push_back(std::move(n));
    return kept;
}

std::vector<WeightUse> weight_uses(const Graph& graph) {
    std::vector<const Node*> weighted;
    for (const Node& n : graph)
        if ((n.op == "Conv2D" || n.op == "DepthwiseConv2dNative" || n.op == "MatMul") && n.inputs.size() >= 2)
            weighted.push_back(&n);
    // Returning here spares a graph without such nodes the name index.
    if (weighted.empty()) return {};
    const NodeIndex nodes = by_name(graph);
    std::vector<WeightUse> uses;
    for (const Node* w : weighted) {
        const Node& n = *w;
        // The size test above also counts control inputs, so the second input may still be one.
        if (!is_data_input(n.inputs, 1) || !reads_first_output(n.inputs, 1)) continue;
        // the weight Const, read directly or through Identity nodes (a read of it that a
        // control input holds, as a frozen function holds each read of a variable)
        auto it = nodes.find(input_node(n.inputs, 1));
        // The hop limit ends the walk if Identity nodes form a cycle.
        for (size_t hops = 0; it != nodes.end() && it->second->op == "Identity" && hops < nodes.size(); ++hops) {
            const Node& link = *it->second;
            const std::vector<size_t> data = data_input_places(link);
            // Leaving here keeps `it` on the Identity, which the Const test below then turns down.
            if (data.size() != 1 || !reads_first_output(link.inputs, data[0])) break;
            it = nodes.find(input_node(link.inputs, data[0]));
        }
        // A weight shared by two nodes gives two entries. Both pointers last only while the graph
        // stands unchanged.
        if (it != nodes.end() && it->second->op == "Const" && it->second->value) uses.push_back({&n, it->second});
    }
    return uses;
}

}  // namespace npu::graphdef_rewrite
