// What the fusion patterns of both TensorFlow fold modules share: the fold protocol
// (bind_fold_protocol.hpp, which torch_folds follows too), reading a matched chain, the checks a fold makes before it builds anything, the edits of the
// operator list, and the bias-add, batch-norm and SELU folds both lists hold. Header-only: no module links another.
//
// Every fold decides whether it applies before it creates an operator or changes a
// list, never removes an operator that still has consumers outside its match, and
// inserts what it creates behind every producer of it.
#pragma once

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "fusion/bind_fold_protocol.hpp"
#include "host/identity_list_host.hpp"
#include "host/python_host.hpp"
#include "fusion/graphdef_folds/fold_arithmetic.hpp"
#include "ir/graphdef_fields.hpp"
#include "lowering/stream_keys.hpp"
#include "host/ir_host.hpp"
#include "host/operator_list_host.hpp"

namespace npu::folds {

using ir::Operator;
inline Operator& operator_of(py::handle op) { return ir_operator(op); }

// ---- reading a chain ----
// The operators an operator reads and that read it, as new host lists (links are edited
// through the IR: `ir::replace_first_link`, `ir::remove_first_link`).
inline py::list input_ops(py::handle op) { return host_list_of(operator_of(op).input_operators()); }
inline py::list output_ops(py::handle op) { return host_list_of(operator_of(op).output_operators()); }
inline py::object input_at(py::handle op, size_t i) {
    py::list inputs = input_ops(op);
    if (i >= inputs.size())
        fail_index("[BUG] " + operator_of(op).name_ + " has no input " + std::to_string(i));
    return inputs[i];
}

// Whether the model names `op` as one of its outputs: the drivers give the named outputs
// their role before the folds run, so that a fold keeps what the user reads.
inline bool named_output(py::handle op) { return operator_of(op).io_type_ == ir::IoRole::Out; }

// Whether every consumer of `op` is `consumer`: the chain is the only reader of `op`.
inline bool feeds_only(py::handle op, py::handle consumer) {
    py::list outputs = output_ops(op);
    if (outputs.size() == 0) return false;
    for (py::handle o : outputs)
        if (!o.is(consumer)) return false;
    return true;
}

// ---- the operator list ----
inline py::ssize_t position_of(py::list graph_ops, py::handle op) {
    const py::ssize_t i = find_identical(graph_ops, op);
    if (i < 0) fail_value("[BUG] " + operator_of(op).name_ + " is not in the operator list");
    return i;
}
inline void remove_op(py::list graph_ops, py::handle op) {
    if (!remove_first_identical(graph_ops, op))
        fail_value("[BUG] " + operator_of(op).name_ + " is not in the operator list");
}
// Inserts `op` at `preferred`, or behind its last producer when one stands there or later,
// so producers stay before their consumers.
inline void insert_behind_producers(py::list graph_ops, py::handle op, py::ssize_t preferred) {
    py::ssize_t index = std::min<py::ssize_t>(preferred, static_cast<py::ssize_t>(graph_ops.size()));
    for (py::handle input : input_ops(op)) {
        const py::ssize_t at = find_identical(graph_ops, input);
        if (at >= index) index = at + 1;
    }
    graph_ops.insert(index, op);
}
// Moves `op` behind its last producer when one stands after it.
inline void settle_behind_producers(py::list graph_ops, py::handle op) {
    const py::ssize_t at = position_of(graph_ops, op);
    py::object keep = py::reinterpret_borrow<py::object>(op);
    if (PySequence_DelItem(graph_ops.ptr(), at) != 0) throw py::error_already_set();
    insert_behind_producers(graph_ops, keep, at);
}
// A constant input of an absorbed operator: the absorbed operator no longer reads it, and
// it leaves the list once nothing else does.
inline void release_input(py::list graph_ops, py::handle producer, py::handle absorbed) {
    Operator& source = operator_of(producer);
    ir::remove_first_link(source, ir::LinkSide::Outputs, &operator_of(absorbed));
    if (source.output_operators().empty() && !named_output(producer)) remove_first_identical(graph_ops, producer);
}

// ---- creating operators ----
inline py::object new_operator(py::handle layers, const char* type, py::object name, py::object attrs,
                               py::object reference_tracker) {
    py::object cls = layers.attr("OpsFactory").attr("get_op_by_type")(type);
    if (cls.is_none()) fail("[BUG] the operator factory has no class for " + std::string(type));
    return cls(name, attrs, reference_tracker);
}
// The attribute map of a float constant of `shape` holding `values` (one value repeats):
// the compile's own attribute records (graphdef_rewrite_core.node_attrs) over the NodeDef
// written here, its "value" tensor's float values packed as float32.
inline py::object const_attrs(const ir::Shape& shape, const std::vector<double>& values) {
    std::string dims, tensor, packed, value, entry, node;
    for (int64_t d : shape) {
        std::string dim;
        wire::put_varint_field(dim, graphdef::DIM_SIZE, static_cast<uint64_t>(d));
        wire::put_bytes_field(dims, graphdef::SHAPE_DIM, dim);
    }
    for (double v : values) {
        const float f = static_cast<float>(v);
        char raw[sizeof f];
        std::memcpy(raw, &f, sizeof f);
        packed.append(raw, sizeof raw);
    }
    wire::put_varint_field(tensor, graphdef::TENSOR_DTYPE, 1);  // DT_FLOAT
    wire::put_bytes_field(tensor, graphdef::TENSOR_SHAPE, dims);
    wire::put_bytes_field(tensor, graphdef::TENSOR_FLOAT_VAL, packed);
    wire::put_bytes_field(value, graphdef::ATTR_TENSOR, tensor);
    wire::put_bytes_field(entry, graphdef::ENTRY_KEY, "value");
    wire::put_bytes_field(entry, graphdef::ENTRY_VALUE, value);
    wire::put_bytes_field(node, graphdef::NODE_ATTR, entry);
    return import("npu_compiler.platform.graphdef_rewrite_core").attr("node_attrs")(py::bytes(node));
}

// ---- the bias-add folds of both modules ----
// The chain, consumer last: [relu ->] biasadd -> inner (convolution or matrix multiply).
struct BiasAddChain {
    py::object root, relu, biasadd, inner, bias, data, weights;
};
inline BiasAddChain biasadd_chain(py::handle match_op, bool with_relu) {
    BiasAddChain c;
    c.root = py::reinterpret_borrow<py::object>(match_op);
    if (with_relu) c.relu = c.root;
    c.biasadd = with_relu ? input_at(match_op, 0) : c.root;
    c.inner = input_at(c.biasadd, 0);
    c.bias = input_at(c.biasadd, 1);
    c.data = input_at(c.inner, 0);
    c.weights = input_at(c.inner, 1);
    return c;
}
// The absorbed operators feed nothing outside the chain and are no output the model names,
// and the bias is known while compiling: the fused command reads it from the weights, so a
// bias computed at run time leaves the BiasAdd an element-wise step of its own.
inline bool biasadd_chain_is_private(const BiasAddChain& c) {
    if (c.relu && (!feeds_only(c.biasadd, c.relu) || named_output(c.biasadd))) return false;
    if (named_output(c.inner) || !operator_of(c.bias).is_content_prepared()) return false;
    return feeds_only(c.inner, c.biasadd);
}
// A convolution with a dilation that the depthwise command would run (a depthwise one, or
// a Conv2D its shape step gave that command: one input channel, no padding), which has no
// dilation: it is left unfused, so that its refusal names it, not the bias add whose name
// the fused operator would take.
inline bool dilated_depthwise(const BiasAddChain& c) {
    const Operator& inner = operator_of(c.inner);
    const ir::ConvFields* f = inner.conv_fields();
    if (!f || f->dilations.size() != 4 || (f->dilations[1] == 1 && f->dilations[2] == 1)) return false;
    return inner.type_ == "DepthwiseConv2dNative" || (inner.type_ == "Conv2D" && inner.cmd_op == "DepthwiseConv2d");
}
// A fused operator named like the root, configured by the inner operator's attributes,
// reading [data, weights, bias], feeding the root's consumers, shaped.
inline py::object build_biasadd_fused(py::handle layers, const BiasAddChain& c, const char* fused_type,
                                      py::object reference_tracker) {
    py::object fused = new_operator(layers, fused_type, py::str(operator_of(c.root).name_),
                                    host_operator(c.inner).attrs_field(), reference_tracker);
    Operator& made = operator_of(fused);
    made.set_input_operators({&operator_of(c.data), &operator_of(c.weights), &operator_of(c.bias)});
    made.set_output_operators(operator_of(c.root).output_operators());
    return fused;
}
// Puts `fused` in the chain's place, in the links and in the list.
inline void rewire_biasadd(py::handle graph_edit, py::list graph_ops, const BiasAddChain& c, py::handle fused) {
    py::list absorbed, producers;
    absorbed.append(c.root);
    if (c.relu) absorbed.append(c.biasadd);
    absorbed.append(c.inner);
    producers.append(c.data);
    producers.append(c.weights);
    producers.append(c.bias);
    for (py::handle op : absorbed) position_of(graph_ops, op);
    graph_edit.attr("replace_ops")(absorbed, producers, output_ops(c.root), fused);
    // In the inner operator's place, behind every producer.
    graph_ops.insert(position_of(graph_ops, c.inner), fused);
    for (py::handle op : absorbed) remove_op(graph_ops, op);
    settle_behind_producers(graph_ops, fused);
}

// The host entries of a bias-add fold: `gen_name(match_op, fused_op_type,
// reference_tracker)` builds the fused operator with `build`; `replace_name(graph_ops,
// match_op, fused_op)` puts it in place with the module's `graph_edit` when `fits` accepts
// the chain, and says whether it did.
using BuildBiasAddFused = py::object (*)(const BiasAddChain&, const char* fused_type, py::object reference_tracker);
using BiasAddChainFits = bool (*)(const BiasAddChain&);
inline void def_biasadd_entries(py::module_& m, const char* gen_name, const char* replace_name, bool with_relu,
                                BuildBiasAddFused build, BiasAddChainFits fits, py::object (*graph_edit)()) {
    m.def(gen_name, [with_relu, build](py::object match_op, const char* fused_op_type, py::object reference_tracker) {
        return build(biasadd_chain(match_op, with_relu), fused_op_type, reference_tracker);
    }, py::arg("match_op"), py::arg("fused_op_type"), py::arg("reference_tracker"));
    m.def(replace_name, [with_relu, fits, graph_edit](py::list graph_ops, py::object match_op, py::object fused_op) {
        const BiasAddChain c = biasadd_chain(match_op, with_relu);
        if (!fits(c)) return false;
        rewire_biasadd(graph_edit(), graph_ops, c, fused_op);
        return true;
    }, py::arg("graph_ops"), py::arg("match_op"), py::arg("fused_op"));
}

// ---- the batch-norm folds of both modules ----
// A five-input FusedBatchNorm becomes a three-input one whose scale and offset are folded
// from scale, offset, mean, variance and epsilon. The folded values go into new constants
// of the fold's own: a parameter's values are never rewritten, whoever else reads them.
inline py::object fold_batch_norm_op(py::handle layers, py::list graph_ops, py::object match_op,
                                     py::object reference_tracker) {
    Operator& bn = operator_of(match_op);
    py::list inputs = input_ops(match_op);
    if (inputs.size() != 5) fail("[BUG] " + bn.name_ + " FusedBatchNorm must have 5 inputs to fold");
    std::vector<py::object> in;
    for (py::handle input : inputs) in.push_back(py::reinterpret_borrow<py::object>(input));
    for (size_t i = 1; i < 5; ++i)
        if (!operator_of(in[i]).is_content_prepared()) return py::none();  // nothing known to fold
    py::object attrs = host_operator(match_op).attrs_field();
    const double epsilon = PyMapping_Check(attrs.ptr()) && attrs.contains("epsilon")
                               ? to_double(item(attrs, "epsilon").attr("f"), "epsilon")
                               : 0.001;
    const FoldedNorm folded = folded_norm(operator_of(in[1]).values(), operator_of(in[2]).values(),
                                          operator_of(in[3]).values(), operator_of(in[4]).values(), epsilon, bn.name_);
    // A parameter this batch norm alone reads, in one role, that is no output the model
    // names and no part of another's block, leaves the list with the fold: its constant
    // takes its place there, so the weights keep their order. Any other stays where it is
    // and the constant goes before the batch norm.
    auto own = [&](size_t role) {
        if (!feeds_only(in[role], match_op) || output_ops(in[role]).size() != 1 || named_output(in[role]))
            return false;
        if (lower::partial_view(operator_of(in[role]))) return false;
        for (size_t i = 0; i < 5; ++i)
            if (i != role && in[i].is(in[role])) return false;
        return true;
    };
    auto store = [&](size_t role, const std::vector<double>& values, const char* suffix) -> py::object {
        Operator& param = operator_of(in[role]);
        const ir::Shape shape = param.shape() ? *param.shape() : ir::Shape{static_cast<int64_t>(values.size())};
        py::object constant = new_operator(layers, "Const", py::str(bn.name_ + suffix), const_attrs(shape, values),
                                           reference_tracker);
        Operator& c = operator_of(constant);
        c.gen_shape();
        c.prepare_content();
        c.set_output_operators({&bn});
        graph_ops.insert(position_of(graph_ops, own(role) ? in[role] : match_op), constant);
        return constant;
    };
    py::object scale = store(1, folded.scale, "/folded_scale");
    py::object offset = store(2, folded.offset, "/folded_offset");
    bn.set_input_operators({&operator_of(in[0]), &operator_of(scale), &operator_of(offset)});
    // The parameters it no longer reads lose it as a consumer, and leave the list once unread.
    release_input(graph_ops, in[1], match_op);
    release_input(graph_ops, in[2], match_op);
    release_input(graph_ops, in[3], match_op);
    release_input(graph_ops, in[4], match_op);
    return match_op;
}

// The fold class of the five-input FusedBatchNorm, replaced by `replace`.
inline py::object make_batch_norm_fold_class(py::module_& m, py::handle base, ReplaceFunc replace) {
    py::object any = any_op();
    return make_fold_class(m, base, "FoldFusedBatchNorm", node("FusedBatchNorm", {any, any, any, any, any}),
                           "A five-input FusedBatchNorm reads its data and a scale and offset folded from scale, "
                           "offset, mean, variance and epsilon.",
                           replace);
}

// ---- the SELU folds of both modules ----
// The negative branch of a split SELU (the load's SELU split writes it),
//   x -> Mul(-1) -> Relu -> Mul(-1) -> ExpTemp -> Sub(1) -> Mul(-scale * alpha),
// becomes one SeluNeg operator reading x and a move constant that shifts the branch into
// the look-up table's range; the positive branch and the final subtraction stay.
// Every element of the constant `op` equals `expected` (a constant without elements passes).
inline bool holds_only(py::handle op, double expected) {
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

inline SeluChain selu_chain_of(py::handle match_op) {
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

inline bool selu_chain_fits(const SeluChain& c) {
    if (!holds_only(c.scale_const, SELU_NEG_SCALE_ALPHA) || !holds_only(c.one_const, 1.0) ||
        !holds_only(c.negate_back_const, -1.0) || !holds_only(c.negate_const, -1.0))
        return false;
    // The inner operators feed only the next operator of the chain.
    return feeds_only(c.sub_one, c.mul_scale) && feeds_only(c.exp, c.sub_one) && feeds_only(c.negate_back, c.exp) &&
           feeds_only(c.relu, c.negate_back) && feeds_only(c.negate, c.relu);
}

// The fraction length `Q` is the IR's field of the calibrated operator.
inline double selu_move_constant_of(py::handle input) {
    const bool quant_info = py::bool_(config_attr("QUANT_INFO"));
    if (!quant_info) return selu_move_constant(false, 0);
    const std::optional<int64_t>& q = ir_operator(input).q_;
    // a compile of a model no calibration ran over has no formats: the setting is the user's
    if (!q)
        fail("[ERROR] setting QUANT_INFO is true, but " + ir_operator(input).name_ +
             ", the input of a Selu, has no fixed-point format (Q): QUANT_INFO places the Selu's move constant by the "
             "formats a calibration found; compile without QUANT_INFO");
    return selu_move_constant(true, *q);
}

inline py::object fold_selu_chain(py::handle layers_module, py::list graph_ops, py::object match_op,
                                  py::object reference_tracker) {
    const SeluChain c = selu_chain_of(match_op);
    if (!selu_chain_fits(c)) return py::none();
    Operator& input = operator_of(c.input);
    if (!input.shape()) fail("[BUG] the input of " + operator_of(match_op).name_ + " has no shape");
    const ir::Shape shape = *input.shape();
    const double move = selu_move_constant_of(c.input);
    for (py::handle op : {c.mul_scale, c.sub_one, c.exp, c.negate_back, c.relu, c.negate}) position_of(graph_ops, op);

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

inline py::object selu_pattern() {
    py::object any = any_op();
    py::object negate = node("Mul", {any, any});
    py::object relu = node("Relu", {negate});
    py::object negate_back = node("Mul", {relu, any});
    py::object exp = node("ExpTemp", {negate_back});
    py::object sub_one = node("Sub", {exp, any});
    return node("Mul", {sub_one, any});
}

// The fold class of the split SELU's negative branch, replaced by `replace`.
inline py::object make_selu_fold_class(py::module_& m, py::handle base, ReplaceFunc replace) {
    return make_fold_class(m, base, "FoldFusedSubSelu", selu_pattern(),
                           "The negative branch of a split SELU, x -> Mul(-1) -> Relu -> Mul(-1) -> ExpTemp -> Sub(1) -> "
                           "Mul(-scale*alpha), becomes one SeluNeg operator reading x and a move constant; the positive "
                           "branch and the final subtraction stay.",
                           replace);
}

}  // namespace npu::folds
