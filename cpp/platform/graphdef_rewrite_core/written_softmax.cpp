// A softmax written out without its row maximum, exp(x) / reduce_sum(exp(x), -1, keep_dims),
// becomes the same softmax with the maximum taken out first:
//   e = exp(x - reduce_max(x, -1, keep_dims));  e / reduce_sum(e, -1, keep_dims)
// which is the same function, while in fp16 e^x leaves the range of its numbers below
// -17.3 (every term 0, the row 0 / 0) and above 11.09 (inf / inf). The division keeps its
// name, so its readers and an output that names it keep their input; the exponential and the
// sum written first stay where another node reads them or a model output names them, and go
// otherwise. Only the pattern itself is taken: a RealDiv or Div of float values whose first
// input is an Exp and whose second a Sum over the last axis (-1, or the last of a known
// rank) keeping its dimensions, of that Exp or of an Exp of the same input; none of them
// with a control input. Asked to, a float Softmax (over its last axis) is written so as well,
// unless a Log reads it (the rules that fuse a Log of a Softmax read the pair).
#include "rewrite_graph.hpp"

namespace npu::graphdef_rewrite {
namespace {

bool plain_float(const Node& n) {
    for (size_t k = 0; k < n.inputs.size(); ++k)
        if (!is_data_input(n.inputs, k) || !reads_first_output(n.inputs, k)) return false;
    return n.type_attr("T") == DT_FLOAT;
}

const Node* found(const NodeIndex& nodes, std::string_view name) {
    auto it = nodes.find(name);
    return it == nodes.end() ? nullptr : it->second;
}

// The node an Exp's one input names, or "" for a node that is no plain Exp.
std::string exp_input(const Node* n) {
    if (!n || n->op != "Exp" || n->inputs.size() != 1 || !plain_float(*n)) return "";
    return std::string(input_node(n->inputs, 0));
}

int64_t rank_of(const Graph& graph, const std::string& tensor, const InputShapes& given) {
    const StaticShapes shapes = known_static_shapes(graph, {tensor}, given);
    auto it = shapes.find(tensor);
    return it != shapes.end() && it->second ? static_cast<int64_t>(it->second->size()) : -1;
}

// Whether `axis` (a Const) names the last axis alone of `x`: -1, or the last of x's known rank.
bool last_axis(const Graph& graph, const Node* axis, const std::string& x, const InputShapes& given) {
    if (!axis || axis->op != "Const" || !axis->value || axis->value->ints.size() != 1) return false;
    const int64_t a = axis->value->ints[0];
    return a == -1 || (a >= 0 && a == rank_of(graph, x, given) - 1);
}

// What the shifted softmax is written in place of: the division (or the Softmax) whose name
// it takes, its input, the axis constant it reduces along ("" for a Softmax: one of its own)
// and the exponential and sum written first (none for a Softmax).
struct Written {
    const Node* div;
    const Node* exp;
    const Node* sum;
    std::string x, axis;
};

bool read_by_a_log(const Graph& graph, const std::string& name) {
    for (const Node& n : graph)
        if (n.op == "Log")
            for (size_t k = 0; k < n.inputs.size(); ++k)
                if (input_node(n.inputs, k) == name) return true;
    return false;
}

std::optional<Written> softmax_node(const Graph& graph, const Node& n) {
    if (n.op != "Softmax" || n.inputs.size() != 1 || !plain_float(n) || read_by_a_log(graph, n.name))
        return std::nullopt;
    return Written{&n, nullptr, nullptr, std::string(input_node(n.inputs, 0)), ""};
}

std::optional<Written> written_softmax(const Graph& graph, const NodeIndex& nodes, const Node& div,
                                       const InputShapes& given) {
    if ((div.op != "RealDiv" && div.op != "Div") || div.inputs.size() != 2 || !plain_float(div)) return std::nullopt;
    const Node* exp = found(nodes, input_node(div.inputs, 0));
    const Node* sum = found(nodes, input_node(div.inputs, 1));
    const std::string x = exp_input(exp);
    if (x.empty() || !sum || sum->op != "Sum" || sum->inputs.size() != 2 || !plain_float(*sum) ||
        !sum->flag_attr("keep_dims"))
        return std::nullopt;
    const Node* summed = found(nodes, input_node(sum->inputs, 0));
    if (summed != exp && exp_input(summed) != x) return std::nullopt;
    const Node* axis = found(nodes, input_node(sum->inputs, 1));
    if (!last_axis(graph, axis, x, given)) return std::nullopt;
    return Written{&div, exp, sum, x, axis->name};
}

// The shifted softmax in the division's place: the row maximum, x less it, its exponential,
// the row sum of that and the division named as the one written.
std::vector<Node> shifted_softmax(const Written& w, Names& names) {
    const std::string& device = w.div->device;
    std::vector<Node> made;
    std::string axis = w.axis;
    if (axis.empty()) {
        made.push_back(int_const(names.fresh(w.div->name + "/last_axis"), {-1}, device));
        axis = made.back().name;
    }
    const int64_t index_type = w.sum && w.sum->type_attr("Tidx") ? w.sum->type_attr("Tidx") : DT_INT32;
    auto reduce = [&](const char* op, const std::string& name, const std::string& in) {
        Node n = float_node(name, op, {in, axis}, device);
        n.attrs["keep_dims"] = Attr::flag(true);
        n.attrs["Tidx"] = Attr::type(static_cast<int>(index_type));
        return n;
    };
    made.push_back(reduce("Max", names.fresh(w.div->name + "/row_max"), w.x));
    made.push_back(float_node(names.fresh(w.div->name + "/shifted"), "Sub", {w.x, made.back().name}, device));
    made.push_back(float_node(names.fresh(w.div->name + "/exp"), "Exp", {made.back().name}, device));
    const std::string exp = made.back().name;
    made.push_back(reduce("Sum", names.fresh(w.div->name + "/row_sum"), exp));
    made.push_back(float_node(w.div->name, w.exp ? w.div->op : "RealDiv", {exp, made.back().name}, device));
    return made;
}

}  // namespace

Graph shift_written_softmax(Graph graph, const std::vector<std::string>& outputs, const InputShapes& given,
                            bool softmaxes) {
    const bool written = has_op(graph, {"RealDiv", "Div"}) && has_op(graph, {"Exp"});
    if (!written && !(softmaxes && has_op(graph, {"Softmax"}))) return graph;
    std::map<std::string, std::vector<Node>> replaced;
    std::set<std::string> sums, exps;
    {
        const NodeIndex nodes = by_name(graph);
        Names names(graph);
        std::vector<Written> found_here;
        for (const Node& n : graph) {
            std::optional<Written> w = softmaxes ? softmax_node(graph, n) : std::nullopt;
            if (!w && written) w = written_softmax(graph, nodes, n, given);
            if (w) found_here.push_back(*w);
        }
        for (const Written& w : found_here) {
            replaced[w.div->name] = shifted_softmax(w, names);
            if (!w.exp) continue;
            sums.insert(w.sum->name);
            exps.insert(w.exp->name);
            exps.insert(std::string(input_node(w.sum->inputs, 0)));
        }
    }
    if (replaced.empty()) return graph;
    // a node a model output names is read by the model's user: it stays
    for (const std::string& output : outputs) {
        sums.erase(node_of_input(output));
        exps.erase(node_of_input(output));
    }
    // the sums first, then the exponentials that only they read
    graph = splice(std::move(graph), replaced, sums);
    return splice(std::move(graph), {}, exps);
}

}  // namespace npu::graphdef_rewrite
