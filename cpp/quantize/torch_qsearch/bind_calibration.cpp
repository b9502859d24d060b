// Host edge of the layer-output calibration: the TorchScript model rewired so that one run
// returns every observed tensor, then run over the feature lines once per group of 50
// operators, each output reduced at once in the core over its own buffer.
#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "bind_torch_qsearch.hpp"
#include "host/file_host.hpp"
#include "host/torchscript_node_host.hpp"
#include "quantize/graphdef_qsearch/bind_values.hpp"
#include "quantize/graphdef_qsearch/q_rules.hpp"

namespace npu::torch_qsearch {

namespace {

constexpr size_t OPS_GROUP_NUM = 50;

std::string debug_name(py::handle value) { return str_of(value.attr("debugName")()); }

bool is_layout_permute(py::handle op, const ir::Operator& typed) {
    return typed.type_ == "Permute" && str_of(op.attr("layout_type")) == "SpecForbidden";
}

// Where an operator's output stands in a run's output list: one entry, or a GRU's outputs.
struct Observed {
    std::vector<size_t> entries;
    bool pieces = false;  // a Split's entry: the list of its pieces
    std::optional<size_t> piece;  // a SubSplit's: piece k of its Split's entry
};

// The name a GRU node's operator bears: its outputs' debug names joined with "_".
std::string gru_name(py::handle node) {
    std::string joined;
    for (py::handle v : node.attr("outputs")()) joined += (joined.empty() ? "" : "_") + debug_name(v);
    return joined;
}

bool is_gru_node(py::handle node) { return node_kind(node) == "aten::gru"; }

// The observed position of each operator: its own name, or, for an operator that has no
// value of its own in the TorchScript graph, the values it stands for: a GRU its node's
// outputs, a GRU output view (SubGru) the output its "sub_index" names, a Split piece's view
// (SubSplit) that piece of its Split's list, an output copy or
// an inserted layout permute the value of the operator it copies or permutes, followed
// back to one the graph holds.
class OutputPositions {
public:
    explicit OutputPositions(py::handle outputs_cvalue) {
        size_t k = 0;
        for (py::handle v : py::reinterpret_borrow<py::iterable>(outputs_cvalue)) index_.emplace(debug_name(v), k++);
        for (py::handle v : py::reinterpret_borrow<py::iterable>(outputs_cvalue)) {
            py::object node = v.attr("node")();
            if (!is_gru_node(node) || gru_.count(gru_name(node))) continue;
            std::vector<std::string>& outputs = gru_[gru_name(node)];
            for (py::handle out : node.attr("outputs")()) outputs.push_back(debug_name(out));
        }
    }

    Observed of(py::handle op) const {
        const ir::Operator& typed = ir_operator(op);
        if (auto own = found(op, typed)) return *own;
        if (typed.type_ != "Copy" && !is_layout_permute(op, typed)) fail("[ERROR] " + typed.type_);
        const ir::Operator* source = &typed;
        for (;;) {
            const std::vector<ir::Operator*> inputs = source->input_operators();
            if (inputs.empty()) fail_index("list index out of range");
            source = inputs[0];
            py::handle host(static_cast<PyObject*>(source->host_object()));
            if (auto seen = found(host, *source)) return {seen->entries, false, std::nullopt};
            const bool passes_on = source->type_ == "Copy" || (host && is_layout_permute(host, *source));
            if (!passes_on) fail_value("'" + source->name_ + "' is not in list");
        }
    }

private:
    std::optional<size_t> position(const std::string& name) const {
        auto it = index_.find(name);
        return it == index_.end() ? std::nullopt : std::optional<size_t>(it->second);
    }

