// The front-end passes of a PyTorch compile at the host's edge, from the checks before
// anything runs to a linked, shaped operator list with its layout permutes and output
// copies. TorchScript objects and the operators are host objects, read here; the passes'
// decisions are the plain files beside (input_shape_check, refusal_collection,
// parameter_constants, output_names, layout_permute_placement).
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bind_torch_nodes.hpp"
#include "input_layout.hpp"
#include "input_shape_check.hpp"
#include "layout_permute_placement.hpp"
#include "output_names.hpp"
#include "parameter_constants.hpp"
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
        in.given = to_int_vector(given, ("--input " + in.name + " dimension").c_str());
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

// The converter of `node`; none when it refused the node, whose refusal is collected. Any
// other failure ends the compile at once, after the refusals met before it.
py::object converted_or_refused(Compile& c, py::handle node, const std::string& kind, size_t at) {
    try {
        return ops_factory().attr("convert_and_create_op")(kind, node, c.records());
    } catch (py::error_already_set& e) {
        if (!is_refusal(e)) {
            print_refusals_before(c, node);
            throw;
        }
        collect_refusal(c, at, node, e);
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

// Whether the records of two constants hold the same tensor: shape, element type and values.
bool same_tensor(py::handle a, py::handle b) {
    py::object x = item(a, "value"), y = item(b, "value");
    if (!item(a, "shape").equal(item(b, "shape"))) return false;
    if (x.is(y)) return true;
    py::module_ np = import("numpy");
    py::object ndarray = np.attr("ndarray");
    if (!py::isinstance(x, ndarray) || !py::isinstance(y, ndarray) || !x.attr("dtype").equal(y.attr("dtype")))
        return false;
    return truthy_setting(np.attr("array_equal")(x, y));
}

// The constants of one parameter left alike become one (parameter_constants.hpp): every
// reader of a merged one reads the one it became, and the merged ones leave the list.
py::list one_constant_per_parameter(const Compile& c, py::list ops, py::list constants) {
    py::dict records = c.field("_param_vars");
    const std::set<std::string> returned = returned_names(c);
    std::vector<ConstantRead> reads;
    for (py::handle op : constants) {
        const std::string& name = op_name(op);
        py::str key(name);
        ConstantRead read{name, std::nullopt, returned.count(name) > 0};
        if (c.parameter_of.contains(key)) read.parameter = text(c.parameter_of[key]);
        reads.push_back(std::move(read));
    }
    const auto merged = merged_constants(reads, [&](size_t a, size_t b) {
        return same_tensor(records[py::str(reads[a].name)], records[py::str(reads[b].name)]);
    });
    if (merged.empty()) return ops;
    py::list out;
    for (py::handle op : ops) {
        if (merged.count(op_name(op))) continue;
        Operation& reader = operation_of(op);
        py::list names(reader.input_names_);
        for (size_t i = 0; i < names.size(); ++i) {
            auto it = merged.find(text(names[i]));
            if (it != merged.end()) names[i] = py::str(it->second);
        }
        reader.input_names_ = names;
        out.append(op);
    }
    return out;
}

// The computed values known while compiling, as inference recorded them before any
// converter reads them: the values the graph computes from its parameters and constants (a
// parameter's view, a scale computed from buffers), with their element counts.
struct ComputedConstant {
    py::object shape, value;
    int64_t count = 0;
};

std::map<std::string, ComputedConstant> computed_constants(py::dict records, py::dict param_vars) {
    std::map<std::string, ComputedConstant> computed;
    py::object ndarray = import("numpy").attr("ndarray");
    for (auto [name, record] : records) {
        if (param_vars.contains(name) || !py::isinstance<py::dict>(record)) continue;
        py::dict r = py::reinterpret_borrow<py::dict>(record);
        if (!r.contains("value") || !r.contains("shape") || r["shape"].is_none()) continue;
        if (!py::isinstance(r["value"], ndarray)) continue;
        py::object shape = r["shape"];
        const int64_t count = count_at_least_one(to_int_vector(shape, "record shape"));
        computed[text(name)] = ComputedConstant{py::list(shape), r["value"], count};
    }
    return computed;
}

// One `Const` per record of `records` (name: record), made by the operator module's
// factory: that module is another extension module, so its factory is reached through the
// host.
py::list constant_operators(py::dict records) {
    return npu_factory().attr("convert_and_create_const_ops")(records);
}

// A `Const` of its own holding `value` of `shape`, named `base` with "_" added until no
// record has the name: its record joins the compile's and its operator is appended to
// `ops`. Returns the name.
std::string add_own_constant(const Compile& c, std::string base, py::object value, py::object shape, py::list ops) {
    py::dict records = c.records();
    while (records.contains(py::str(base))) base += "_";
    py::dict laid;
    laid["value"] = value;
    laid["shape"] = shape;
    records[py::str(base)] = laid;
    py::dict one;
    one[py::str(base)] = laid;
    for (py::handle constant : constant_operators(one)) ops.append(constant);
    return base;
}

// An arithmetic operator that runs on the device reads a computed constant broadcast to the
// other operand's shape (its converter rewrote the constant's record so, and its command
// reads the whole operand), while the operator that computes the constant holds only the
// values it computes: the reader gets a constant of its own, laid out as it reads it, in
// front of it in `ops`, and reads that constant in place of the computed one. The computed
// value's record is then as inference left it again, for the next reader to broadcast as
// its own operands ask. Parameters and constants of the model take their rewritten records
// themselves (create_operators).
void give_broadcast_constants(const Compile& c, py::handle op, const std::map<std::string, ComputedConstant>& computed,
                              py::list& ops) {
    Operation& reader = operation_of(op);
    static const std::set<std::string> arithmetic{"Add", "Sub", "Mul", "Div"};
    if (!arithmetic.count(reader.type_)) return;
    py::dict records = c.records();
    const std::string& name = op_name(op);
    if (records.contains(py::str(name)) && !item(records[py::str(name)], "value").is_none()) return;  // folded
    py::list names(reader.input_names_);
    bool renamed = false;
    for (size_t i = 0; i < names.size(); ++i) {
        const std::string read = text(names[i]);
        auto it = computed.find(read);
        if (it == computed.end()) continue;
        py::object record = records[py::str(read)];
        py::object value = item(record, "value");
        if (value.is_none() || count_at_least_one(to_int_vector(item(record, "shape"), "record shape")) == it->second.count)
            continue;
        const std::string own = add_own_constant(c, read + "_broadcast_" + name, value, item(record, "shape"), ops);
        record[py::str("shape")] = py::list(it->second.shape);
        record[py::str("value")] = it->second.value;
        names[i] = py::str(own);
        renamed = true;
    }
    if (renamed) reader.input_names_ = names;
}

// A converter may rewrite the record of a model constant it reads: an arithmetic operand
// broadcast to the other's shape (its command then reads it in full) or given the other's
// rank. Every `Const` takes its record as the converters left it (create_operators), so a
// constant that several operators read must not show one reader's layout to the others (two
// readers of one number `2`, over [1, 3, 4] data and over [3, 4], would both read [1, 3, 4]).
// Each reader's converter sees the record as inference gave it; the layout each reader reads
// (its converter's rewrite, or the record as given) is noted and the record put back before
// the next node converts. After the walk, readers that agree share the constant, which takes
// their layout (one reader alone takes its rewrite, as it always did); where they differ,
// the readers of the layout inference gave (or else of the first noted) keep the constant,
// and the readers of each other layout read a `Const` of their own,
// "<constant>_broadcast_<first reader>", laid out so and placed in front of that reader.
class ConstantRewrites {
public:
    // The records of the model constants as inference gave them, which every converter
    // sees.
    explicit ConstantRewrites(py::dict param_vars) : params_(param_vars) {
        for (auto [name, record] : param_vars)
            given_.emplace(text(name), Layout{item(record, "shape"), item(record, "value")});
    }

    // After a node converted to `op` (none: refused): the layout `op` reads each model
    // constant in is noted, and a record its converter rewrote is put back.
    void after(py::handle op) {
        if (op.is_none()) {  // a refused node: whatever its converter rewrote goes back
            for (const auto& [name, layout] : given_) restored(name, layout);
            return;
        }
        const std::string& reader = op_name(op);
        for (py::handle n : operation_of(op).input_names_) {
            const std::string name = text(n);
            auto given = given_.find(name);
            if (given == given_.end()) continue;
            py::object record = params_[py::str(name)];
            const Layout read{item(record, "shape"), item(record, "value")};
            Layouts& layouts = read_in_[name];
            layouts.rewritten = restored(name, given->second) || layouts.rewritten;
            layouts.readers.push_back({reader, read.shape, read.value});
        }
    }

    // After the walk: each rewritten constant takes its readers' layout, or gives the
    // readers of the other layouts constants of their own in `ops`.
    py::list settle(const Compile& c, py::list ops) {
        const std::set<std::string> returned = returned_names(c);
        std::map<std::string, std::vector<std::pair<std::string, std::string>>> own;  // reader: (constant, its own)
        std::map<std::string, py::list> made;  // reader: the constants made for it
        for (auto& [name, layouts] : read_in_) {
            if (!layouts.rewritten) continue;
            py::object record = params_[py::str(name)];
            const std::vector<Group> groups = grouped(layouts.readers, record, returned.count(name) > 0);
            const Group& kept = groups.front();
            record[py::str("shape")] = kept.shape;
            record[py::str("value")] = kept.value;
            for (size_t g = 1; g < groups.size(); ++g) {
                const Group& group = groups[g];
                const std::string& first = group.readers.front();
                const std::string mine = add_own_constant(c, name + "_broadcast_" + first, group.value, group.shape,
                                                          made[first]);
                for (const std::string& reader : group.readers) own[reader].emplace_back(name, mine);
            }
        }
        if (own.empty()) return ops;
        py::list out;
        for (py::handle op : ops) {
            const std::string& reader_name = op_name(op);
            auto constants = made.find(reader_name);
            if (constants != made.end())
                for (py::handle constant : constants->second) out.append(constant);
            auto it = own.find(reader_name);
            if (it != own.end()) {
                Operation& reader = operation_of(op);
                py::list names(reader.input_names_);
                for (const auto& [constant, mine] : it->second)
                    for (size_t i = 0; i < names.size(); ++i)
                        if (text(names[i]) == constant) names[i] = py::str(mine);
                reader.input_names_ = names;
            }
            out.append(op);
        }
        return out;
    }

private:
    struct Layout {
        py::object shape, value;
    };
    struct Reader {
        std::string name;
        py::object shape, value;  // the layout it reads
    };
    struct Layouts {
        bool rewritten = false;  // some reader's converter rewrote the record
        std::vector<Reader> readers;
    };
    struct Group {
        py::object shape, value;
        std::vector<std::string> readers;
    };

    // The readers by the shape they read, in walk order; the group of the record as given
    // (`record`, which a model output also reads) first when some reader or an output reads it.
    static std::vector<Group> grouped(const std::vector<Reader>& readers, py::handle record, bool returned) {
        std::vector<Group> groups;
        py::object given = item(record, "shape");
        if (returned) groups.push_back({given, item(record, "value"), {}});
        for (const Reader& r : readers) {
            auto it = std::find_if(groups.begin(), groups.end(), [&](const Group& g) { return g.shape.equal(r.shape); });
            if (it == groups.end()) groups.push_back({r.shape, r.value, {r.name}});
            else it->readers.push_back(r.name);
        }
        auto as_given = std::find_if(groups.begin(), groups.end(), [&](const Group& g) { return g.shape.equal(given); });
        if (as_given != groups.end()) std::rotate(groups.begin(), as_given, as_given + 1);
        return groups;
    }

    // Puts the record of `name` back to `given` where a converter rewrote it; whether it did.
    bool restored(const std::string& name, const Layout& given) {
        py::object record = params_[py::str(name)];
        if (item(record, "shape").is(given.shape) && item(record, "value").is(given.value)) return false;
        record[py::str("shape")] = given.shape;
        record[py::str("value")] = given.value;
        return true;
    }

    py::dict params_;
    std::map<std::string, Layout> given_;      // by constant
    std::map<std::string, Layouts> read_in_;  // by constant
};

// The weights and biases of products and convolutions that the graph computes while
// compiling from operators that compute nothing then (a slice of a parameter, a join of
// such slices, the values computed from them): torch gave their values when inference
// ran, and the product reads them as the constant weight they are. Each such value becomes
// one constant, "<value>_constant", which every product reading it as its weight or bias
// reads; the operators that computed it, read by nothing else, are pruned.
class FoldedWeights {
public:
    explicit FoldedWeights(const std::map<std::string, ComputedConstant>& computed) : computed_(computed) {}

    // `op` was just converted: its own name now names it for the readers after it.
    void give(const Compile& c, py::handle op, py::list& ops) {
        static const std::set<std::string> products{"Linear", "MatMul", "Conv2d", "Conv1d", "DepthwiseConv2d",
                                                    "DepthwiseConv1d", "TransposedConv2d"};
        Operation& reader = operation_of(op);
        producers_[op_name(op)] = &reader;
        if (!products.count(reader.type_)) return;
        py::list names(reader.input_names_);
        bool renamed = false;
        for (size_t i = 1; i < names.size() && i < 3; ++i) {
            const std::string read = text(names[i]);
            if (!computed_.count(read) || !computes_nothing(read)) continue;
            names[i] = py::str(constant_of(c, read, ops));
            renamed = true;
        }
        if (renamed) reader.input_names_ = names;
    }

private:
    // Whether the operator that gives `name` holds no value while compiling: a slice or a
    // join, or an operator over one.
    bool computes_nothing(const std::string& name) {
        auto known = nothing_.find(name);
        if (known != nothing_.end()) return known->second;
        nothing_[name] = false;  // a name read again on its own chain answers no
        auto it = producers_.find(name);
        bool nothing = false;
        if (it != producers_.end()) {
            const Operation& op = *it->second;
            nothing = op.type_ == "TempSlice" || op.type_ == "Concat";
            for (py::handle n : op.input_names_)
                if (!nothing) nothing = computed_.count(text(n)) && computes_nothing(text(n));
        }
        return nothing_[name] = nothing;
    }

    std::string constant_of(const Compile& c, const std::string& name, py::list& ops) {
        auto it = constants_.find(name);
        if (it != constants_.end()) return it->second;
        py::object record = c.records()[py::str(name)];
        return constants_[name] = add_own_constant(c, name + "_constant", item(record, "value"), item(record, "shape"), ops);
    }

    const std::map<std::string, ComputedConstant>& computed_;
    std::map<std::string, const Operation*> producers_;
    std::map<std::string, bool> nothing_;
    std::map<std::string, std::string> constants_;
};

}  // namespace

void create_operators(Compile& c) {
    py::object graph = c.field("graph");
    py::list placeholders = ops_factory().attr("convert_and_create_placeholder_ops")(
        graph.attr("param_node")(), c.records(), is_module_graph(graph));
    py::list ops;
    for (py::handle op : placeholders) ops.append(op);
    py::dict param_vars = c.field("_param_vars");
    py::list constants = constant_operators(param_vars);
    for (py::handle op : constants) ops.append(op);
    py::object table = ops_factory().attr("TORCH_ATEN_OPS_MAP");
    const std::map<std::string, ComputedConstant> computed = computed_constants(c.records(), param_vars);
    FoldedWeights folded(computed);
    ConstantRewrites rewrites(param_vars);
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
        rewrites.after(op);
        if (op.is_none()) continue;
        c.node_of.insert(&ir_operator(op), py::reinterpret_borrow<py::object>(node));
        give_broadcast_constants(c, op, computed, ops);
        folded.give(c, op, ops);
        ops.append(op);
    }
    if (c.kinds_refused || c.refusals.has_nodes()) refuse_all(c);
    ops = rewrites.settle(c, ops);
    // A converter may rewrite a constant's record (an arithmetic operand broadcast to the
    // other's shape while compiling, which its command then reads in full): each constant
    // takes its record as the converters left it.
    for (py::handle op : constants) {
        py::object record = param_vars[op.attr("name")];
        py::object attrs = op.attr("attrs");
        attrs[py::str("value")] = item(record, "value");
        attrs[py::str("op_torch_shape")] = item(record, "shape");
    }
    ops = one_constant_per_parameter(c, ops, constants);
    c.set_field("_ops", ops);
    c.set_field("_input_ops", placeholders);
    // A compile that keeps no graph reads nothing of the module from here on, and a
    // constant's values only through its operator: the module and the records' views of
    // the weights go, so that each weight goes as its operator lets its values go.
    if (c.keeps_graph()) return;
    c.released_module_names = module_names(c.field("script_module"));
    c.set_field("script_module", py::none());
    for (py::handle op : constants) param_vars[op.attr("name")][py::str("value")] = py::none();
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
    const auto named = by_name(ops);
    for (py::handle op : ops) {
        Operation& reader = operation_of(op);
        std::vector<ir::Operator*> inputs;
        for (py::handle n : reader.input_names_) {
            auto it = named.find(text(n));
            if (it == named.end())
                fail("[BUG] operator " + reader.name_ + " reads " + text(n) + ", which no operator produces");
            inputs.push_back(&ir_operator(it->second));
            link(*inputs.back(), reader);
        }
        reader.set_input_operators(inputs);
    }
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
