// The value records of a PyTorch compile at the host's edge: the inputs', parameters' and
// constants' records seeded, then each node's record computed from its inputs' in graph
// order, a refused record collected (refusal_collection.hpp) so that the walk goes on.
#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "archive_check.hpp"
#include "bind_torch_nodes.hpp"
#include "common/quoted_text.hpp"
#include "host/torchscript_node_host.hpp"
#include "input_layout.hpp"

namespace npu::torch_driver {
namespace {

bool names_in(py::handle names, const std::string& name) {
    for (py::handle n : names)
        if (text(n) == name) return true;
    return false;
}

bool is_tensor(py::handle v) { return py::isinstance(v, import("torch").attr("Tensor")); }

// Refuses a name of CHANNEL_LAST_INPUTS that is none of the model's inputs (`known`: each
// input's forward argument and the name the user gave it), listing the inputs.
void check_channel_last_names(py::handle listed, const std::vector<std::string>& known,
                              const std::vector<std::string>& arguments) {
    std::string unknown, shown;
    for (py::handle n : listed)
        if (std::find(known.begin(), known.end(), text(n)) == known.end())
            unknown += (unknown.empty() ? "\"" : ", \"") + escaped(text(n), '"') + "\"";
    if (unknown.empty()) return;
    for (const std::string& a : arguments) shown += (shown.empty() ? "\"" : ", \"") + escaped(a, '"') + "\"";
    fail("[ERROR] CHANNEL_LAST_INPUTS names no input of the model: " + unknown + "; its forward arguments are " +
         (shown.empty() ? std::string("none") : shown));
}

// The record of a tensor known now: its contents as an array and its size.
py::dict tensor_record(py::handle tensor) {
    py::dict record;
    record["value"] = tensor.attr("detach")().attr("cpu")().attr("numpy")();
    record["shape"] = py::list(tensor.attr("size")());
    return record;
}

py::dict plain_record(py::object value) {
    py::dict record;
    record["value"] = std::move(value);
    record["shape"] = py::none();
    return record;
}



// Records of the nodes the driver reads itself, met in graph order: a list bundles its
// pieces' values and names them (a GRU's weight list expands into its tensors through the
// names), a tuple names its pieces, an unpacked piece forwards the piece it is.
void record_structural(Compile& c, py::handle node, const std::string& kind) {
    py::dict records = c.records();
    if (kind == "prim::ListConstruct" || kind == "prim::TupleConstruct") {
        py::list values, names;
        for (py::handle v : inputs_of(node)) {
            const std::string n = debug_name(v);
            names.append(py::str(n));
            values.append(records.contains(py::str(n)) ? item(records[py::str(n)], "value") : py::none());
        }
        py::dict record = plain_record(kind == "prim::ListConstruct" ? py::object(values) : py::object(py::none()));
        record["names"] = names;
        records[py::str(debug_name(outputs_of(node)[0]))] = record;
    } else if (kind == "prim::ListUnpack" || kind == "prim::TupleUnpack") {
        const std::string source = debug_name(inputs_of(node)[0]);
        py::object whole = item(records, source.c_str());
        py::list pieces = outputs_of(node);
        for (size_t i = 0; i < pieces.size(); ++i) {
            py::dict record;
            if (whole.contains("names")) {
                py::object piece = py::list(whole["names"])[i];
                py::object of_piece = item(records, text(piece).c_str());
                record["value"] = item(of_piece, "value");
                record["shape"] = item(of_piece, "shape");
                record["ref_op_name"] = piece;
            } else {
                py::object value = item(whole, "value");
                record = plain_record(value.is_none() ? py::object(py::none()) : py::object(py::list(value)[i]));
            }
            records[py::str(debug_name(pieces[i]))] = record;
        }
    }
}



bool is_number(py::handle value) { return PyLong_CheckExact(value.ptr()) || PyFloat_CheckExact(value.ptr()); }

// `c - x` with a Python number c traces to aten::rsub(x, c): the uses of `uses` that read
// the number as the second input of such a node, the constant operand of a subtraction.
std::vector<ValueUse> subtractions(const std::vector<ValueUse>& uses) {
    std::vector<ValueUse> subtracted;
    for (const ValueUse& use : uses)
        if (kind_of(use.user) == "aten::rsub" && use.offset == 1) subtracted.push_back(use);
    return subtracted;
}

py::object one_value_tensor(py::handle number) {
    return import("torch").attr("tensor")(number, py::arg("dtype") = import("torch").attr("float32"));
}

void record_constant(py::dict records, py::dict param_vars, py::str name, py::handle value) {
    const bool tensor = is_tensor(value);
    py::dict record = tensor ? tensor_record(value) : plain_record(py::reinterpret_borrow<py::object>(value));
    records[name] = record;
    if (tensor) param_vars[name] = record;
}

// The names of the values that aten::rsub nodes of `nodes` (of `kinds`) read as their second
// input: the numbers among them are the constant operands of subtractions.
std::set<std::string> subtracted_values(py::list nodes, const std::vector<std::string>& kinds) {
    std::set<std::string> names;
    for (size_t i = 0; i < kinds.size(); ++i) {
        if (kinds[i] != "aten::rsub") continue;
        py::list inputs = inputs_of(nodes[i]);
        if (inputs.size() > 1) names.insert(debug_name(inputs[1]));
    }
    return names;
}

// The records of the constant node `node`. A number that only subtractions read as their
// constant operand (`subtracted_names` names the values subtractions read so) is held as a
// one-value tensor. One that other nodes read too (one constant the graph holds for an
// upsample's scale and a subtraction's operand that equal it): the subtractions read a
// constant node of their own beside it, placed right after it, which is held as a one-value
// tensor while the other readers read the number. The uses of any other number are left
// unread (a number the graph pools is read by thousands of nodes).
void record_constant_node(py::handle graph, py::handle node, const std::set<std::string>& subtracted_names,
                          py::dict records, py::dict param_vars) {
    py::object out = node.attr("output")();
    const std::string text_name = debug_name(out);
    py::str name(text_name);
    py::object value = out.attr("toIValue")();
    if (!is_number(value) || !subtracted_names.count(text_name)) return record_constant(records, param_vars, name, value);
    const std::vector<ValueUse> uses = value_uses(out), subtracted = subtractions(uses);
    if (subtracted.empty()) return record_constant(records, param_vars, name, value);
    if (subtracted.size() == uses.size()) return record_constant(records, param_vars, name, one_value_tensor(value));
    record_constant(records, param_vars, name, value);
    py::object own = graph.attr("create")("prim::Constant");
    own.attr("copyAttributes")(node);
    own.attr("insertAfter")(node);
    own.attr("output")().attr("setType")(out.attr("type")());
    for (const ValueUse& use : subtracted) use.user.attr("replaceInput")(use.offset, own.attr("output")());
    record_constant(records, param_vars, py::str(debug_name(own.attr("output")())), one_value_tensor(value));
}

}  // namespace

void seed_records(Compile& c) {
    py::handle input_data = c.input_data;
    py::object graph = c.field("graph");
    py::dict records = c.records(), param_vars = c.field("_param_vars");
    py::dict inputs = model_inputs(c, graph);
    int64_t index = 0;
    std::vector<std::string> known, arguments;
    for (auto [name, pair] : inputs) {
        py::object value = py::list(graph.attr("inputs")())[index + (is_module_graph(graph) ? 1 : 0)];
        const std::string arg = text(torch_utils().attr("argument_name")(value));
        py::tuple configured_pair = py::reinterpret_borrow<py::tuple>(pair);
        const std::string configured = text(configured_pair[0]);
        known.insert(known.end(), {arg, configured});
        arguments.push_back(arg);
        py::object described = configured_pair[1];
        if (py::isinstance<py::dict>(described)) described = item(described, "shape");
        py::object given = !input_data.is_none() && input_data.contains(py::str(arg)) ? input_data[py::str(arg)]
                                                                                      : described;
        const Shape shape = to_int_vector(given, "input dimension");
        const bool channel_last =
            names_in(c.settings().channel_last, arg) || names_in(c.settings().channel_last, configured);
        const InputLayout layout = input_layout(arg, shape, channel_last);
        py::dict record = plain_record(py::none());
        record["shape"] = to_list(shape);
        record["index"] = index++;
        record["npu_input_shape"] = to_list(layout.npu_shape);
        record["transpose_dim"] = layout.transpose_dim ? py::object(to_list(*layout.transpose_dim)) : py::object(py::none());
        records[name] = record;
    }
    check_channel_last_names(c.settings().channel_last, known, arguments);
    py::object state = c.field("script_module").attr("state_dict")();
    py::dict parameters = torch_utils().attr("gen_getattr_full_name_dict")(graph, state);
    py::list nodes = nodes_of(c);
    std::vector<std::string> kinds;
    kinds.reserve(nodes.size());
    for (py::handle node : nodes) kinds.push_back(kind_of(node));
    const std::set<std::string> subtracted = subtracted_values(nodes, kinds);
    for (size_t i = 0; i < kinds.size(); ++i) {
        py::handle node = nodes[i];
        if (kinds[i] == "prim::Constant") {
            record_constant_node(graph, node, subtracted, records, param_vars);
            continue;
        }
        if (kinds[i] != "prim::GetAttr") continue;
        py::str name(debug_name(node.attr("output")()));
        if (!parameters.contains(name)) continue;  // a submodule: read only through its attributes
        py::dict record = tensor_record(state[parameters[name]]);
        records[name] = record;
        param_vars[name] = record;
        c.parameter_of[name] = parameters[name];
    }
}


namespace {

// The shapes of a node's tensor inputs as their records give them: "[1, 4, 8, 8], [8]".
std::string input_shapes_text(py::dict records, py::handle node) {
    std::string out;
    for (py::handle v : inputs_of(node)) {
        py::str name(debug_name(v));
        if (!records.contains(name)) continue;
        py::object shape = item(records[name], "shape");
        if (!shape.is_none()) out += (out.empty() ? "" : ", ") + text(shape);
    }
    return out;
}

// The operands a fused reader reads while compiling (its weights and per-channel
// constants), by their place among the node's inputs and their name in torch's schema.
struct FusedOperand {
    const char* kind;
    size_t input;
    const char* name;
};
constexpr FusedOperand FUSED_OPERANDS[] = {
    {"aten::_convolution", 1, "weight"}, {"aten::_convolution", 2, "bias"},  {"aten::batch_norm", 1, "weight"},
    {"aten::batch_norm", 2, "bias"},     {"aten::batch_norm", 3, "running_mean"}, {"aten::batch_norm", 4, "running_var"},
    {"aten::prelu", 1, "weight"},        {"aten::linear", 1, "weight"},       {"aten::linear", 2, "bias"},
};

// The first operand of a fused reader that is a tensor computed at run time (a record with
// a shape and no value), or null.
const char* run_time_operand(py::dict records, py::handle node, const std::string& kind) {
    const py::list inputs = inputs_of(node);
    for (const FusedOperand& f : FUSED_OPERANDS) {
        if (kind != f.kind || f.input >= inputs.size()) continue;
        py::str name(debug_name(inputs[f.input]));
        if (!records.contains(name)) continue;
        py::object record = records[name];
        if (!item(record, "shape").is_none() && item(record, "value").is_none()) return f.name;
    }
    return nullptr;
}

// The record of a node computed from its inputs' records; a failure that is not the
// compiler's own line ends the compile naming the node: an input no record gives (a
// value the model neither computes nor holds), or torch's refusal of the values, its
// first line labelled as torch's.
py::object evaluated_record(const Compile& c, py::dict records, py::handle node, const std::string& kind) {
    try {
        return ops_factory().attr("gen_op_info")(kind, node, records);
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_MemoryError) || e.matches(PyExc_KeyboardInterrupt)) throw;
        const std::string why = text(e.value());
        const MessageKind said = message_kind(why);
        if (said == MessageKind::refusal || said == MessageKind::bug) throw;
        const std::string named = "[ERROR] " + node_text(place_of(c, node));
        py::tuple args = e.value().attr("args");
        if (e.matches(PyExc_KeyError) && py::len(args) == 1)
            throw CompileExit(named + " reads \"" + escaped(text(args[0]), '"') +
                              "\", which is no parameter, constant or computed value of the model");
        // torch computes the record from the values of the operands the NPU reads while
        // compiling: one computed at run time is the cause
        if (const char* operand = run_time_operand(records, node, kind))
            throw CompileExit(named + " reads its " + operand +
                              " computed at run time, where the NPU reads it while compiling: give a parameter or a "
                              "constant");
        const std::string shapes = input_shapes_text(records, node);
        throw CompileExit(named + " cannot be evaluated on " +
                          (shapes.empty() ? std::string("its inputs") : "inputs of shapes " + shapes) +
                          ": torch says " + first_line_quoted(why));
    }
}

}  // namespace

