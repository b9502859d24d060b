// A live host view of a C++ list of operator links (std::vector<ir::OpRef>): what the host
// reads and edits as "the very list" an operator or a tracker keeps. Host edge, header-only.
//
// `OperatorListView<Slot>` finds its list through `Slot` at every operation (`find()`: the
// list or null while there is none; `made()`: the list, made on the first addition;
// `changed()`, told after every edit, for an owner that keeps something in step), and
// keeps `owner` (the host object that owns the list) alive. Items are the operators' host
// objects; operators compare by identity. Each module registers its own instantiation
// with `bind_operator_list_view`.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "host/ir_host.hpp"
#include "host/list_view_host.hpp"
#include "host/python_host.hpp"
#include "ir/operator.hpp"

namespace npu {

template <class Slot>
class OperatorListView {
public:
    using Links = std::vector<ir::OpRef>;
    OperatorListView(py::object owner, Slot slot) : owner_(std::move(owner)), slot_(std::move(slot)) {}

    size_t size() const {
        const Links* l = slot_.find();
        return l ? l->size() : 0;
    }
    py::object at(int64_t index) const { return host_of(*(*slot_.find())[checked(index)]); }
    void set(int64_t index, py::handle op) {
        ir::Operator& value = ir_operator(op);
        slot_.made()[checked(index)] = ir::OpRef(&value);
        slot_.changed();
    }
    py::list items() const {
        py::list out;
        if (const Links* l = slot_.find())
            for (const ir::OpRef& op : *l) out.append(host_of(*op));
        return out;
    }
    bool contains(py::handle op) const { return position(op) >= 0; }
    int64_t index(py::handle op) const {
        const int64_t at = position(op);
        if (at < 0) fail_value(repr_of(op) + " is not in list");
        return at;
    }
    int64_t count(py::handle op) const {
        const ir::Operator* wanted = ir_operator_of(op);
        const Links* l = slot_.find();
        return wanted && l ? std::count(l->begin(), l->end(), wanted) : 0;
    }
    void append(py::handle op) {
        slot_.made().emplace_back(&ir_operator(op));
        slot_.changed();
    }
    void insert(int64_t index, py::handle op) {
        ir::Operator& value = ir_operator(op);
        Links& l = slot_.made();
        const int64_t n = static_cast<int64_t>(l.size());
        if (index < 0) index = std::max<int64_t>(0, index + n);
        index = std::min(index, n);
        l.insert(l.begin() + index, ir::OpRef(&value));
        slot_.changed();
    }
    void remove(py::handle op) {
        const int64_t at = index(op);
        Links& l = slot_.made();
        l.erase(l.begin() + at);
        slot_.changed();
    }
    py::object pop(int64_t index) {
        const size_t at = checked(index);
        Links& l = slot_.made();
        ir::OpRef taken = std::move(l[at]);
        l.erase(l.begin() + static_cast<std::ptrdiff_t>(at));
        slot_.changed();
        return host_of(*taken);
    }
    void clear() {
        if (!slot_.find()) return;
        slot_.made().clear();
        slot_.changed();
    }
    void reverse() {
        if (!slot_.find()) return;
        Links& l = slot_.made();
        std::reverse(l.begin(), l.end());
        slot_.changed();
    }
    void extend(py::handle ops) {
        Links added = links_of(ops);  // every item checked before the list changes
        Links& l = slot_.made();
        l.insert(l.end(), added.begin(), added.end());
        slot_.changed();
    }
    // Slice assignment and deletion, with the host list's rules (an extended slice keeps its length).
    void set_slice(const py::slice& range, py::handle ops) {
        Links added = links_of(ops);
        Links& l = slot_.made();
        size_t start = 0, stop = 0, step = 0, length = 0;
        if (!range.compute(l.size(), &start, &stop, &step, &length)) throw py::error_already_set();
        if (step == 1) {
            stop = std::max(stop, start);
            l.erase(l.begin() + start, l.begin() + stop);
            l.insert(l.begin() + start, added.begin(), added.end());
            slot_.changed();
            return;
        }
        if (added.size() != length)
            fail_value("attempt to assign sequence of size " + std::to_string(added.size()) +
                       " to extended slice of size " + std::to_string(length));
        for (size_t i = 0; i < length; ++i) l[start + i * step] = std::move(added[i]);
        slot_.changed();
    }
    void delete_slice(const py::slice& range) {
        Links& l = slot_.made();
        size_t start = 0, stop = 0, step = 0, length = 0;
        if (!range.compute(l.size(), &start, &stop, &step, &length)) throw py::error_already_set();
        std::vector<bool> gone(l.size(), false);
        for (size_t i = 0; i < length; ++i) gone[start + i * step] = true;
        Links kept;
        for (size_t i = 0; i < l.size(); ++i)
            if (!gone[i]) kept.push_back(std::move(l[i]));
        l = std::move(kept);
        slot_.changed();
    }
    // Equal to a sequence of the same operators in the same order.
    bool equals(py::handle other) const {
        const py::list mine = items();
        const py::list theirs = py::isinstance<OperatorListView>(other) ? other.cast<const OperatorListView&>().items()
                                                                       : py::list(py::reinterpret_borrow<py::object>(other));
        if (mine.size() != theirs.size()) return false;
        for (size_t i = 0; i < mine.size(); ++i)
            if (!mine[i].is(theirs[i])) return false;
        return true;
    }
    const py::object& owner() const { return owner_; }

private:
    size_t checked(int64_t index) const { return list_item_index(index, size()); }
    int64_t position(py::handle op) const {
        const ir::Operator* wanted = ir_operator_of(op);
        const Links* l = slot_.find();
        if (!wanted || !l) return -1;
        auto it = std::find(l->begin(), l->end(), wanted);
        return it == l->end() ? -1 : static_cast<int64_t>(it - l->begin());
    }
    static Links links_of(py::handle ops) {
        Links out;
        for (py::handle op : ops) out.emplace_back(&ir_operator(op));
        return out;
    }

