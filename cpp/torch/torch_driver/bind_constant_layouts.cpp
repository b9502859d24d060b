#include "bind_constant_layouts.hpp"

#include <set>
#include <utility>
#include <vector>

#include "constant_layouts.hpp"
#include "parameter_constants.hpp"
#include "torch/torch_layers/bind_operation_base.hpp"

namespace npu::torch_driver {
namespace {

using torch_ops::Operation;
using torch_ops::operation_of;

RecordShape shape_of(py::handle shape) {
    if (shape.is_none()) return std::nullopt;
    return to_int_vector(shape, "record shape");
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
    py::dict records = c.records();
    const std::string name = unused_name(base, [&](const std::string& n) { return records.contains(py::str(n)); });
    py::dict laid;
    laid["value"] = value;
    laid["shape"] = shape;
    records[py::str(name)] = laid;
    py::dict one;
    one[py::str(name)] = laid;
    for (py::handle constant : constant_operators(one)) ops.append(constant);
    return name;
}

// Each reader of `ops` named in `renamed` ({reader: [(constant, its own)]}) reads its own.
void rename_reads(Operation& reader, const std::vector<std::pair<std::string, std::string>>& renamed) {
    py::list names(reader.input_names_);
    for (const auto& [constant, mine] : renamed)
        for (size_t i = 0; i < names.size(); ++i)
            if (text(names[i]) == constant) names[i] = py::str(mine);
    reader.input_names_ = names;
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
    std::map<std::vector<int64_t>, std::string> own;  // the constants made for its readers, by layout
};

// Each reader's converter sees a model constant's record as inference gave it; the layout
// each reader reads (its converter's rewrite, or the record as given) is noted and the
// record put back before the next node converts (two readers of one number `2`, over
// [1, 3, 4] data and over [3, 4], would else both read [1, 3, 4]). After the walk, readers
// that agree share the constant, which takes their layout (one reader alone takes its
// rewrite); where they differ, the readers of the layout inference gave (or else of the
// first noted) keep the constant, and the readers of each other layout read a `Const` of
// their own, "<constant>_broadcast_<first reader>", laid out so and placed in front of that
// reader.
class ConstantLayouts::Rewrites {
public:
    explicit Rewrites(py::dict param_vars) : params_(param_vars) {
        for (auto [name, record] : param_vars)
            given_.emplace(text(name), Layout{item(record, "shape"), item(record, "value")});
    }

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
            layouts.readers.push_back({reader, read});
        }
    }