namespace {

// A GRU's record under its two output names joined with "_", where its converter reads it;
// each output's own name forwards to the record of that output alone (the sequence, the
// final states), so that a reader of one output reads that output and not both.
void file_gru_records(py::dict records, py::list outs, py::handle record) {
    std::string joined;
    for (py::handle v : outs) joined += (joined.empty() ? "" : "_") + debug_name(v);
    records[py::str(joined)] = record;
    py::list names(item(record, "names"));
    for (size_t i = 0; i < outs.size() && i < names.size(); ++i) {
        py::object piece = item(records, text(names[i]).c_str());
        py::dict forward;
        forward["value"] = item(piece, "value");
        forward["shape"] = item(piece, "shape");
        forward["ref_op_name"] = names[i];
        records[py::str(debug_name(outs[i]))] = forward;
    }
}

}  // namespace


// In graph order. A node of a refused kind, a node whose record is refused and every node
// that reads a value either leaves without a record go without one (and are not converted);
// a refusal of a record joins the refusals listed once every node is converted, so that the
// walk goes on past it. Any other failure ends the compile at once, after the refusals met
// before it.
void infer_records(Compile& c) {
    py::dict records = c.records();
    std::optional<KindCheck> kinds;
    if (c.kinds_refused) kinds.emplace(kind_check({}));
    size_t at = 0;
    for (py::handle node : nodes_of(c)) {
        const size_t here = at++;
        const std::string kind = kind_of(node);
        if ((kinds && note_refused_kinds(c, *kinds, node, here)) ||
            (c.refusals.any_unrecorded() && c.refusals.reads_unrecorded(debug_names(inputs_of(node))))) {
            c.refusals.unrecord(debug_names(outputs_of(node)));
            continue;
        }
        if (is_structural_kind(kind)) {
            record_structural(c, node, kind);
            continue;
        }
        py::object record;
        try {
            record = at_node(c, node, [&] { return evaluated_record(c, records, node, kind); });
        } catch (py::error_already_set& e) {
            if (!is_refusal(e)) {
                print_refusals_before(c, node);
                throw;
            }
            c.failed_node = py::none();
            collect_refusal(c, here, node, e);
            c.refusals.unrecord(debug_names(outputs_of(node)));
            continue;
        } catch (const CompileExit&) {
            print_refusals_before(c, py::none());
            throw;
        }
        py::list outs = outputs_of(node);
        if (kind == "aten::gru") {
            file_gru_records(records, outs, record);
            continue;
        }
        records[py::str(debug_name(outs[0]))] = record;
    }
}

}  // namespace npu::torch_driver
