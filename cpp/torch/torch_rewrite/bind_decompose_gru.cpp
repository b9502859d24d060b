// decompose_gru: each GRU becomes its arithmetic, unrolled per layer and time step:
// r = sigmoid(x_r + h_r), z = sigmoid(x_z + h_z), n = tanh(x_n + r · h_n),
// h' = z · h − (z − 1) · n, with (x_r, x_z, x_n) and (h_r, h_z, h_n) the three parts of
// x · W_ihᵀ (+ b_ih) and h · W_hhᵀ (+ b_hh). The expansion holds for one sequence in one
// direction, so a batch of more than one and a bidirectional GRU are refused, as the GRU
// converter refuses them; every GRU is read and checked before the first edit.
#include "bind_passes.hpp"
#include "torch/torch_layers/gru_refusals.hpp"

namespace npu::torch_rewrite {
namespace {

struct GruPlan {
    py::object gru;
    std::string name;  // the debug names of its outputs joined by "_"
    bool has_bias = false, batch_first = false;
    bool kept = false;  // not expanded: its weights are no parameters
    int64_t layers = 0, steps = 0, input_hidden = 0;
    std::vector<int64_t> hidden;  // per layer: the columns of W_hh
    std::vector<py::object> params;  // per layer W_ih, W_hh (, b_ih, b_hh)
    size_t per_layer = 0;
};

bool truth(py::handle v) {
    const int t = PyObject_IsTrue(v.ptr());
    if (t < 0) throw py::error_already_set();
    return t == 1;
}

int64_t rows_of(const PassInputs& in, py::handle value, size_t dim) {
    py::object key = in.parameters[py::str(debug_name(value))];
    return dims_of(in.state[key].attr("size")()).at(dim);
}

GruPlan plan_gru(Holder& h, const PassInputs& in, py::handle gru) {
    h.working_on(gru);
    GruPlan p;
    p.gru = py::reinterpret_borrow<py::object>(gru);
    for (py::handle v : node_outputs(gru)) p.name += (p.name.empty() ? "" : "_") + debug_name(v);
    py::module_ utils = torch_utils();
    p.has_bias = truth(utils.attr("get_constant")(producer_of(gru, 3)));
    p.layers = to_int(utils.attr("get_constant")(producer_of(gru, 4)), "num_layers");
    p.batch_first = truth(utils.attr("get_constant")(producer_of(gru, 8)));
    py::object data = input_of(gru, 0);
    const Dims shape = dims_of(in.shape(h, data));
    // the GRU converter's refusals, placed at the GRU in the user's module
    if (shape.size() != 3)
        h.refuse_at(gru, "[ERROR] The input_" + p.name + " shape of Operator GRU " + debug_name(data) +
                             " must be 3-dimensions!");
    if (shape[p.batch_first ? 0 : 1] != 1)
        h.refuse_at(gru, "[ERROR] NPU Compiler GRU operator currently only supports input batch_size == 1!");
    if (truth(utils.attr("get_constant")(producer_of(gru, 7))))
        h.refuse_at(gru, torch_ops::bidirectional_gru_refusal(p.name));
    p.steps = shape[p.batch_first ? 1 : 0];
    for (py::handle v : node_inputs(producer_of(gru, 2))) p.params.push_back(py::reinterpret_borrow<py::object>(v));
    if (p.layers < 1 || p.params.size() % static_cast<size_t>(p.layers) != 0)
        fail("[BUG] GRU " + p.name + " has " + std::to_string(p.params.size()) + " parameters for " +
             std::to_string(p.layers) + " layers");
    // a GRU whose weights are no parameters of the module (a file whose class lost its
    // parameter list) is left as it is: the compile refuses it where torch cannot evaluate it
    for (const py::object& v : p.params) {
        py::str name(debug_name(v));
        if (!in.parameters.contains(name) || !in.state.contains(in.parameters[name])) {
            p.kept = true;
            return p;
        }
    }
    p.per_layer = p.params.size() / static_cast<size_t>(p.layers);
    p.input_hidden = rows_of(in, p.params.at(0), 0) / 3;
    for (int64_t l = 0; l < p.layers; ++l) p.hidden.push_back(rows_of(in, p.params.at(p.per_layer * l + 1), 1));
    return p;
}

// The transposed weights made so far, by the parameter they are made of
// (PassInputs::held_as): every GRU that reads one parameter (a module called several times)
// multiplies by the transpose its first expansion made, so its products read one kernel
// and the weight is laid out once.
using Transposed = std::map<std::string, py::object>;

// The expansion of one GRU, its nodes placed one after another before it. Each product's
// data is a row [1, 1, K] (a step of the sequence or a state): the expansion tells the
// holder so (made_with_shape), and matmul-to-convolution plans the products without a run.
class GruExpansion {
public:
    GruExpansion(py::handle graph, const GruPlan& p, const PassInputs& in, Transposed& transposed)
        : g_(py::reinterpret_borrow<py::object>(graph)), p_(p), in_(in), transposed_(transposed),
          chain_(NodeChain::before(p.gru)) {}

