// The front-end passes of a PyTorch compile at the host's edge, from the checks before
// anything runs to a linked, shaped operator list with its layout permutes and output
// copies. TorchScript objects and the operators are host objects, read here; the passes'
// decisions are the plain files beside (input_shape_check, refusal_collection,
// output_names, layout_permute_placement); the model constants as their readers read them
// are bind_constant_layouts.cpp.
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bind_constant_layouts.hpp"
#include "bind_node_arguments.hpp"
#include "bind_torch_nodes.hpp"
#include "input_layout.hpp"
#include "input_shape_check.hpp"
#include "layout_permute_placement.hpp"
#include "output_names.hpp"
#include "pipeline/driver_passes/bind_graph_release.hpp"
#include "pipeline/passes/passes.hpp"
#include "torch/torch_layers/bind_operation_base.hpp"

namespace npu::torch_driver {
namespace {

using torch_ops::Operation;
using torch_ops::operation_of;

}  // namespace

// A refused kind does not end the compile here: nothing runs the model from now on (no pass
// of the optimiser, which runs it), and the walk over the nodes lists the refused kinds with
// every refusal of the nodes it knows (create_operators).
void check_node_kinds(Compile& c) { c.kinds_refused = !kind_lines(c, rewritten_kinds(c)).empty(); }

namespace {

// How the graph reads each value's size back, by the value's name: a trace keeps the
// dimensions read free.
std::map<std::string, SizeReads> size_reads(const Compile& c) {
    std::map<std::string, SizeReads> reads;
    for (py::handle node : nodes_of(c)) {
        if (kind_of(node) != "aten::size") continue;
        py::list args = inputs_of(node);
        SizeReads& read = reads[debug_name(args[0])];
        py::object dim = py::len(args) < 2 ? py::object(py::none()) : args[1].attr("toIValue")();
        if (py::isinstance<py::int_>(dim)) read.dims.insert(dim.cast<int64_t>());
        else read.whole = true;
    }
    return reads;
}

void check_given_shapes(Compile& c) {
    py::object graph = c.field("graph");
    py::dict inputs = model_inputs(c, graph);
    py::object traced = torch_utils().attr("traced_input_shapes")(c.field("script_module"), c.settings().model_path);
    py::list values(graph.attr("inputs")());
    const size_t first = is_module_graph(graph) ? 1 : 0;
    const std::map<std::string, SizeReads> reads = size_reads(c);
    std::vector<TracedInput> checked;
    size_t index = 0;
    for (auto [name, pair] : inputs) {
        TracedInput in;
        in.name = text(torch_utils().attr("argument_name")(values[first + index]));
        py::object described = py::reinterpret_borrow<py::tuple>(pair)[1];
        if (py::isinstance<py::dict>(described)) described = item(described, "shape");
        py::handle input_data = c.input_data;
        py::object given = !input_data.is_none() && input_data.contains(py::str(in.name)) ? input_data[py::str(in.name)]
                                                                                         : described;
        // a dimension past 64 bits is the user's to change: refused in one line
        in.given = to_int_vector(given, ("[ERROR] --input " + in.name + " dimension").c_str());
        if (!traced.is_none() && index < py::len(traced) && !py::list(traced)[index].is_none())
            in.traced = to_int_vector(py::list(traced)[index], "traced dimension");
        auto read = reads.find(text(name));
        if (read != reads.end() && in.traced) in.read_sizes = read_dimensions(read->second, in.traced->size());
        checked.push_back(std::move(in));
        ++index;
    }
    try {
        check_traced_inputs(checked, "--input");
    } catch (const std::invalid_argument& e) {
        throw CompileExit(e.what());
    }
}

}  // namespace

void check_input_shapes(Compile& c) {
    try {
        check_given_shapes(c);
    } catch (const CompileExit&) {
        // refused kinds come first, as they would had the kind check ended the compile
        if (c.kinds_refused) refuse(kind_lines(c, rewritten_kinds(c)));
        throw;
    }
}

namespace {

// A converter's refusal `message` of `node` on one line with the node and its place.
std::string line_naming(const Compile& c, py::handle node, std::string message) {
    const std::string tag = "[ERROR] ";
    if (message.compare(0, tag.size(), tag) == 0) message.erase(0, tag.size());
    return tag + node_text(place_of(c, node)) + ": " + message;
}

// The converter of `node`; none when it refused the node, whose refusal is collected: an
// argument the converter does not honour (bind_node_arguments.hpp) is refused before it
// runs, and a refusal the converter marks "in_one_line" is worded on one line with the
// node. Any other failure ends the compile at once, after the refusals met before it.
py::object converted_or_refused(Compile& c, py::handle node, const std::string& kind, size_t at) {
    if (const std::optional<std::string> refused = argument_refusal(c, node, kind)) {
        collect_line_refusal(c, at, node, *refused);
        return py::none();
    }
    try {
        return ops_factory().attr("convert_and_create_op")(kind, node, c.records());
    } catch (py::error_already_set& e) {
        if (!is_refusal(e)) {
            print_refusals_before(c, node);
            throw;
        }
        if (py::hasattr(e.value(), "in_one_line")) collect_line_refusal(c, at, node, line_naming(c, node, text(e.value())));
        else collect_refusal(c, at, node, e);
        return py::none();
    }
}

// The refusal an optimiser's pass made of `node` and left it for (none: none), collected
// where the walk meets it, in place of the node's conversion.
bool collected_pass_refusal(Compile& c, py::handle node, size_t at) {
    if (c.pass_refusals.empty()) return false;
    const std::vector<std::string> names = debug_names(outputs_of(node));
    if (names.empty()) return false;
    auto it = c.pass_refusals.find(names.front());
    if (it == c.pass_refusals.end()) return false;
    PyErr_SetString(PyExc_AssertionError, it->second.c_str());
    py::error_already_set refusal;
    collect_refusal(c, at, node, refusal);
    return true;
}

}  // namespace

void create_operators(Compile& c) {
    py::object graph = c.field("graph");
    py::list placeholders = ops_factory().attr("convert_and_create_placeholder_ops")(
        graph.attr("param_node")(), c.records(), is_module_graph(graph));
    py::dict param_vars = c.field("_param_vars");
    ConstantLayouts constants(c, param_vars);
    py::list ops;
    for (py::handle op : placeholders) ops.append(op);
    for (py::handle op : constants.constants()) ops.append(op);
    py::object table = ops_factory().attr("TORCH_ATEN_OPS_MAP");
    // Every node is converted before a refusal ends the compile: the user meets all that the
    // converters refuse at once, with the refused kinds and records (a node without a record
    // is not converted).
    size_t at = 0;
    for (py::handle node : nodes_of(c)) {
        const size_t here = at++;
        const std::string kind = kind_of(node);
        if (is_structural_kind(kind) || !table.contains(py::str(kind)) ||
            c.refusals.unrecorded(debug_names(outputs_of(node))) || item(table[py::str(kind)], "func").is_none())
            continue;
        if (collected_pass_refusal(c, node, here)) continue;
        py::object op = converted_or_refused(c, node, kind, here);
        // the constants made for `op` alone go in front of it
        constants.after(op, torch_ops::tables::node_kind(kind), ops);
        if (op.is_none()) continue;
        c.node_of.insert(&ir_operator(op), py::reinterpret_borrow<py::object>(node));
        ops.append(op);
    }
    if (c.kinds_refused || c.refusals.has_nodes()) refuse_all(c);
    ops = constants.settle(ops);
    c.set_field("_ops", ops);
    c.set_field("_input_ops", placeholders);
    // A compile that keeps no graph reads nothing of the module from here on, and a
    // constant's values only through its operator: the module and the records' views of
    // the weights go, so that each weight goes as its operator lets its values go.
    if (c.keeps_graph()) return;
    c.released_module_names = module_names(c.field("script_module"));
    c.set_field("script_module", py::none());
    for (py::handle op : constants.constants()) param_vars[op.attr("name")][py::str("value")] = py::none();
}

namespace {

// `reader` reads `producer`: one link on each side.
void link(ir::Operator& producer, ir::Operator& reader) { producer.output_links().emplace_back(&reader); }

// The names the operators and the model's outputs read.
std::set<std::string> names_read(Compile& c) {
    std::set<std::string> read = returned_names(c);
    for (py::handle op : c.ops())
        for (py::handle n : operation_of(op).input_names_) read.insert(text(n));
    return read;
}

// One view per output of a multi-output operator (a GRU's outputs, a Split's pieces) that
// an operator or a model output reads, named as the output (the name its readers resolve
// to: "<split>_output_<k>_split" for a piece) and placed right behind its operator; the
// outputs no one reads get none.
void add_output_views(Compile& c) {
    const std::set<std::string> read = names_read(c);
    py::list ops = c.ops(), placed;
    bool added = false;
    for (py::handle op : ops) {
        placed.append(op);
        const Operation& multi = operation_of(op);
        const char* view = output_view_type(multi.type_);
        if (!view) continue;
        py::list names(item(multi.attrs_, "output_tensor_names"));
        py::list shapes = multi.attrs_.contains("op_torch_shape") ? py::list(multi.attrs_["op_torch_shape"]) : py::list();
        for (size_t k = 0; k < names.size(); ++k) {
            if (!read.count(text(names[k]))) continue;
            py::dict attrs;
            attrs["sub_index"] = k;
            attrs["op_torch_shape"] = k < shapes.size() ? py::object(shapes[k]) : py::object(py::none());
            py::list reads;
            reads.append(py::str(multi.name_));
            placed.append(npu_factory().attr("create_op_directly")(view, names[k], reads, attrs));
            added = true;
        }
    }
    if (added) c.set_field("_ops", placed);
}

}  // namespace

void link_operators(Compile& c) {
    add_output_views(c);
    py::list ops = c.ops();
    auto named = by_name(ops);
    py::list made;  // the constants of computed values no operator gives, in front of the rest
    for (py::handle op : ops) {
        Operation& reader = operation_of(op);
        std::vector<ir::Operator*> inputs;
        for (py::handle n : reader.input_names_) {
            auto it = named.find(text(n));
            if (it == named.end()) {
                py::object constant = computed_value_constant(c, text(n));
                if (constant.is_none())
                    fail("[BUG] operator " + reader.name_ + " reads " + text(n) + ", which no operator produces");
                made.append(constant);
                it = named.emplace(text(n), constant).first;
            }
            inputs.push_back(&ir_operator(it->second));
            link(*inputs.back(), reader);
        }
        reader.set_input_operators(inputs);
    }
    if (made.empty()) return;
    for (py::handle op : ops) made.append(op);
    c.set_field("_ops", made);
}

void apply_fused_classes(Compile& c) {
    driver::References references = c.references();
    py::object folds = import("npu_compiler.v150.torch_folds").attr("fused_class_list");
    c.hold_absorbed(driver::fuse_operators(c.ops(), folds, references, c.records()));
}

namespace {

// The attributes a layout or copy operator made behind `source` takes over: its torch shape.
py::dict attrs_behind(const Operation& source) {
    py::dict attrs;
    if (source.attrs_.contains("op_torch_shape")) attrs["op_torch_shape"] = source.attrs_["op_torch_shape"];
    return attrs;
}

}  // namespace

void add_output_copies(Compile& c) {
    py::list ops = c.ops(), copies;
    auto named = by_name(ops);
    for (py::handle value : py::list(c.field("graph").attr("return_node")().attr("inputs")())) {
        for (py::handle real : real_names(c, debug_name(value))) {
            auto it = named.find(text(real));
            if (it == named.end())
                fail("[ERROR] model output " + text(real) + " is no tensor the NPU computes");
            py::object source = it->second;
            const std::string name =
                output_copy_name(py::len(copies), [&](const std::string& n) { return named.count(n) > 0; });
            Operation& from = operation_of(source);
            py::list reads;
            reads.append(from.name_);
            py::object copy = npu_factory().attr("create_op_directly")("Copy", name, reads, attrs_behind(from));
            ir::Operator& copied = ir_operator(copy);
            copied.set_input_operators({&from});
            link(from, copied);
            ops.append(copy);
            copies.append(copy);
            named.emplace(name, copy);
        }
    }
    c.set_field("_output_ops", copies);
}

namespace {

// The consumers that asked for a permute of each producer, by the producer's name, in the
// list's order: one walk of the decisions, not one per producer.
using PermuteReaders = std::unordered_map<std::string, std::vector<py::object>>;
PermuteReaders readers_asking(const std::vector<std::pair<py::object, py::object>>& decisions) {
    PermuteReaders out;
    for (const auto& [consumer, info] : decisions)
        for (auto [producer_name, record] : py::reinterpret_borrow<py::dict>(info))
            if (truthy_setting(record["whether_insert"])) out[text(producer_name)].push_back(consumer);
    return out;
}

LayoutTags layout_tags(const ir::Operator& op) {
    const auto& o = dynamic_cast<const Operation&>(op);
    return {o.data_format, o.layout_type};
}

// Each consumer of `consumers` reads `permute_name` where it read `producer_name`.
void rename_reads(const std::vector<py::object>& consumers, py::handle producer_name, py::handle permute_name) {
    for (const py::object& consumer : consumers) {
        Operation& reader = operation_of(consumer);
        py::list names(reader.input_names_);
        for (size_t i = 0; i < names.size(); ++i)
            if (text(names[i]) == text(producer_name)) names[i] = permute_name;
        reader.input_names_ = names;
    }
}

}  // namespace

void insert_layout_permutes(Compile& c) {
    py::list ops = c.ops();
    py::object manager = layers().attr("OpsDataFormatManager");
    std::vector<std::pair<py::object, py::object>> decisions;
    PlaceNote note(c);
    for (py::handle op : ops)
        decisions.emplace_back(py::reinterpret_borrow<py::object>(op), passes::at_operator(ir_operator(op), &note, [&] {
                                   return manager.attr("get_permute_insert_info")(op, c.records());
                               }));
    const auto named = by_name(ops);
    const PermuteReaders asking = readers_asking(decisions);
    std::vector<ir::Operator*> listed;
    PointerMap<const ir::Operator, py::object> host_of;
    for (py::handle op : ops) {
        listed.push_back(&ir_operator(op));
        host_of.insert(listed.back(), py::reinterpret_borrow<py::object>(op));
    }
    PermutePlacement placement(listed);
    py::dict groups = manager.attr("grouping_permute_ops")();
    for (auto [producer_name, permute_names] : groups) {
        Operation& from = operation_of(named.at(text(producer_name)));
        py::object permute_name = py::reinterpret_borrow<py::list>(permute_names)[0];
        py::list reads;
        reads.append(producer_name);
        py::object permute = npu_factory().attr("create_op_directly")("Permute", permute_name, reads, attrs_behind(from));
        Operation& layout = operation_of(permute);
        layout.layout_type = "SpecForbidden";
        layout.data_format = from.data_format == "NS" ? "SAME" : "NS";
        std::vector<ir::Operator*> consumers;
        const auto wanted = asking.find(text(producer_name));
        if (wanted != asking.end()) {
            for (const py::object& consumer : wanted->second) consumers.push_back(&operation_of(consumer));
            rename_reads(wanted->second, producer_name, permute_name);
        }
        // the node the user wrote: a model input's first reader, else the producer itself
        const bool input = from.type_ == "Placeholder" && !consumers.empty();
        ir::Operator& named_node = input ? *consumers[0] : static_cast<ir::Operator&>(from);
        passes::at_operator(named_node, &note, [&] {
            check_permute_extents(to_int_vector(item(item(c.records(), text(producer_name).c_str()), "shape"), "shape"),
                                  input);
        });
        route_through(from, layout, consumers);
        placement.place(layout, axes_read_from(from, consumers.empty() ? nullptr : consumers[0], layout_tags));
        host_of.insert(&layout, permute);
    }
    py::list placed;
    for (ir::Operator* op : placement.order()) placed.append(*host_of.find(op));
    if (PySequence_SetSlice(ops.ptr(), 0, PY_SSIZE_T_MAX, placed.ptr()) != 0) throw py::error_already_set();
}

void settle_contents(Compile& c) {
    // One sweep settles every operator: a converter's gen_shape reads its records, which
    // hold every shape already; a placeholder is fed the NPU shape its record gave it.
    PlaceNote note(c);
    driver::settle_shapes(
        c.op_list(), [](const driver::Op& o) { return item(o.model().attrs_field(), "npu_input_shape"); }, false,
        &note);
    for (const driver::Op& o : c.op_list()) passes::at_operator(o.model(), &note, [&] { driver::op::set_ref_info(o); });
}

void settle_operators(Compile& c) {
    settle_contents(c);
    PlaceNote note(c);
    ir::CompileGraph& g = c.graph();
    // with keep_graph false, each weight's float values go once its last reader has laid
    // it out, its codes alone staying
    driver::lay_out_weights(g, c.settings(), c.keeps_graph(), &note);
    passes::size_scratch(g, c.settings(), &note);
}

}  // namespace npu::torch_driver
