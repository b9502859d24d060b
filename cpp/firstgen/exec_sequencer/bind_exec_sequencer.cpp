// The sequencer's host classes: the decorations that mirror the operator list and the
// manager that runs the core's analysis (sequence_analysis.hpp) on them, then the core's
// command chain (exec_sequence.hpp) along them, with the private firmware spliced in.
#include "bind_exec_sequencer.hpp"

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "firstgen/firmware_loader/bind_private_firmware.hpp"
#include "firstgen/native_cmdlib/bind_native_writer.hpp"
#include "host/ir_host.hpp"
#include "firstgen/ops/bind_operator.hpp"
#include "firstgen/ops/bind_operator_order.hpp"
#include "exec_sequence.hpp"

namespace npu::firstgen {

namespace {

// The operator's place in the global order (its `op_id`).
int64_t index_in_order(py::handle op) { return place_in(operator_order(), operator_of(op)); }

struct OpDecorationBase {
    explicit OpDecorationBase(py::object op) : raw_op(std::move(op)) {}
    virtual ~OpDecorationBase() = default;
    py::object raw_op;
    py::list input_ops, output_ops;
    Operator& op() const { return operator_of(raw_op); }
    const std::string& name() const { return op().name_; }
    const std::string& type() const { return op().type_; }
};

struct OpConnectDecoration : OpDecorationBase {
    using OpDecorationBase::OpDecorationBase;
    py::dict mutex_label;
    py::object next_exec_op = py::none();
};

OpConnectDecoration* decoration_of(py::handle obj) { return obj.is_none() ? nullptr : &instance_of<OpConnectDecoration>(obj); }

// ---- labels between the host's dicts and the core ----
MutexLabel label_of(const py::dict& d) {
    MutexLabel out;
    for (auto item : d)
        for (int64_t v : to_int_vector(item.second, "mutex label value"))
            out.add(str_of(item.first), static_cast<int>(v));
    return out;
}

void write_label(py::dict& d, const MutexLabel& label) {
    d.clear();
    for (const MutexLabel::Entry& e : label.entries()) d[py::str(e.first)] = to_list(e.second);
}

std::string text_of(OpConnectDecoration& d) {
    std::string out = d.name() + " " + std::to_string(index_in_order(d.raw_op)) + " -> ";
    if (OpConnectDecoration* next = decoration_of(d.next_exec_op))
        out += next->name() + " " + std::to_string(index_in_order(next->raw_op)) + "\n";
    else
        out += "None\n";
    return out + repr_of(d.mutex_label) + "\n";
}

// ---- command chain: the core's walk over the decorations ----
// The path of the host's decorations: a decoration's next is its `next_exec_op`, a Switch's
// port an entry of its `output_ops`; None ends the path.
struct DecorationPath {
    using Node = OpConnectDecoration*;
    bool none(Node n) const { return n == nullptr; }
    Node next(Node n) const { return decoration_of(n->next_exec_op); }
    Node port(Node n, int64_t k) const {
        return decoration_of(n->output_ops[list_entry(k, n->output_ops.size())]);
    }
    Operator& op(Node n) const { return n->op(); }
};

ChainServices chain_services() { return {firmware::firmware_records(), native::native_writer()}; }

void set_raw_op(OpConnectDecoration& d) { link_to_next(DecorationPath(), &d); }

// ---- the manager ----
struct OpsDecManagerBase {
    explicit OpsDecManagerBase(py::object raw) : raw_ops_list(std::move(raw)) {}
    virtual ~OpsDecManagerBase() = default;
    py::object raw_ops_list;
    py::list ops_list;
    PointerSet<const Operator> spliced;

    py::object get_dec_op(py::handle raw_op) {
        for (py::handle d : ops_list)
            if (instance_of<OpDecorationBase>(d).raw_op.ptr() == raw_op.ptr()) return py::reinterpret_borrow<py::object>(d);
        return py::none();
    }

    py::object get_raw_op(py::handle dec_op) {
        py::object raw = instance_of<OpDecorationBase>(dec_op).raw_op;
        for (py::handle op : raw_ops_list)
            if (op.ptr() == raw.ptr()) return py::reinterpret_borrow<py::object>(op);
        return py::none();
    }

    void reconnect_ops(py::object decoration) {
        std::unordered_map<PyObject*, py::object> first;
        for (py::handle op : raw_ops_list) {
            py::object d = decoration(op);
            ops_list.append(d);
            first.emplace(op.ptr(), d);
        }
        auto dec = [&first](py::handle op) -> py::object {
            auto it = first.find(op.ptr());
            return it == first.end() ? py::object(py::none()) : it->second;
        };
        for (py::handle op : raw_ops_list) {
            OpDecorationBase& d = instance_of<OpDecorationBase>(dec(op));
            const Operator& linked = operator_of(op);
            for (const ir::OpRef& in : linked.input_links()) d.input_ops.append(dec(host_of(*in)));
            for (const ir::OpRef& out : linked.output_links()) d.output_ops.append(dec(host_of(*out)));
        }
    }