    void run(Holder& h) {
        chain_.standing_for(h.places, p_.gru);
        chain_.hold();  // some twenty nodes per step, placed at once
        alpha_ = integer(1);
        dim0_ = integer(0);
        dim1_ = integer(1);
        ones_ = chain_.add(tensor_constant(g_, torch().attr("ones")(1, 1, p_.input_hidden)));
        py::object data = input_of(p_.gru, 0), state = input_of(p_.gru, 1);
        std::vector<py::object> inputs = p_.steps > 1 ? split(data, p_.batch_first ? 1 : 0, p_.steps) : std::vector<py::object>{data};
        std::vector<py::object> states = p_.layers > 1 ? split(state, 0, p_.layers) : std::vector<py::object>{state};
        std::vector<py::object> finals;
        for (int64_t l = 0; l < p_.layers; ++l) {
            inputs = layer(h, l, inputs, states[static_cast<size_t>(l)]);
            finals.push_back(inputs.back());
        }
        py::object sequence = inputs[0];
        if (inputs.size() > 1) sequence = cat(inputs, p_.batch_first ? 1 : 0);
        py::object final_state = finals[0];
        if (finals.size() > 1) final_state = cat(finals, 1);
        final_state = node("aten::transpose", {final_state, dim1_, dim0_});
        chain_.place_held();
        py::list outs = node_outputs(p_.gru);
        rewire(outs[0], sequence);
        rewire(outs[1], final_state);
        h.log("Decompose GRU Node:" + p_.name + "\n");
    }

private:
    py::object integer(int64_t v) { return chain_.add(int_constant(g_, v)); }
    py::object node(const char* kind, const std::vector<py::object>& ins) { return chain_.add(new_node(g_, kind, ins)); }

    // `value` cut into `pieces` pieces of one along `dim`.
    std::vector<py::object> split(py::handle value, int64_t dim, int64_t pieces, int64_t size = 1) {
        py::object size_v = integer(size), dim_v = integer(dim);
        py::object split_node = new_node(g_, "aten::split", {py::reinterpret_borrow<py::object>(value), size_v, dim_v});
        output_of(split_node).attr("setType")(torch().attr("_C").attr("ListType").attr("ofTensors")());
        py::object list = chain_.add(split_node);
        py::object unpack = new_node(g_, "prim::ListUnpack", {list});
        for (int64_t i = 1; i < pieces; ++i) unpack.attr("addOutput")();
        chain_.place(unpack);
        std::vector<py::object> out;
        for (py::handle v : node_outputs(unpack)) out.push_back(py::reinterpret_borrow<py::object>(v));
        return out;
    }

    py::object cat(const std::vector<py::object>& values, int64_t dim) {
        py::object list = chain_.add(tensor_list(g_, values));
        return node("aten::cat", {list, integer(dim)});
    }