    std::optional<Observed> found(py::handle host, const ir::Operator& op) const {
        if (auto k = position(op.name_)) return Observed{{*k}, op.type_ == "Split", std::nullopt};
        if (op.type_ == "Gru") return gru_outputs(op.name_);
        if (op.type_ == "SubGru" && host) {
            const std::vector<ir::Operator*> inputs = op.input_operators();
            const int64_t k = to_int(item(host.attr("attrs"), "sub_index"), "sub_index");
            const std::optional<Observed> all = inputs.empty() ? std::nullopt : gru_outputs(inputs[0]->name_);
            if (all && k >= 0 && static_cast<size_t>(k) < all->entries.size())
                return Observed{{all->entries[static_cast<size_t>(k)]}, false, std::nullopt};
        }
        if (op.type_ == "SubSplit" && host) {
            const std::vector<ir::Operator*> inputs = op.input_operators();
            const int64_t k = to_int(item(host.attr("attrs"), "sub_index"), "sub_index");
            if (!inputs.empty() && k >= 0)
                if (auto at = position(inputs[0]->name_)) return Observed{{*at}, false, static_cast<size_t>(k)};
        }
        return std::nullopt;
    }

    std::optional<Observed> gru_outputs(const std::string& name) const {
        auto it = gru_.find(name);
        if (it == gru_.end()) return std::nullopt;
        Observed o;
        for (const std::string& out : it->second) {
            auto k = position(out);
            if (!k) return std::nullopt;
            o.entries.push_back(*k);
        }
        return o;
    }

