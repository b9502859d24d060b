// The sequencer's host classes: the decorations that mirror the operator list, the
// manager that runs the core analysis (sequence_analysis.hpp) on them and re-links the
// command chain through the native library, with the private firmware spliced in.
#include "bind_exec_sequencer.hpp"

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "firstgen/firmware_loader/bind_private_firmware.hpp"
#include "firstgen/native_cmdlib/bind_native_writer.hpp"
#include "host/ir_host.hpp"
#include "firstgen/ops/bind_extra_attrs.hpp"
#include "firstgen/ops/bind_operator.hpp"
#include "firstgen/ops/bind_operator_order.hpp"
#include "sequence_analysis.hpp"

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

OpConnectDecoration* decoration_of(py::handle obj) { return obj.is_none() ? nullptr : &obj.cast<OpConnectDecoration&>(); }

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

// ---- command chain ----
bool has_commands(py::handle op) { return operator_of(op).writes_commands(); }

// The next decoration with commands after `d`: a Switch without commands goes on along the
// branch known while compiling. A cycle of operators without commands is refused.
py::object chain_walk(OpConnectDecoration& d) {
    py::object n = d.next_exec_op;
    std::unordered_set<PyObject*> seen;
    while (!n.is_none() && !has_commands(decoration_of(n)->raw_op)) {
        if (!seen.insert(n.ptr()).second) fail("[BUG] the operators after " + d.name() + " run in a cycle without commands");
        OpConnectDecoration* dn = decoration_of(n);
        if (dn->type() == "Switch") {
            const int64_t branch = to_int(firstgen::extra_to_host(dn->op().extra_attr("condition_branch")), "condition_branch");
            n = dn->output_ops[py::int_(branch)];
        } else {
            n = dn->next_exec_op;
        }
    }
    return n;
}

void set_raw_op(OpConnectDecoration& d) {
    if (!has_commands(d.raw_op)) return;
    py::object n = chain_walk(d);
    d.op().set_next_exec_addr(n.is_none() ? nullptr : &operator_of(decoration_of(n)->raw_op), std::nullopt);
}

// Leads the command at the offset `tail` (a firmware block's last command) to `npu_offs`.
void set_next_exec_cmd_offs(int64_t tail, int64_t npu_offs) {
    if (tail == -1) return;
    const auto cell = [](int64_t v, const char* what) {
        if (v < INT32_MIN || v > INT32_MAX) fail("[BUG] " + std::string(what) + " " + std::to_string(v) + " does not fit a native 32-bit field");
        return static_cast<int32_t>(v);
    };
    const int32_t tail_cell = cell(tail, "firmware command offset");
    native::native_writer().update_next_cmd_offset(tail_cell, cell(npu_offs, "next command offset"));
}


// Leads `prev` (or the public firmware block) into `op`'s private firmware block; the first
// time `op` is led into, also its block into `op`, `op` into the public reload and the
// reload into where `op` led before. `spliced` holds the operators already spliced in, so
// an operator after several predecessors is spliced once and never links to itself.
void insert_priv_firmware(py::object prev, OpConnectDecoration& op, std::unordered_set<PyObject*>& spliced) {
    const firmware::FirmwareRecords& records = firmware::firmware_records();
    const firmware::PrivatePlacement* found = records.find(op.op().uid);
    if (!found) return;
    const firmware::PrivatePlacement record = *found;  // the hooks below may edit the records
    if (prev.is_none()) {
        const std::optional<firmware::PublicPlacement>& pub = records.public_record();
        if (!pub) fail("[BUG] public firmware info is None");
        set_next_exec_cmd_offs(pub->tail, record.offset);
    } else {
        decoration_of(prev)->op().set_next_exec_addr(nullptr, record.offset);
    }
    if (!spliced.insert(op.raw_op.ptr()).second) return;
    set_next_exec_cmd_offs(record.tail, op.op().addr_para_.npu_offs);
    const int64_t former = op.op().next_cmd_offset_;
    op.op().set_next_exec_addr(nullptr, record.public_offset);
    set_next_exec_cmd_offs(record.public_tail, former);
}

void set_priv_fw(py::object self, bool is_first_op, std::unordered_set<PyObject*>& spliced) {
    OpConnectDecoration& d = *decoration_of(self);
    if (is_first_op) insert_priv_firmware(py::none(), d, spliced);
    py::object n = chain_walk(d);
    if (!n.is_none()) insert_priv_firmware(self, *decoration_of(n), spliced);
}

// ---- the manager ----
struct OpsDecManagerBase {
    explicit OpsDecManagerBase(py::object raw) : raw_ops_list(std::move(raw)) {}
    virtual ~OpsDecManagerBase() = default;
    py::object raw_ops_list;
    py::list ops_list;
    std::unordered_set<PyObject*> spliced;

    py::object get_dec_op(py::handle raw_op) {
        for (py::handle d : ops_list)
            if (d.cast<OpDecorationBase&>().raw_op.ptr() == raw_op.ptr()) return py::reinterpret_borrow<py::object>(d);
        return py::none();
    }

    py::object get_raw_op(py::handle dec_op) {
        py::object raw = dec_op.cast<OpDecorationBase&>().raw_op;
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
            OpDecorationBase& d = dec(op).cast<OpDecorationBase&>();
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

    void build_exec_sequence() {
        init_mutex_label();
        analyze();
        for (py::handle d : ops_list) set_raw_op(*decoration_of(d));
        bool first = true;
        for (py::handle d : ops_list) {
            if (!has_commands(decoration_of(d)->raw_op)) continue;
            set_priv_fw(py::reinterpret_borrow<py::object>(d), first, spliced);
            first = false;
        }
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
        [](py::object self, bool is_first_op) {
            std::unordered_set<PyObject*> spliced;
            set_priv_fw(self, is_first_op, spliced);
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