    // The transpose of the weight `w`: the one made for the parameter it reads, else a new one.
    py::object transpose_of(const py::object& w) {
        const std::string held = in_.held_as(w);
        auto known = transposed_.find(held);
        if (known != transposed_.end()) return known->second;
        return transposed_.emplace(held, node("aten::transpose", {w, dim1_, dim0_})).first->second;
    }

    // x · Wᵀ (+ b), in its three gate parts; x a row of `columns` values
    std::vector<py::object> projection(Holder& h, py::handle x, int64_t columns, py::handle wt, const py::object* bias,
                                       int64_t hidden) {
        h.made_with_shape(debug_name(x), Dims{1, 1, columns});
        py::object p = node("aten::matmul", {py::reinterpret_borrow<py::object>(x), py::reinterpret_borrow<py::object>(wt)});
        if (bias) p = node("aten::add", {p, *bias, alpha_});
        return split(p, -1, 3, hidden);
    }

    std::vector<py::object> layer(Holder& h, int64_t l, const std::vector<py::object>& inputs, py::object state) {
        const size_t at = p_.per_layer * static_cast<size_t>(l);
        py::object ih_t = transpose_of(p_.params[at]);
        py::object hh_t = transpose_of(p_.params[at + 1]);
        const int64_t hidden = p_.hidden[static_cast<size_t>(l)];
        const int64_t columns = rows_of(in_, p_.params[at], 1);  // the columns of W_ih: the layer's input size
        const py::object* ih_b = p_.has_bias ? &p_.params[at + 2] : nullptr;
        const py::object* hh_b = p_.has_bias ? &p_.params[at + 3] : nullptr;
        std::vector<py::object> outputs;
        for (const py::object& x : inputs) {
            std::vector<py::object> xs = projection(h, x, columns, ih_t, ih_b, hidden);
            py::object s = node("aten::transpose", {state, dim1_, dim0_});
            std::vector<py::object> hs = projection(h, s, hidden, hh_t, hh_b, hidden);
            py::object r = node("aten::sigmoid", {node("aten::add", {xs[0], hs[0], alpha_})});
            py::object z = node("aten::sigmoid", {node("aten::add", {xs[1], hs[1], alpha_})});
            py::object rn = node("aten::mul", {r, hs[2]});
            py::object n = node("aten::tanh", {node("aten::add", {xs[2], rn, alpha_})});
            py::object d = node("aten::sub", {z, ones_, alpha_});
            py::object dn = node("aten::mul", {d, n});
            py::object zh = node("aten::mul", {z, s});
            state = node("aten::sub", {zh, dn, alpha_});
            outputs.push_back(state);
        }
        return outputs;
    }

    py::object g_;
    const GruPlan& p_;
    const PassInputs& in_;
    Transposed& transposed_;
    NodeChain chain_;
    py::object alpha_, dim0_, dim1_, ones_;
};

}  // namespace

namespace {

void expand_grus(Holder& h) {
    PassInputs in(h);
    std::vector<py::object> grus;
    std::vector<std::string> names;  // the input sequences, from one run
    for (py::handle node : h.graph.attr("nodes")()) {
        if (kind_of(node) != "aten::gru") continue;
        grus.push_back(py::reinterpret_borrow<py::object>(node));
        names.push_back(debug_name(input_of(node, 0)));
    }
    in.evaluate(h, names);
    std::vector<GruPlan> plans;
    for (const py::object& node : grus) {
        GruPlan p;
        if (h.planned([&] { p = plan_gru(h, in, node); }) && !p.kept) plans.push_back(std::move(p));
    }
    Transposed transposed;
    for (const GruPlan& p : plans) GruExpansion(h.graph, p, in, transposed).run(h);
    for (const GruPlan& p : plans) p.gru.attr("destroy")();
}

}  // namespace

void decompose_gru(Holder& h) {
    expand_grus(h);
    h.edited();
}

}  // namespace npu::torch_rewrite