    std::unordered_map<std::string, size_t> index_;  // the first value of each name
    std::unordered_map<std::string, std::vector<std::string>> gru_;  // a GRU's name: its outputs' names
};

// The largest magnitudes an operator's minima and maxima reached over the runs; NaN once
// a run met one, as the array library's maximum of the runs' extremes gives it.
struct AbsRange {
    double a = -1, b = -1;  // below every magnitude: no run yet
    bool floating = true;
    static void widen(double& to, double v) { to = std::isnan(to) || std::isnan(v) ? std::nan("") : std::max(to, v); }
    void add(py::handle tensor) {
        const qsearch::HostExtremes e = qsearch::extremes_of_host(tensor.attr("detach")().attr("numpy")());
        widen(a, std::fabs(e.range.min));
        widen(b, std::fabs(e.range.max));
        floating = e.floating;
    }
    double abs_max() const {
        if (a < 0) fail_value("zero-size array to reduction operation maximum which has no identity");
        return b > a ? b : a;
    }
};

// The feature values of every line, read once (at the first run, unless the lines were
// read when they were checked) and shared by every group.
class Samples {
public:
    Samples(py::handle lines, py::handle shape)
        : lines_(py::reinterpret_borrow<py::object>(lines)), shape_(py::reinterpret_borrow<py::object>(shape)) {}
    Samples(qsearch::CheckedLines checked, py::handle shape) : Samples(checked.lines, shape) {
        const size_t n = checked.sample_size;  // 0: an input without elements, the lines read at the runs
        for (size_t at = 0; n != 0 && at < checked.values.size(); at += n)
            values_.emplace_back(checked.values.begin() + static_cast<long>(at),
                                 checked.values.begin() + static_cast<long>(at + n));
    }
    py::object feature(size_t k) {
        if (values_.empty())
            for (py::handle line : lines_) values_.push_back(qsearch::parse_sample_line(str_of(line)));
        const std::vector<double>& v = values_[k];
        py::array_t<float> arr(static_cast<py::ssize_t>(v.size()));
        std::copy(v.begin(), v.end(), arr.mutable_data());
        return torch().attr("from_numpy")(arr).attr("view")(shape_);
    }
    size_t size() const { return lines_.size(); }

private:
    py::list lines_;
    py::object shape_;
    std::vector<std::vector<double>> values_;
};

py::list state_shapes_of(py::list in_shapes) {
    py::list out;
    for (size_t k = 1; k < in_shapes.size(); ++k) out.append(in_shapes[k]);
    return out;
}

// One pass over the lines for the group [start, end) of `ops`; the state starts from zeros.
void run_group(py::handle script_model, Samples& samples, py::list in_shapes, const std::vector<Observed>& where,
               size_t start, std::vector<AbsRange>& ranges) {
    py::list state = init_state(state_shapes_of(in_shapes));
    for (size_t line = 0; line < samples.size(); ++line) {
        py::tuple inputs(1 + state.size());
        inputs[0] = samples.feature(line);
        for (size_t k = 0; k < state.size(); ++k) inputs[1 + k] = state[k];
        const py::sequence out = script_model(*inputs);
        const size_t n = py::len(out);
        if (!state.empty()) {
            py::list next;
            for (size_t k = n - state.size(); k < n; ++k) next.append(out[k]);
            state = next;
        }
        for (size_t j = start; j < start + ranges.size(); ++j) {
            AbsRange& r = ranges[j - start];
            for (size_t k : where[j].entries) {
                py::object entry = out[k];
                if (where[j].pieces)
                    for (py::handle piece : entry) r.add(piece);
                else if (where[j].piece)
                    r.add(py::sequence(entry)[*where[j].piece]);
                else
                    r.add(entry);
            }
        }
    }
}

py::dict q_record(const ir::Operator& op, int64_t q, py::object max) {
    py::dict r;
    r["name"] = py::str(op.name_);
    r["Q"] = q;
    r["max"] = std::move(max);
    r["bits"] = 16;
    r["id"] = op.uid;
    r["op_type"] = py::str(op.type_);
    return r;
}

py::list q_of_samples(Samples& samples, py::handle script_model, py::handle outputs_cvalue, py::list in_shapes,
                      py::handle ops_arg) {
    const OutputPositions positions(outputs_cvalue);
    std::vector<py::object> ops;
    for (py::handle op : py::reinterpret_borrow<py::iterable>(ops_arg)) ops.push_back(py::reinterpret_borrow<py::object>(op));
    py::list q_list;
    if (ops.empty()) return q_list;
    std::vector<Observed> where(ops.size());
    py::object no_grad = torch().attr("no_grad")();
    for (size_t i = 0; i < ops.size(); i += OPS_GROUP_NUM) {
        const size_t end = std::min(ops.size(), i + OPS_GROUP_NUM);
        print_line("Run layers: (" + std::to_string(i) + "-" + std::to_string(end) + ")/(" + std::to_string(ops.size()) +
                   ") ...");
        for (size_t j = i; j < end; ++j) where[j] = positions.of(ops[j]);
        std::vector<AbsRange> ranges(end - i);
        // the runs only read: no autograd record of them is kept
        no_grad.attr("__enter__")();
        try {
            run_group(script_model, samples, in_shapes, where, i, ranges);
        } catch (...) {
            no_grad.attr("__exit__")(py::none(), py::none(), py::none());
            throw;
        }
        no_grad.attr("__exit__")(py::none(), py::none(), py::none());
        for (size_t j = i; j < end; ++j) {
            const AbsRange& r = ranges[j - i];
            const double abs_max = r.abs_max();
            q_list.append(q_record(ir_operator(ops[j]), qsearch::bits_q(abs_max, 16), qsearch::plain_number(abs_max, r.floating)));
        }
    }
    return q_list;
}

py::list q_by_abs_minmax(py::handle lines, py::handle script_model, py::handle outputs_cvalue, py::handle in_shapes_arg,
                         py::handle ops) {
    py::list in_shapes(py::reinterpret_borrow<py::object>(in_shapes_arg));
    if (py::len(ops) == 0) return py::list();
    Samples samples(lines, in_shapes[0]);
    return q_of_samples(samples, script_model, outputs_cvalue, in_shapes, ops);
}

// ---- the rewiring of get_layerout_Q

bool observed_name(const std::unordered_set<std::string>& names, const std::string& n) { return names.count(n) != 0; }

// The names of the operators whose own value is observed: every one but a model output
// seen through the output names, a separate output and an inserted layout permute.
std::unordered_set<std::string> names_to_observe(py::handle ops, const std::unordered_set<std::string>& output_names) {
    std::unordered_set<std::string> names;
    for (py::handle op : py::reinterpret_borrow<py::iterable>(ops)) {
        ir::Operator& typed = ir_operator(op);
        const std::string& io = typed.io_type();
        if (io == "out" && output_names.count(typed.name_)) continue;
        if (io == "separate_out" || is_layout_permute(op, typed)) continue;
        names.insert(typed.name_);
    }
    return names;
}

// The graph values one run returns: observed inputs (not the module itself), observed node
// outputs in graph order, the model's own outputs in graph order, then the state outputs
// in the order of the state inputs.
py::list observed_values(py::handle graph, const std::unordered_set<std::string>& names,
                         const std::vector<std::string>& output_names, size_t states) {
    if (states > output_names.size())
        fail("[ERROR] the model has " + std::to_string(states) + " state inputs but " +
             std::to_string(output_names.size()) + " outputs: each state input needs its next state among the outputs, "
             "which come first");
    // the first outputs are the next states, one for each state input and in its order
    const std::vector<std::string> state_names(output_names.begin(), output_names.begin() + static_cast<long>(states));
    const std::unordered_set<std::string> outputs(output_names.begin(), output_names.end());
    py::list values;
    py::list inputs(graph.attr("inputs")());
    for (size_t k = 1; k < inputs.size(); ++k)
        if (observed_name(names, debug_name(inputs[k]))) values.append(inputs[k]);
    py::list nodes(graph.attr("nodes")());
    for (py::handle node : nodes) {
        // a GRU's operator is named after all its outputs together: each is observed
        const bool gru = is_gru_node(node) && observed_name(names, gru_name(node));
        for (py::handle v : node.attr("outputs")())
            if (gru || observed_name(names, debug_name(v))) values.append(v);
    }
    std::unordered_map<std::string, py::object> state_values;
    for (py::handle node : nodes)
        for (py::handle v : node.attr("outputs")()) {
            const std::string n = debug_name(v);
            if (!outputs.count(n)) continue;
            if (std::find(state_names.begin(), state_names.end(), n) != state_names.end())
                state_values.emplace(n, py::reinterpret_borrow<py::object>(v));
            else
                values.append(v);
        }
    for (const std::string& n : state_names) {
        auto it = state_values.find(n);
        if (it == state_values.end()) fail("[ERROR] state output " + n + " is no value a node of the graph computes");
        values.append(it->second);
    }
    return values;
}

// The graph returns `values` as one list in place of its own output.
void return_as_list(py::handle graph, py::list values) {
    py::object list_node = graph.attr("create")("prim::ListConstruct", values);
    list_node.attr("output")().attr("setType")(torch().attr("_C").attr("ListType").attr("ofTensors")());
    list_node.attr("insertAfter")(graph.attr("return_node")().attr("input")().attr("node")());
    graph.attr("eraseOutput")(0);
    graph.attr("registerOutput")(list_node.attr("output")());
}

// The rewired graph as a function of the module's own object and the inputs. A module
// that has run before keeps running the plan it made of its graph then, so the runs call a
// function of the rewired graph itself.
py::object runner_of(py::handle script_module, py::handle graph) {
    py::object function = torch().attr("_C").attr("_create_function_from_graph")("forward", graph);
    return import("functools").attr("partial")(function, script_module.attr("_c"));
}

py::list get_layerout_Q(py::handle fname, py::handle script_module, py::handle in_shapes, py::handle ops,
                        py::handle output_names_arg) {
    const py::list read = host::user_text_lines(fname, "feature file");
    qsearch::CheckedLines checked = qsearch::checked_sample_lines(read, in_shapes, str_of(fname));
    py::object graph = script_module.attr("graph");
    torch().attr("_C").attr("_jit_pass_inline")(graph);
    std::vector<std::string> output_names;
    for (py::handle n : py::reinterpret_borrow<py::iterable>(output_names_arg)) output_names.push_back(str_of(n));
    const std::unordered_set<std::string> outputs(output_names.begin(), output_names.end());
    const size_t states = py::len(in_shapes) == 0 ? 0 : py::len(in_shapes) - 1;
    py::list values = observed_values(graph, names_to_observe(ops, outputs), output_names, states);
    return_as_list(graph, values);
    py::list shapes(py::reinterpret_borrow<py::object>(in_shapes));
    Samples samples(std::move(checked), shapes[0]);
    return q_of_samples(samples, runner_of(script_module, graph), values, shapes, ops);
}

}  // namespace

void bind_calibration(py::module_& m) {
    m.def("_get_Q_by_abs_minmax", &q_by_abs_minmax, py::arg("lines"), py::arg("script_model"), py::arg("outputs_cvalue"),
          py::arg("in_shapes"), py::arg("ops"));
    m.def("get_layerout_Q", &get_layerout_Q, py::arg("fname"), py::arg("script_module"), py::arg("in_shapes"),
          py::arg("ops"), py::arg("output_names"));
}

}  // namespace npu::torch_qsearch
