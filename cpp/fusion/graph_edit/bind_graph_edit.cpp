#include "bind_graph_edit.hpp"

#include "common/operator_list_host.hpp"

#include <string>
#include <deque>
#include <unordered_set>
#include <utility>
#include <vector>

namespace npu::graph_edit {

namespace {

using Items = std::vector<py::object>;

Items items_of(py::handle seq) {
    Items out;
    for (py::handle item : py::reinterpret_borrow<py::iterable>(seq)) out.push_back(py::reinterpret_borrow<py::object>(item));
    return out;
}

py::list list_of(const Items& items) {
    py::list out;
    for (const auto& item : items) out.append(item);
    return out;
}

std::string label(py::handle op) {
    if (py::hasattr(op, "name")) return str_of(op.attr("name"));
    return repr_of(op);
}

ir::LinkSide side_of(const char* field) {
    return std::string(field) == "output_ops" ? ir::LinkSide::Outputs : ir::LinkSide::Inputs;
}

// Pending in-place changes to the graph's edge lists. An IR operator's links are edited
// through its link accessors (keyed by operator and side); another object's host list in
// place (keyed by list identity, so a list two objects share is edited once).
class ListEdits {
public:
    // The edited copy of `owner.<field>`.
    Items& of(py::handle owner, const char* field) {
        if (ir::Operator* op = ir_operator_of(owner)) {
            const ir::LinkSide side = side_of(field);
            for (auto& entry : entries_)
                if (entry.op == op && entry.side == side) return entry.items;
            entries_.push_back({py::list(), op, side, items_of(host_list_of(ir::linked(*op, side)))});
            return entries_.back().items;
        }
        py::object list = owner.attr(field);
        if (!PyList_Check(list.ptr()))
            fail_type(std::string(field) + " of " + label(owner) + " must be a list, not '" + type_name(list) + "'");
        for (auto& entry : entries_)
            if (!entry.op && entry.list.is(list)) return entry.items;
        entries_.push_back({py::reinterpret_borrow<py::list>(list), nullptr, ir::LinkSide::Inputs, items_of(list)});
        return entries_.back().items;
    }

    // Writes `replacement` at the first position of `owner.<field>` that holds `target`.
    void replace_first(py::handle owner, const char* field, py::handle target, py::handle replacement) {
        Items& items = of(owner, field);
        for (auto& item : items) {
            if (item.is(target)) {
                item = py::reinterpret_borrow<py::object>(replacement);
                return;
            }
        }
        fail_value("[BUG] " + label(target) + " is not in " + field + " of " + label(owner));
    }

    // Applies every change, entry by entry: links once every new link names an operator,
    // host lists item by item in the very list objects.
    void commit() {
        std::vector<std::vector<ir::Operator*>> links;
        for (auto& entry : entries_) links.push_back(entry.op ? operators_in(list_of(entry.items)) : std::vector<ir::Operator*>{});
        for (size_t e = 0; e < entries_.size(); ++e) {
            Entry& entry = entries_[e];
            if (entry.op) {
                ir::set_linked(*entry.op, entry.side, links[e]);
                continue;
            }
            for (size_t i = 0; i < entry.items.size(); ++i)
                if (PyList_GET_ITEM(entry.list.ptr(), static_cast<py::ssize_t>(i)) != entry.items[i].ptr())
                    entry.list[i] = entry.items[i];
        }
    }

private:
    struct Entry {
        py::list list;
        ir::Operator* op;
        ir::LinkSide side;
        Items items;
    };
    std::deque<Entry> entries_;  // a deque keeps references to earlier entries valid
};

class IdentitySet {
public:
    explicit IdentitySet(const Items& items) {
        for (const auto& item : items) ptrs_.insert(item.ptr());
    }
    bool contains(py::handle obj) const { return ptrs_.count(obj.ptr()) != 0; }

private:
    std::unordered_set<PyObject*> ptrs_;
};

}  // namespace

void append_op(py::object src_op, py::object op, bool is_separate) {
    py::object format = src_op.attr("format");
    py::object src_outputs = src_op.attr("output_ops");
    if (is_separate) {
        ir::Operator* src = ir_operator_of(src_op);
        if (!src && !PyList_Check(src_outputs.ptr()))
            fail_type("output_ops of " + label(src_op) + " must be a list, not '" + type_name(src_outputs) + "'");
        op.attr("output_ops") = py::list();
        op.attr("input_ops") = list_of({src_op});
        op.attr("format") = format;
        if (!src) {
            py::reinterpret_borrow<py::list>(src_outputs).append(op);
            return;
        }
        std::vector<ir::Operator*> readers = src->output_operators();
        readers.push_back(&ir_operator(op));
        src->set_output_operators(readers);
        return;
    }

    const Items next_ops = items_of(src_outputs);
    ListEdits edits;
    for (const auto& next_op : next_ops) edits.replace_first(next_op, "input_ops", src_op, op);

    op.attr("output_ops") = list_of(next_ops);
    op.attr("input_ops") = list_of({src_op});
    op.attr("format") = format;
    edits.commit();
    src_op.attr("output_ops") = list_of({op});
}

void replace_ops(py::object ops, py::object input_ops, py::object output_ops, py::object fused_op) {
    const Items members = items_of(ops);
    const Items producers = items_of(input_ops);
    const Items consumers = items_of(output_ops);
    const IdentitySet is_producer(producers), is_consumer(consumers);

    ListEdits edits;
    for (const auto& op : members) {
        Items& inputs = edits.of(op, "input_ops");
        for (size_t i = 0; i < inputs.size(); ++i) {
            py::object input_op = inputs[i];
            if (is_producer.contains(input_op)) edits.replace_first(input_op, "output_ops", op, fused_op);
        }
    }
    for (const auto& op : members) {
        Items& outputs = edits.of(op, "output_ops");
        for (size_t i = 0; i < outputs.size(); ++i) {
            py::object output_op = outputs[i];
            if (is_consumer.contains(output_op)) edits.replace_first(output_op, "input_ops", op, fused_op);
        }
    }

    fused_op.attr("input_ops") = list_of(producers);
    fused_op.attr("output_ops") = list_of(consumers);
    edits.commit();
}

}  // namespace npu::graph_edit