    py::list settle(const Compile& c, py::list ops) {
        const std::set<std::string> returned = returned_names(c);
        std::map<std::string, std::vector<std::pair<std::string, std::string>>> own;  // reader: (constant, its own)
        std::map<std::string, py::list> made;  // reader: the constants made for it
        for (auto& [name, layouts] : read_in_) {
            if (!layouts.rewritten) continue;
            py::object record = params_[py::str(name)];
            std::vector<RecordShape> reads;
            for (const Reader& r : layouts.readers) reads.push_back(shape_of(r.read.shape));
            const std::vector<LayoutGroup> groups =
                layout_groups(reads, shape_of(item(record, "shape")), returned.count(name) > 0);
            const Layout kept = layout_of(groups.front(), layouts, record);
            record[py::str("shape")] = kept.shape;
            record[py::str("value")] = kept.value;
            for (size_t g = 1; g < groups.size(); ++g) {
                const std::string& first = layouts.readers[groups[g].readers.front()].name;
                const Layout laid = layout_of(groups[g], layouts, record);
                const std::string mine = add_own_constant(c, name + "_broadcast_" + first, laid.value, laid.shape,
                                                          made[first]);
                for (size_t r : groups[g].readers) own[layouts.readers[r].name].emplace_back(name, mine);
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
            if (it != own.end()) rename_reads(operation_of(op), it->second);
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
        Layout read;  // the layout it reads
    };
    struct Layouts {
        bool rewritten = false;  // some reader's converter rewrote the record
        std::vector<Reader> readers;
    };

    // The layout a group reads: the record as given for the group a model output reads,
    // else its first reader's.
    static Layout layout_of(const LayoutGroup& group, const Layouts& layouts, py::handle record) {
        if (group.output) return {item(record, "shape"), item(record, "value")};
        return layouts.readers[group.readers.front()].read;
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
// such slices, the values computed from them), and the parameters of a batch norm computed
// while compiling (`v.abs() + 0.5`, `-m`): torch gave their values when inference ran, and
// the reader reads them as the constants they are. Each such value becomes one constant,
// "<value>_constant", which every such reader reads; the operators that computed it, read
// by nothing else, are pruned.
class ConstantLayouts::FoldedWeights {
public:
    explicit FoldedWeights(const std::map<std::string, Computed>& computed)
        : computed_(computed), producers_([this](const std::string& n) { return computed_.count(n) > 0; }) {}

    // `op` was just converted: its own name now names it for the readers after it.
    void give(const Compile& c, py::handle op, py::list& ops) {
        Operation& reader = operation_of(op);
        py::list names(reader.input_names_);
        std::vector<std::string> inputs;
        for (py::handle n : names) inputs.push_back(text(n));
        producers_.note(op_name(op), reader.type_, inputs);
        const ConstantInputs read = constant_inputs(reader.type_);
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

ConstantLayouts::ConstantLayouts(const Compile& c, py::dict param_vars)
    : c_(c), param_vars_(param_vars), constants_(constant_operators(param_vars)),
      computed_(std::make_unique<std::map<std::string, Computed>>()),
      rewrites_(std::make_unique<Rewrites>(param_vars)) {
    for (auto [name, record] : c.records()) {
        if (param_vars.contains(name) || !py::isinstance<py::dict>(record)) continue;
        py::dict r = py::reinterpret_borrow<py::dict>(record);
        if (!r.contains("value") || !r.contains("shape") || r["shape"].is_none()) continue;
        if (!py::isinstance<py::array>(r["value"])) continue;
        py::object shape = r["shape"];
        computed_->emplace(text(name), Computed{py::list(shape), r["value"], to_int_vector(shape, "record shape"), {}});
    }
    folded_ = std::make_unique<FoldedWeights>(*computed_);
}

ConstantLayouts::~ConstantLayouts() = default;

void ConstantLayouts::after(py::handle op, py::list& ops) {
    rewrites_->after(op);
    if (op.is_none()) return;
    give_broadcast_constants(op, ops);
    folded_->give(c_, op, ops);
}

// An arithmetic operator that runs on the device reads a computed constant broadcast to the
// other operand's shape or given its rank (its converter rewrote the constant's record so),
// while the operator that computes the constant holds only the values it computes, in its
// own shape: the reader gets a constant laid out as it reads it, in front of it in `ops`
// (readers of one layout share one), and reads that constant in place of the computed one. The computed
// value's record is then as inference left it again, for the next reader to broadcast as
// its own operands ask. Parameters and constants of the model take their rewritten records
// themselves (settle).
void ConstantLayouts::give_broadcast_constants(py::handle op, py::list& ops) {
    Operation& reader = operation_of(op);
    py::dict records = c_.records();
    const std::string& name = op_name(op);
    if (records.contains(py::str(name)) && !item(records[py::str(name)], "value").is_none()) return;  // folded
    py::list names(reader.input_names_);
    bool renamed = false;
    for (size_t i = 0; i < names.size(); ++i) {
        const std::string read = text(names[i]);
        auto it = computed_->find(read);
        if (it == computed_->end()) continue;
        py::object record = records[py::str(read)];
        py::object value = item(record, "value");
        if (value.is_none()) continue;
        const std::vector<int64_t> laid = to_int_vector(item(record, "shape"), "record shape");
        if (!reads_own_layout(reader.type_, laid, it->second.dims)) continue;
        // readers of one layout of the value share its constant
        auto made = it->second.own.find(laid);
        const std::string own = made != it->second.own.end()
                                    ? made->second
                                    : it->second.own[laid] = add_own_constant(c_, read + "_broadcast_" + name, value,
                                                                              item(record, "shape"), ops);
        record[py::str("shape")] = py::list(it->second.shape);
        record[py::str("value")] = it->second.value;
        names[i] = py::str(own);
        renamed = true;
    }
    if (renamed) reader.input_names_ = names;
}

py::list ConstantLayouts::settle(py::list ops) {
    ops = rewrites_->settle(c_, ops);
    // A converter may rewrite a constant's record (an arithmetic operand broadcast to the
    // other's shape while compiling, which its command then reads in full): each constant
    // takes its record as the converters left it.
    for (py::handle op : constants_) {
        py::object record = param_vars_[op.attr("name")];
        py::object attrs = op.attr("attrs");
        attrs[py::str("value")] = item(record, "value");
        attrs[py::str("op_torch_shape")] = item(record, "shape");
    }
    return one_constant_per_parameter(c_, ops, constants_);
}

}  // namespace npu::torch_driver