    // The decorations as the core's nodes: links as list positions, labels copied.
    std::vector<SeqNode> nodes() {
        std::unordered_map<PyObject*, int> position;
        for (size_t i = 0; i < ops_list.size(); ++i) position.emplace(ops_list[i].ptr(), static_cast<int>(i));
        const OperatorOrder& order = operator_order();
        auto positions = [&position](const py::list& links) {
            std::vector<int> out;
            for (py::handle l : links) {
                auto it = position.find(l.ptr());
                out.push_back(it == position.end() ? NO_NODE : it->second);
            }
            return out;
        };
        std::vector<SeqNode> out(ops_list.size());
        for (size_t i = 0; i < ops_list.size(); ++i) {
            OpConnectDecoration& d = *decoration_of(ops_list[i]);
            SeqNode& n = out[i];
            n.type = d.type();
            n.name = d.name();
            const int64_t at = order.find(d.op());
            if (at >= 0) n.index = at;
            n.inputs = positions(d.input_ops);
            n.outputs = positions(d.output_ops);
            n.label = label_of(d.mutex_label);
            n.next = NO_NODE;
            if (!d.next_exec_op.is_none()) n.next = position.count(d.next_exec_op.ptr()) ? position[d.next_exec_op.ptr()] : NO_NODE;
        }
        return out;
    }
};

struct ExecSequencerManager : OpsDecManagerBase {
    using OpsDecManagerBase::OpsDecManagerBase;

    void init_mutex_label() {
        std::vector<SeqNode> n = nodes();
        init_mutex_labels(n);
        for (size_t i = 0; i < n.size(); ++i) write_label(decoration_of(ops_list[i])->mutex_label, n[i].label);
    }

    void analyze() {
        std::vector<SeqNode> n = nodes();
        analyze_sequence(n);
        for (size_t i = 0; i < n.size(); ++i)
            decoration_of(ops_list[i])->next_exec_op = n[i].next == NO_NODE ? py::object(py::none()) : py::object(ops_list[n[i].next]);
    }

    // The labels and next operators written on the decorations, then the core's chain
    // along them.
    void build_exec_sequence() {
        init_mutex_label();
        analyze();
        std::vector<OpConnectDecoration*> running;
        running.reserve(ops_list.size());
        for (py::handle d : ops_list) running.push_back(decoration_of(d));
        link_command_chain(DecorationPath(), running, spliced, chain_services());
    }
};

}  // namespace

void bind_decorations(py::module_& m) {
    py::class_<OpDecorationBase> base(m, "OpDecorationBase", py::dynamic_attr());
    base.def(py::init<py::object>(), py::arg("raw_op"));
    base.def_property_readonly("raw_op", [](OpDecorationBase& d) { return d.raw_op; });
    for (const char* name : {"_name", "name"})
        base.def_property_readonly(name, [](OpDecorationBase& d) { return d.name(); });
    for (const char* name : {"_type", "type"})
        base.def_property_readonly(name, [](OpDecorationBase& d) { return d.type(); });
    for (const char* name : {"_index", "index"})
        base.def_property_readonly(name, [](OpDecorationBase& d) { return index_in_order(d.raw_op); });
    base.def_property_readonly("input_ops", [](OpDecorationBase& d) { return d.input_ops; });
    base.def_property_readonly("output_ops", [](OpDecorationBase& d) { return d.output_ops; });

    py::class_<OpConnectDecoration, OpDecorationBase> cls(m, "OpConnectDecoration", py::dynamic_attr());
    cls.def(py::init<py::object>(), py::arg("raw_op"));
    cls.def("__str__", &text_of);
    cls.def_property(
        "mutex_label", [](OpConnectDecoration& d) { return d.mutex_label; },
        [](OpConnectDecoration& d, py::dict label) { d.mutex_label = std::move(label); });
    cls.def_property(
        "next_exec_op", [](OpConnectDecoration& d) { return d.next_exec_op; },
        [](OpConnectDecoration& d, py::object next) { d.next_exec_op = std::move(next); });
    cls.def(
        "is_label_conflicted",
        [](OpConnectDecoration& d, OpConnectDecoration& other) {
            return label_of(d.mutex_label).conflicts(label_of(other.mutex_label));
        },
        py::arg("op"));
    cls.def("set_raw_op", &set_raw_op);
    cls.def(
        "set_priv_fw",
        [](OpConnectDecoration& d, bool is_first_op) {
            PointerSet<const Operator> spliced;
            splice_firmware_after(DecorationPath(), &d, is_first_op, spliced, chain_services());
        },
        py::arg("is_first_op"));
}

void bind_managers(py::module_& m) {
    py::class_<OpsDecManagerBase> base(m, "OpsDecManagerBase", py::dynamic_attr());
    base.def(py::init<py::object>(), py::arg("raw_op_list"));
    base.def_property_readonly("_raw_ops_list", [](OpsDecManagerBase& b) { return b.raw_ops_list; });
    base.def_property_readonly("_ops_list", [](OpsDecManagerBase& b) { return b.ops_list; });
    base.def("_reconnect_ops", &OpsDecManagerBase::reconnect_ops, py::arg("decoration"));
    base.def("_get_raw_op", &OpsDecManagerBase::get_raw_op, py::arg("dec_op"));
    base.def("_get_dec_op", &OpsDecManagerBase::get_dec_op, py::arg("raw_op"));

    py::class_<ExecSequencerManager, OpsDecManagerBase> cls(m, "ExecSequencerManager", py::dynamic_attr());
    cls.def(py::init([](py::object raw) {
                auto manager = std::make_unique<ExecSequencerManager>(raw);
                manager->reconnect_ops(py::type::of<OpConnectDecoration>());
                return manager;
            }),
            py::arg("raw_op_list"));
    cls.def("_init_mutex_label", &ExecSequencerManager::init_mutex_label);
    cls.def("_analyze_sequence", &ExecSequencerManager::analyze);
    cls.def("build_exec_sequence", &ExecSequencerManager::build_exec_sequence);
}

}  // namespace npu::firstgen
