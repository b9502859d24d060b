#include "bind_constant_layouts.hpp"

#include <algorithm>
#include <cstring>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include "constant_layouts.hpp"
#include "parameter_constants.hpp"
#include "torch/torch_layers/arith_forms.hpp"
#include "torch/torch_layers/bind_operation_base.hpp"

namespace npu::torch_driver {
namespace {

using torch_ops::Operation;
using torch_ops::operation_of;

// The names `reader` reads, as text.
std::vector<std::string> input_texts(const Operation& reader) {
    std::vector<std::string> names;
    for (py::handle n : reader.input_names_) names.push_back(text(n));
    return names;
}

// Whether the records of two constants hold the same tensor: shape, element type and values.
bool same_tensor(py::handle a, py::handle b) {
    py::object x = item(a, "value"), y = item(b, "value");
    if (!item(a, "shape").equal(item(b, "shape"))) return false;
    if (x.is(y)) return true;
    if (!py::isinstance<py::array>(x) || !py::isinstance<py::array>(y)) return false;
    if (!py::reinterpret_borrow<py::array>(x).dtype().equal(py::reinterpret_borrow<py::array>(y).dtype())) return false;
    return truthy_setting(import("numpy").attr("array_equal")(x, y));
}

// Whether the records of two constants hold the same bytes under any shapes: element type,
// count and values in row-major order (a select `w[7]` and a slice `w[7:8]` of one row).
bool same_bytes(py::handle a, py::handle b) {
    py::object x = item(a, "value"), y = item(b, "value");
    if (!py::isinstance<py::array>(x) || !py::isinstance<py::array>(y)) return false;
    const py::array u = py::array::ensure(x, py::array::c_style), v = py::array::ensure(y, py::array::c_style);
    if (!u || !v || !u.dtype().equal(v.dtype()) || u.size() != v.size()) return false;
    return std::memcmp(u.data(), v.data(), static_cast<size_t>(u.nbytes())) == 0;
}

// A record of `value` of `shape` joining the compile's, named `base` with "_" added until
// no record has the name. Returns the name and the record.
std::pair<std::string, py::dict> add_record(const Compile& c, const std::string& base, py::object value,
                                            py::object shape) {
    py::dict records = c.records();
    std::string name = unused_name(base, [&](const std::string& n) { return records.contains(py::str(n)); });
    py::dict record;
    record["value"] = value;
    record["shape"] = shape;
    records[py::str(name)] = record;
    return {std::move(name), record};
}

// A `Reshape` of `constant` holding `value` of `shape`, its record added (add_record) and
// its operator appended to `ops`. Returns the name.
std::string add_reshape(const Compile& c, const std::string& constant, const std::string& base, py::object value,
                        py::object shape, py::list ops) {
    const std::string name = add_record(c, base, value, shape).first;
    py::dict attrs;
    attrs["shape"] = shape;
    attrs["op_torch_shape"] = shape;
    py::list reads;
    reads.append(py::str(constant));
    ops.append(npu_factory().attr("create_op_directly")("Reshape", name, reads, attrs));
    return name;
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
std::string add_own_constant(const Compile& c, const std::string& base, py::object value, py::object shape,
                             py::list ops) {
    const auto [name, laid] = add_record(c, base, value, shape);
    py::dict one;
    one[py::str(name)] = laid;
    for (py::handle constant : constant_operators(one)) ops.append(constant);
    return name;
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

}  // namespace

// A computed value known while compiling, as inference recorded it before any converter
// read it: a value the graph computes from its parameters and constants (a parameter's
// view, a scale computed from buffers), with its element count.
struct ConstantLayouts::Computed {
    py::object shape, value;
    std::vector<int64_t> dims;
};

// A reader that reads a model constant or a computed value in a layout of its own states it
// (arith::CONSTANT_READ_LAYOUTS: the operand given the other operand's rank, or broadcast to
// its shape while compiling) and reads an operator of that layout, which the readers of one
// layout of one parameter share (a range of a parameter is a layout of the parameter too:
// the readers of equal ranges share it), placed in front of the first of them and named
// "<constant>_broadcast_<first reader>":
// - the same values in their order at another shape (a rank given): a `Reshape` view of the
//   constant, whose stream is the constant's own, so that the stream keys alone decide which
//   readers share it (`(x * p) + p.view(4, 8, 8)` holds p once);
// - values of their own (broadcast), or a computed value whose operator computes more than
//   a view of a constant: a `Const` of the layout's values.
// A computed value is read so only where its own operator cannot serve the layout
// (reads_own_layout); else the reader reads it as inference gave it. No record is rewritten:
// every reader, converted in any order, sees each record as inference gave it.
class ConstantLayouts::ReadLayouts {
public:
    ReadLayouts(const Compile& c, py::dict params, const std::map<std::string, Computed>& computed,
                const std::map<std::string, Bytes>& bytes)
        : c_(c), params_(params), computed_(computed), bytes_(bytes),
          holders_([this](const std::string& n) { return computed_.count(n) > 0; }) {}

    void give(py::handle op, py::list& ops) {
        Operation& reader = operation_of(op);
        const std::string& name = op_name(op);
        py::dict layouts = taken_layouts(reader);
        // only a view's or a range's producer is walked back (viewed_constant, range_root),
        // only a computed value's asked whether it holds values (holders_): any other reader
        // that states no layout of its own is passed by, its names unread
        const bool walked = is_view(name) || is_range(name), computed = computed_.count(name) > 0;
        if (!walked && !computed && layouts.empty()) return;
        const std::vector<std::string> inputs = input_texts(reader);
        if (walked) producers_[name] = {reader.type_, inputs};
        if (computed) holders_.note(name, reader.type_, inputs);
        if (layouts.empty()) return;
        const bool folded = folds_while_compiling(name, inputs);
        py::dict records = c_.records();
        py::list names(reader.input_names_);
        bool renamed = false;
        for (size_t i = 0; i < names.size(); ++i) {
            const std::string constant = text(names[i]);
            if (!layouts.contains(py::str(constant))) continue;
            py::object laid = layouts[py::str(constant)];
            const std::vector<int64_t> shape = to_int_vector(item(laid, "shape"), "layout shape");
            const bool parameter = params_.contains(py::str(constant));
            auto computed = computed_.find(constant);
            if (!parameter && (computed == computed_.end() || folded ||
                               !reads_own_layout(reader.type_, shape, computed->second.dims)))
                continue;
            const std::vector<int64_t> given = to_int_vector(item(records[py::str(constant)], "shape"), "record shape");
            const std::string viewed = parameter ? constant : viewed_constant(constant);
            const bool view = elements(shape) == elements(given) && !viewed.empty();
            const Layout key{root_of(viewed.empty() ? range_root(constant) : viewed), broadcast_shape(given), shape,
                             view};
            const std::string mine = layout_for(key, constant, name, laid, view, parameter, ops);
            names[i] = py::str(mine);
            renamed = true;
            if (parameter) readers_of_[mine].push_back(py::reinterpret_borrow<py::object>(op));
        }
        if (renamed) reader.input_names_ = names;
    }

    // After the walk, where the operators made lie in the list: a parameter's layout of its
    // own values right behind the parameter, where the parameter's own stream lies; a
    // parameter that only layout views of its computed views read (through views of it) in
    // front of the first such layout view, with the views between, so that its stream lies
    // where that reader's values are laid.
    py::list placed(py::list ops, py::list constants) const {
        return moved_to_their_views(with_own_layouts(ops, constants));
    }

private:
    // What a layout is of (its root: a parameter, for a view or a range of one), the shape of
    // the values it is laid out from (leading ones dropped: they broadcast alike), the
    // layout's shape, and whether it is a view. Layouts of one key holding the same values
    // are one operator.
    using Layout = std::tuple<std::string, std::vector<int64_t>, std::vector<int64_t>, bool>;
    struct Producer {
        std::string type;
        std::vector<std::string> inputs;
    };

    static int64_t elements(const std::vector<int64_t>& shape) {
        int64_t n = 1;
        for (int64_t d : shape) n *= d;
        return n;
    }

    // The layouts the reader states, taken off its attributes (none: it states none).
    static py::dict taken_layouts(Operation& reader) {
        py::str key(torch_ops::arith::CONSTANT_READ_LAYOUTS);
        if (!py::isinstance<py::dict>(reader.attrs_)) return py::dict();
        py::dict attrs = py::reinterpret_borrow<py::dict>(reader.attrs_);
        if (!attrs.contains(key)) return py::dict();
        py::dict layouts = attrs[key];
        if (PyDict_DelItem(attrs.ptr(), key.ptr()) != 0) throw py::error_already_set();
        return layouts;
    }

    // Whether the reader `name` of `inputs` is computed while compiling: inference knew its
    // value, and every operand holds its values then (ComputedProducers::hold_values).
    bool folds_while_compiling(const std::string& name, const std::vector<std::string>& inputs) {
        py::dict records = c_.records();
        if (!records.contains(py::str(name)) || item(records[py::str(name)], "value").is_none()) return false;
        return holders_.hold_values(inputs);
    }

    // What a layout of `constant` is a layout of: its parameter (each call of a module reads
    // it anew), else the constant itself.
    std::string root_of(const std::string& constant) const {
        py::str key(constant);
        return c_.parameter_of.contains(key) ? text(c_.parameter_of[key]) : constant;
    }

    // Whether the operator `name` is a view of its first input's bytes in their order, as
    // its node kind's column of the kind table says.
    bool is_view(const std::string& name) const {
        auto it = bytes_.find(name);
        return it != bytes_.end() && it->second == Bytes::InOrder;
    }

    // Whether the operator `name` is a range of its first input's bytes (a select, a slice).
    bool is_range(const std::string& name) const {
        auto it = bytes_.find(name);
        return it != bytes_.end() && it->second == Bytes::Range;
    }

    // The model constant the computed value `name` is a chain of views of (a reshape, a
    // squeeze, ...: the kinds whose bytes are their input's in order), or "" when it is none:
    // a view of it is then a view of the constant, and a layout of it one of the constant's
    // values.
    std::string viewed_constant(const std::string& name) const {
        for (std::string at = name;;) {
            auto it = producers_.find(at);
            if (it == producers_.end() || !is_view(at) || it->second.inputs.empty()) return "";
            at = it->second.inputs.front();
            if (params_.contains(py::str(at))) return at;
        }
    }

    // The parameter the computed value `name` is a range of, through views and ranges of it
    // (`w[0]`, `w[1:3].view(2, 32)`: the kinds whose bytes are their input's in order or a
    // range of them), or `name` itself when it is none.
    std::string range_root(const std::string& name) const {
        for (std::string at = name;;) {
            auto it = producers_.find(at);
            if (it == producers_.end() || !(is_view(at) || is_range(at)) || it->second.inputs.empty()) return name;
            at = it->second.inputs.front();
            if (params_.contains(py::str(at))) return at;
        }
    }

    // The operator of the layout `laid` of `constant` under `key`: the one made for a layout of
    // that key holding the same values, which its readers share (two reads of one range of a
    // parameter, `x * w[0] + x * w[0]`, are one stream), else one made now.
    std::string layout_for(const Layout& key, const std::string& constant, const std::string& reader, py::handle laid,
                           bool view, bool parameter, py::list& ops) {
        std::vector<MadeLayout>& of_key = made_[key];
        for (const MadeLayout& made : of_key)
            if (same_tensor(made.laid, laid)) return made.name;
        const std::string name = made_for(constant, reader, laid, view, parameter, ops);
        of_key.push_back({py::reinterpret_borrow<py::object>(laid), name});
        return name;
    }

    // A shape as a broadcast reads it: its leading ones dropped.
    static std::vector<int64_t> broadcast_shape(std::vector<int64_t> shape) {
        auto first = std::find_if(shape.begin(), shape.end(), [](int64_t d) { return d != 1; });
        shape.erase(shape.begin(), first);
        return shape;
    }

    // The operator of a new layout of `constant` for `reader`: a view of it, or a constant of
    // the layout's values (a parameter's is placed behind it, with_own_layouts).
    std::string made_for(const std::string& constant, const std::string& reader, py::handle laid, bool view,
                         bool parameter, py::list& ops) {
        std::string name;
        py::list into = view || !parameter ? ops : behind_[constant];
        if (view) {
            name = add_view(constant, reader, laid, ops);
            (parameter ? parameter_views_ : computed_views_).insert(name);
        } else {
            name = add_own_constant(c_, constant + "_broadcast_" + reader, item(laid, "value"), item(laid, "shape"), into);
        }
        if (parameter) {
            layouts_of_[constant].push_back(name);
            made_ops_[name] = into[py::len(into) - 1];
        }
        return name;
    }

    // A parameter's constants of its own layouts behind it; a parameter that no reader reads
    // as given (nor the model) and one layout of its own alone serves holds that layout
    // itself, in place of the operator made for it.
    py::list with_own_layouts(py::list ops, py::list constants) const {
        if (layouts_of_.empty()) return ops;
        const std::map<std::string, std::string> adopted = adopted_layouts(ops);
        if (adopted.empty() && behind_.empty()) return ops;
        std::set<PyObject*> dropped;  // the made operators adopted
        py::dict records = c_.records();
        for (const auto& [made, constant] : adopted) {
            dropped.insert(made_ops_.at(made).ptr());
            for (const py::object& reader : readers_of_.at(made)) renamed_input(operation_of(reader), made, constant);
            for (py::handle holder : constants)
                if (op_name(holder) == constant) take_layout(operation_of(holder), constant, records[py::str(made)]);
        }
        std::map<PyObject*, py::list> behind;  // by the parameter's operator
        for (py::handle holder : constants) {
            auto it = behind_.find(op_name(holder));
            if (it != behind_.end()) behind[holder.ptr()] = it->second;
        }
        py::list out;
        for (py::handle op : ops) {
            if (dropped.count(op.ptr())) continue;  // a view the parameter itself now is
            out.append(op);
            auto it = behind.find(op.ptr());
            if (it == behind.end()) continue;
            for (py::handle made : it->second)
                if (!dropped.count(made.ptr())) out.append(made);
        }
        return out;
    }

    // The made operators a parameter holds the layout of itself, by name: the parameter's,
    // where one layout of its own alone serves it and nothing reads it as given (no operator
    // other than its views, nor the model). The parameters in question are a few, so each
    // reader's names are looked up among theirs as Python names.
    std::map<std::string, std::string> adopted_layouts(py::list ops) const {
        const std::set<std::string> returned = returned_names(c_);
        py::set unread;
        for (const auto& [constant, made] : layouts_of_)
            if (made.size() == 1 && !returned.count(constant)) unread.add(py::str(constant));
        for (auto at = ops.begin(); at != ops.end() && py::len(unread); ++at) {
            const Operation& reader = operation_of(*at);
            if (parameter_views_.count(reader.name_)) continue;
            for (py::handle n : reader.input_names_)
                if (PySet_Discard(unread.ptr(), n.ptr()) < 0) throw py::error_already_set();
        }
        std::map<std::string, std::string> adopted;
        for (py::handle constant : unread) adopted[layouts_of_.at(text(constant)).front()] = text(constant);
        return adopted;
    }

    // `reader` reads `to` in place of `from`.
    static void renamed_input(Operation& reader, const std::string& from, const std::string& to) {
        py::list names(reader.input_names_);
        for (size_t i = 0; i < names.size(); ++i)
            if (text(names[i]) == from) names[i] = py::str(to);
        reader.input_names_ = names;
    }

    // The parameter `constant` (its operator `holder`) takes the layout of the record `laid`.
    void take_layout(Operation& holder, const std::string& constant, py::handle laid) const {
        py::object record = params_[py::str(constant)];
        record[py::str("shape")] = item(laid, "shape");
        record[py::str("value")] = item(laid, "value");
        holder.attrs_[py::str("value")] = item(laid, "value");
        holder.attrs_[py::str("op_torch_shape")] = item(laid, "shape");
    }

    py::list moved_to_their_views(py::list ops) const {
        if (computed_views_.empty()) return ops;
        std::vector<py::object> list;
        std::map<std::string, size_t> at;
        std::map<std::string, std::vector<std::string>> readers;
        for (py::handle op : ops) {
            at[op_name(op)] = list.size();
            list.push_back(py::reinterpret_borrow<py::object>(op));
            for (py::handle n : operation_of(op).input_names_) readers[text(n)].push_back(op_name(op));
        }
        const std::set<std::string> returned = returned_names(c_);
        std::set<size_t> moved;
        std::map<size_t, std::vector<size_t>> in_front;  // a layout view's place: what goes in front of it
        for (size_t i = 0; i < list.size(); ++i) {
            const std::string& constant = op_name(list[i]);
            if (!params_.contains(py::str(constant))) continue;
            std::vector<size_t> chain{i};
            std::vector<std::string> pending{constant};
            size_t first = list.size();
            bool alone = true;
            while (alone && !pending.empty()) {
                const std::string n = pending.back();
                pending.pop_back();
                if (returned.count(n)) alone = false;
                for (const std::string& r : readers[n]) {
                    if (computed_views_.count(r)) {
                        first = std::min(first, at[r]);
                    } else if (!parameter_views_.count(r) && is_view(r)) {
                        chain.push_back(at[r]);
                        pending.push_back(r);
                    } else {
                        alone = false;
                    }
                }
            }
            if (!alone || first == list.size()) continue;
            std::sort(chain.begin(), chain.end());
            if (chain.back() > first) continue;
            for (size_t k : chain) moved.insert(k);
            in_front[first].insert(in_front[first].end(), chain.begin(), chain.end());
        }
        if (moved.empty()) return ops;
        py::list out;
        for (size_t i = 0; i < list.size(); ++i) {
            if (moved.count(i)) continue;
            auto it = in_front.find(i);
            if (it != in_front.end())
                for (size_t k : it->second) out.append(list[k]);
            out.append(list[i]);
        }
        return out;
    }

    // A `Reshape` of `constant` to the layout's shape, its record the layout's, named for
    // `reader`; appended to `ops`. Returns its name.
    std::string add_view(const std::string& constant, const std::string& reader, py::handle laid, py::list& ops) {
        return add_reshape(c_, constant, constant + "_broadcast_" + reader, item(laid, "value"), item(laid, "shape"),
                           ops);
    }

    const Compile& c_;
    py::dict params_;
    const std::map<std::string, Computed>& computed_;
    const std::map<std::string, Bytes>& bytes_;  // what each converted operator is of its input's bytes
    std::map<std::string, Producer> producers_;  // every operator converted so far, by name
    ComputedProducers holders_;                  // which computed values hold nothing while compiling
    // An operator made for a layout, and the layout's record (its values and shape).
    struct MadeLayout {
        py::object laid;
        std::string name;
    };
    std::map<Layout, std::vector<MadeLayout>> made_;  // the operators made for each layout key
    std::map<std::string, py::list> behind_;     // a parameter's constants of its own layouts
    std::map<std::string, py::object> made_ops_;  // the operator made for each layout of a parameter
    std::map<std::string, std::vector<py::object>> readers_of_;  // the readers of each of those
    std::map<std::string, std::vector<std::string>> layouts_of_;  // a parameter's operators of its layouts
    std::set<std::string> parameter_views_, computed_views_;  // the views made, of parameters and of computed views
};

// The weights and biases of products and convolutions that the graph computes while
// compiling from operators that compute nothing then (a slice of a parameter, a join of
// such slices, the values computed from them), and the parameters of a batch norm computed
// while compiling (`v.abs() + 0.5`, `-m`): torch gave their values when inference ran, and
// the reader reads them as the constants they are. Each such value becomes one constant,
// "<value>_constant", which every such reader reads; the operators that computed it, read
// by nothing else, are pruned.
class ConstantLayouts::FoldedWeights {
public:
    explicit FoldedWeights(const std::map<std::string, Computed>& computed)
        : computed_(computed), producers_([this](const std::string& n) { return computed_.count(n) > 0; }) {}

    // `op` was just converted: its own name now names it for the readers after it. `read` are
    // the inputs it reads as constants laid out while compiling. Only a computed value's
    // producer is ever asked whether it holds values, and only a reader of constant inputs
    // reads one as a constant of its own: any other operator is passed by.
    void give(const Compile& c, py::handle op, const ConstantInputs& read, py::list& ops) {
        Operation& reader = operation_of(op);
        const bool computed = computed_.count(op_name(op)) > 0;
        if (!computed && read.first >= read.end) return;
        py::list names(reader.input_names_);
        const std::vector<std::string> inputs = input_texts(reader);
        if (computed) producers_.note(op_name(op), reader.type_, inputs);
        bool renamed = false;
        for (size_t i = read.first; i < inputs.size() && i < read.end; ++i) {
            if (!computed_.count(inputs[i]) || !(read.every_computed || producers_.computes_nothing(inputs[i])))
                continue;
            names[i] = py::str(constant_of(c, inputs[i], ops));
            renamed = true;
        }
        if (renamed) reader.input_names_ = names;
    }

private:
    std::string constant_of(const Compile& c, const std::string& name, py::list& ops) {
        auto it = constants_.find(name);
        if (it != constants_.end()) return it->second;
        py::object record = c.records()[py::str(name)];
        return constants_[name] = add_own_constant(c, name + "_constant", item(record, "value"), item(record, "shape"), ops);
    }

    const std::map<std::string, Computed>& computed_;
    ComputedProducers producers_;
    std::map<std::string, std::string> constants_;
};

py::object computed_value_constant(const Compile& c, const std::string& name) {
    py::dict records = c.records();
    if (!records.contains(py::str(name))) return py::none();
    py::object record = records[py::str(name)];
    if (!py::isinstance<py::dict>(record) || !py::reinterpret_borrow<py::dict>(record).contains("value") ||
        !py::isinstance<py::array>(item(record, "value")) || item(record, "shape").is_none())
        return py::none();
    py::dict one;
    one[py::str(name)] = record;
    py::list made = constant_operators(one);
    return made.size() == 1 ? py::object(made[0]) : py::object(py::none());
}

ConstantLayouts::ConstantLayouts(const Compile& c, py::dict param_vars)
    : c_(c), param_vars_(param_vars), constants_(constant_operators(param_vars)),
      computed_(std::make_unique<std::map<std::string, Computed>>()) {
    for (auto [name, record] : c.records()) {
        if (param_vars.contains(name) || !py::isinstance<py::dict>(record)) continue;
        py::dict r = py::reinterpret_borrow<py::dict>(record);
        if (!r.contains("value") || !r.contains("shape") || r["shape"].is_none()) continue;
        if (!py::isinstance<py::array>(r["value"])) continue;
        py::object shape = r["shape"];
        computed_->emplace(text(name), Computed{py::list(shape), r["value"], to_int_vector(shape, "record shape")});
    }
    layouts_ = std::make_unique<ReadLayouts>(c, param_vars, *computed_, bytes_);
    folded_ = std::make_unique<FoldedWeights>(*computed_);
}

ConstantLayouts::~ConstantLayouts() = default;

void ConstantLayouts::after(py::handle op, const torch_ops::tables::NodeKind* kind, py::list& ops) {
    if (op.is_none()) return;
    const std::string& name = op_name(op);
    const Bytes bytes = kind ? kind->bytes : Bytes::Computed;
    if (bytes != Bytes::Computed) bytes_[name] = bytes;  // a name not held: computed
    ranges_ = ranges_ || bytes == Bytes::Range;
    const ConstantInputs read = constant_inputs(kind);
    if (read.first < read.end) laid_[name] = read;  // a name not held: none
    layouts_->give(op, ops);
    folded_->give(c_, op, read, ops);
}

py::list ConstantLayouts::settle(py::list ops) {
    return own_ranges(one_constant_per_parameter(c_, layouts_->placed(ops, constants_), constants_));
}

// The ranges of parameters that become constants of their own (ranges_of_their_own): each
// is "<range>_constant", which its readers read, placed behind its parameter, where the
// parameter's stream lay; ranges of one parameter that hold the same tensor are one constant.
// The parameter and the views between, read by nothing now, leave with the unread operators.
std::vector<ViewedOperator> ConstantLayouts::viewed_operators(py::list ops) const {
    std::vector<ViewedOperator> viewed;
    for (size_t i : reached_from_constants(ops)) {
        const Operation& o = operation_of(ops[i]);
        ViewedOperator v;
        v.name = o.name_;
        auto it = bytes_.find(v.name);
        if (it != bytes_.end()) v.bytes = it->second;
        if (v.bytes == Bytes::Range && o.attrs_.contains("output_tensor_names"))
            for (py::handle n : o.attrs_["output_tensor_names"]) v.outputs.push_back(text(n));
        v.inputs = input_texts(o);
        auto laid = laid_.find(v.name);
        if (laid != laid_.end()) v.laid = laid->second;
        viewed.push_back(std::move(v));
    }
    return viewed;
}

// The places in `ops` of the operators the range rule reads, in list order: the model's
// constants, and every operator that reads a constant or a view or range of one (a view or
// a range of its first input, where that is one such, is one such too, under its name and
// its outputs'). No other operator reads a value the rule asks about, so the rest are passed
// by on a look-up of the names they read. One walk meets them all: the list is in running
// order, each value made before its readers.
std::vector<size_t> ConstantLayouts::reached_from_constants(py::list ops) const {
    std::set<std::string> constants;
    py::set reached;
    for (py::handle op : constants_) {
        constants.insert(op_name(op));
        reached.add(py::str(op_name(op)));
    }
    const auto is_reached = [&](py::handle name) {
        const int in = PySet_Contains(reached.ptr(), name.ptr());
        if (in < 0) throw py::error_already_set();
        return in == 1;
    };
    std::vector<size_t> places;
    for (size_t i = 0; i < ops.size(); ++i) {
        const Operation& o = operation_of(ops[i]);
        py::list inputs(o.input_names_);
        bool reads = constants.count(o.name_) > 0;
        for (size_t k = 0; k < inputs.size() && !reads; ++k) reads = is_reached(inputs[k]);
        if (!reads) continue;
        places.push_back(i);
        auto it = bytes_.find(o.name_);
        const bool view = it != bytes_.end() && (it->second == Bytes::InOrder || it->second == Bytes::Range);
        if (!view || inputs.empty() || !is_reached(inputs[0])) continue;
        reached.add(py::str(o.name_));
        if (it->second == Bytes::Range && o.attrs_.contains("output_tensor_names"))
            for (py::handle n : o.attrs_["output_tensor_names"]) reached.add(n);
    }
    return places;
}

py::list ConstantLayouts::own_ranges(py::list ops) {
    if (!ranges_) return ops;  // no range of anything is read
    const std::vector<ViewedOperator> viewed = viewed_operators(ops);
    std::set<std::string> parameters;
    for (py::handle op : constants_) parameters.insert(op_name(op));
    py::dict records = c_.records();
    const std::set<std::string> returned = returned_names(c_);
    const auto record = [&](const std::string& n) -> py::object {
        return records.contains(py::str(n)) ? py::object(records[py::str(n)]) : py::object(py::none());
    };
    const auto known = [&](const std::string& n) {
        py::object r = record(n);
        return !r.is_none() && py::isinstance<py::array>(item(r, "value")) && !item(r, "shape").is_none();
    };
    const std::vector<OwnRange> ranges = ranges_of_their_own(
        viewed, parameters, [&](const std::string& n) { return returned.count(n) > 0; },
        [&](const std::string& n) {
            py::object r = record(n);
            if (r.is_none() || item(r, "shape").is_none()) return int64_t{0};
            int64_t count = 1;
            for (int64_t d : to_int_vector(item(r, "shape"), "record shape")) count *= d;
            return count;
        },
        known);
    if (ranges.empty()) return ops;
    std::map<std::string, std::string> own;                 // a range: its constant
    std::map<std::string, std::vector<py::object>> behind;  // a parameter: its ranges' constants
    std::map<std::string, std::vector<std::string>> kept;   // a parameter: the ranges made constants
    for (const auto& [parameter, range] : ranges) {
        py::object value = item(record(range), "value");
        py::list made;
        // a range of the bytes of one made before is that constant, or a view of it under
        // its own shape, so that its readers read that constant's stream
        for (const std::string& other : kept[parameter]) {
            if (same_tensor(record(other), record(range))) {
                own[range] = own[other];
            } else if (same_bytes(record(other), record(range))) {
                own[range] = add_reshape(c_, own[other], range + "_view", value, item(record(range), "shape"), made);
                for (py::handle m : made) behind[parameter].push_back(py::reinterpret_borrow<py::object>(m));
            }
            if (own.count(range)) break;
        }
        if (own.count(range)) continue;
        own[range] = add_own_constant(c_, range + "_constant", value, item(record(range), "shape"), made);
        kept[parameter].push_back(range);
        for (py::handle m : made) behind[parameter].push_back(py::reinterpret_borrow<py::object>(m));
    }
    py::list out;
    for (py::handle op : ops) {
        Operation& reader = operation_of(op);
        py::list names(reader.input_names_);
        bool renamed = false;
        for (size_t i = 0; i < names.size(); ++i) {
            auto it = own.find(text(names[i]));
            if (it == own.end()) continue;
            names[i] = py::str(it->second);
            renamed = true;
        }
        if (renamed) reader.input_names_ = names;
        out.append(op);
        auto it = behind.find(reader.name_);
        if (it != behind.end())
            for (py::object& made : it->second) out.append(made);
    }
    std::set<std::string> roots;
    for (const auto& [parameter, made] : kept) roots.insert(parameter);
    const std::set<std::string> gone =
        unread_views(viewed_operators(out), roots, [&](const std::string& n) { return returned.count(n) > 0; });
    py::list left;
    for (py::handle op : out)
        if (!gone.count(op_name(op))) left.append(op);
    return left;
}

}  // namespace npu::torch_driver
