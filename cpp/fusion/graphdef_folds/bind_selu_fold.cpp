// The SELU negative-branch fold. A split SELU computes
//   f(x) = scale * relu(x) - (-scale * alpha) * (exp(-relu(-x)) - 1);
// its negative branch is the chain x -> Mul(-1) -> Relu -> Mul(-1) -> ExpTemp -> Sub(1)
// -> Mul(-scale * alpha). The fold puts one SeluNeg operator in its place, reading x and
// a move constant that shifts the branch into the look-up table's range.
#include "bind_folds.hpp"

namespace npu::graphdef_folds {
namespace {

using namespace folds;

// Every element of the constant `op` equals `expected` (a constant without elements passes).
bool holds_only(py::handle op, double expected) {
    Operator& c = operator_of(op);
    if (!c.is_content_prepared() || !c.has_value()) return false;
    for (double v : c.values())
        if (v != expected) return false;
    return true;
}

struct SeluChain {
    // From the root down: Mul(-scale*alpha), Sub(1), ExpTemp, Mul(-1), Relu, Mul(-1), x.
    py::object mul_scale, sub_one, exp, negate_back, relu, negate, input;
    py::object scale_const, one_const, negate_back_const, negate_const;
};

SeluChain chain_of(py::handle match_op) {
    SeluChain c;
    c.mul_scale = py::reinterpret_borrow<py::object>(match_op);
    c.scale_const = input_at(c.mul_scale, 1);
    c.sub_one = input_at(c.mul_scale, 0);
    c.one_const = input_at(c.sub_one, 1);
    c.exp = input_at(c.sub_one, 0);
    c.negate_back = input_at(c.exp, 0);
    c.negate_back_const = input_at(c.negate_back, 1);
    c.relu = input_at(c.negate_back, 0);
    c.negate = input_at(c.relu, 0);
    c.negate_const = input_at(c.negate, 1);
    c.input = input_at(c.negate, 0);
    return c;
}

bool selu_chain_fits(const SeluChain& c) {
    if (!holds_only(c.scale_const, SELU_NEG_SCALE_ALPHA) || !holds_only(c.one_const, 1.0) ||
        !holds_only(c.negate_back_const, -1.0) || !holds_only(c.negate_const, -1.0))
        return false;
    // The inner operators feed only the next operator of the chain.
    return feeds_only(c.sub_one, c.mul_scale) && feeds_only(c.exp, c.sub_one) && feeds_only(c.negate_back, c.exp) &&
           feeds_only(c.relu, c.negate_back) && feeds_only(c.negate, c.relu);
}

// The fraction length `Q` is the IR's field of the calibrated operator.
double move_constant(py::handle input) {
    const bool quant_info = py::bool_(config_attr("QUANT_INFO"));
    if (!quant_info) return selu_move_constant(false, 0);
    const std::optional<int64_t>& q = ir_operator(input).q_;
    if (!q) fail("[BUG] The Q value of Selu input is error! Q = None");
    return selu_move_constant(true, *q);
}

py::object replace_selu(py::list graph_ops, py::object match_op, py::object reference_tracker) {
    const SeluChain c = chain_of(match_op);
    if (!selu_chain_fits(c)) return py::none();
    Operator& input = operator_of(c.input);
    if (!input.shape()) fail("[BUG] the input of " + operator_of(match_op).name_ + " has no shape");
    const ir::Shape shape = *input.shape();
    const double move = move_constant(c.input);
    for (py::handle op : {c.mul_scale, c.sub_one, c.exp, c.negate_back, c.relu, c.negate}) position_of(graph_ops, op);

    py::module_ layers_module = layers();
    py::object fused = new_operator(layers_module, "SeluNeg", py::str(operator_of(match_op).name_), py::dict(),
                                    reference_tracker);
    py::object constant = new_operator(layers_module, "Const", py::str(input.name_ + "_move_constant"),
                                       const_attrs(shape, {move}), reference_tracker);
    operator_of(constant).set_output_operators({&operator_of(fused)});
    operator_of(fused).set_input_operators({&operator_of(c.input), &operator_of(constant)});
    operator_of(fused).set_output_operators(operator_of(match_op).output_operators());
    host_operator(fused).set_inner_ops_field(py::list());

    // x reads the fused operator where it fed the first negation; the root's consumers
    // read the fused operator in the root's place.
    ir::replace_first_link(operator_of(c.input), ir::LinkSide::Outputs, &operator_of(c.negate), &operator_of(fused));
    for (py::handle consumer : output_ops(match_op))
        ir::replace_first_link(operator_of(consumer), ir::LinkSide::Inputs, &operator_of(match_op), &operator_of(fused));

    Operator& k = operator_of(constant);
    k.gen_shape();
    k.prepare_content();
    Operator& f = operator_of(fused);
    f.gen_shape();
    f.prepare_content();

    const py::ssize_t at = position_of(graph_ops, match_op);
    graph_ops.insert(at, fused);
    graph_ops.insert(at, constant);
    for (py::handle op : {c.mul_scale, c.sub_one, c.exp, c.negate_back, c.relu, c.negate}) remove_op(graph_ops, op);
    // The chain's constants leave the list once nothing else reads them.
    release_input(graph_ops, c.scale_const, c.mul_scale);
    release_input(graph_ops, c.one_const, c.sub_one);
    release_input(graph_ops, c.negate_back_const, c.negate_back);
    release_input(graph_ops, c.negate_const, c.negate);
    return fused;
}

py::object selu_pattern() {
    py::object any = any_op();
    py::object negate = node("Mul", {any, any});
    py::object relu = node("Relu", {negate});
    py::object negate_back = node("Mul", {relu, any});
    py::object exp = node("ExpTemp", {negate_back});
    py::object sub_one = node("Sub", {exp, any});
    return node("Mul", {sub_one, any});
}

}  // namespace

void bind_selu_fold(py::module_& m, py::handle base) {
    make_fold_class(m, base, "FoldFusedSubSelu", selu_pattern(),
                    "The negative branch of a split SELU, x -> Mul(-1) -> Relu -> Mul(-1) -> ExpTemp -> Sub(1) -> "
                    "Mul(-scale*alpha), becomes one SeluNeg operator reading x and a move constant; the positive "
                    "branch and the final subtraction stay.",
                    &replace_selu);
}

}  // namespace npu::graphdef_folds