    py::object owner_;  // owns the list
    Slot slot_;
};

// Registers a view class with the host list's operations (held by `Holder`: a shared
// holder lets an owner hand out the one host object of a view it keeps).
template <class View, class Holder = std::unique_ptr<View>>
void bind_operator_list_view(py::module_& m, const char* name, const char* doc) {
    py::class_<View, Holder> cls(m, name, doc);
    cls.def("__len__", &View::size);
    cls.def("__bool__", [](const View& l) { return l.size() != 0; });
    cls.def("__getitem__", &View::at, py::arg("index"));
    cls.def("__getitem__", [](const View& l, py::slice range) { return py::object(l.items()[range]); });
    cls.def("__setitem__", &View::set, py::arg("index"), py::arg("op"));
    cls.def("__setitem__", &View::set_slice, py::arg("index"), py::arg("ops"));
    cls.def("__delitem__", [](View& l, int64_t index) { l.pop(index); }, py::arg("index"));
    cls.def("__delitem__", &View::delete_slice, py::arg("index"));
    cls.def("__iter__", [](const View& l) { return py::iter(l.items()); });
    cls.def("__contains__", &View::contains, py::arg("op"));
    cls.def("index", &View::index, py::arg("op"));
    cls.def("count", &View::count, py::arg("op"));
    cls.def("append", &View::append, py::arg("op"));
    cls.def("insert", &View::insert, py::arg("index"), py::arg("op"));
    cls.def("remove", &View::remove, py::arg("op"));
    cls.def("pop", &View::pop, py::arg("index") = -1);
    cls.def("clear", &View::clear);
    cls.def("extend", &View::extend, py::arg("ops"));
    cls.def("reverse", &View::reverse);
    def_list_sequence_ops(cls, &View::items, "ops");
    cls.def("__eq__", [](const View& l, py::object other) -> py::object {
        if (!py::isinstance<View>(other) && !PyList_Check(other.ptr()) && !PyTuple_Check(other.ptr()))
            return py::reinterpret_borrow<py::object>(Py_NotImplemented);
        return py::bool_(l.equals(other));
    });
    cls.def("__ne__", [](const View& l, py::object other) -> py::object {
        if (!py::isinstance<View>(other) && !PyList_Check(other.ptr()) && !PyTuple_Check(other.ptr()))
            return py::reinterpret_borrow<py::object>(Py_NotImplemented);
        return py::bool_(!l.equals(other));
    });
    cls.attr("__hash__") = py::none();
    cls.def("__repr__", [](const View& l) { return repr_of(l.items()); });
}

// Where the view of an operator's own links finds them: its input or its output links.
struct LinkSlot {
    std::vector<ir::OpRef>* list;
    const std::vector<ir::OpRef>* find() const { return list; }
    std::vector<ir::OpRef>& made() { return *list; }
    void changed() {}
};
// The live list of an operator's inputs or outputs, as the host reads and edits it
// (registered by the module that registers the IR operator class).
using OperatorLinks = OperatorListView<LinkSlot>;

inline py::object link_view(py::object self, ir::Operator& op, ir::LinkSide side) {
    return py::cast(OperatorLinks(std::move(self),
                                  LinkSlot{side == ir::LinkSide::Inputs ? &op.input_links() : &op.output_links()}));
}
// The operators behind the items of a host sequence (each an operator, else a TypeError).
inline std::vector<ir::Operator*> operators_in(py::handle ops) {
    std::vector<ir::Operator*> out;
    for (py::handle op : ops) out.push_back(&ir_operator(op));
    return out;
}
// A new host list of the operators' host objects.
inline py::list host_list_of(const std::vector<ir::Operator*>& ops) {
    py::list out(ops.size());
    for (size_t i = 0; i < ops.size(); ++i) out[i] = host_of(*ops[i]);
    return out;
}

// Binds `name` on an operator class as the live view of one side of the operator's own
// links; assigning takes the operators of any sequence.
template <class Cls>
void def_link_view(Cls& cls, const char* name, ir::LinkSide side) {
    cls.def_property(
        name, [side](py::object self) { return link_view(self, ir_operator(self), side); },
        [side](py::object self, py::handle ops) { ir::set_linked(ir_operator(self), side, operators_in(ops)); });
}

}  // namespace npu
