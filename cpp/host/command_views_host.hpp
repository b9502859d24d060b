// An operator's commands as the host sees them: live views of the IR operator's command
// words (`ir::Operator::cmd_words`, 32-bit) and command kinds (`cmd_kinds`), with the
// operations of a host list. Host edge, header-only.
//
// A view keeps the operator's host object alive and reaches the operator's vector at every
// operation, so an edit through it is the operator's at once, and what a pass writes in C++
// is what the host reads next. Assigning a view's field takes the items of any sequence (a
// list, a tuple, another view, a numpy integer array), each checked before anything changes.
// The module that registers the IR operator class registers both view classes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "host/ir_host.hpp"
#include "host/list_view_host.hpp"
#include "host/python_host.hpp"
#include "ir/operator.hpp"

namespace npu {

// One command word from the host: an integer of 0 .. 2^32-1.
inline uint32_t command_word(int64_t w, const ir::Operator& op) {
    if (w < 0 || w > 0xFFFFFFFFLL)
        fail_overflow("[BUG] command word " + std::to_string(w) + " of " + op.name_ + " does not fit in 32 bits");
    return static_cast<uint32_t>(w);
}
inline uint32_t command_word(py::handle value, const ir::Operator& op) {
    return command_word(to_int(value, "command word"), op);
}

// One command kind from the host: a text.
inline std::string command_kind(py::handle value, const ir::Operator&) {
    if (!PyUnicode_Check(value.ptr())) fail_type("a command kind must be a str, not '" + type_name(value) + "'");
    return value.cast<std::string>();
}

// The operator's words or kinds: which vector a view reads, how its items cross the edge.
struct WordSlot {
    using Item = uint32_t;
    static std::vector<Item>& of(ir::Operator& op) { return op.cmd_words; }
    static Item from_host(py::handle v, const ir::Operator& op) { return command_word(v, op); }
    static py::object to_host(Item w) { return py::int_(w); }
    static py::list host_list(const std::vector<Item>& items) { return to_list(items); }
};
struct KindSlot {
    using Item = std::string;
    static std::vector<Item>& of(ir::Operator& op) { return op.cmd_kinds; }
    static Item from_host(py::handle v, const ir::Operator& op) { return command_kind(v, op); }
    static py::object to_host(const Item& k) { return py::str(k); }
    static py::list host_list(const std::vector<Item>& items) {
        py::list out(items.size());
        for (size_t i = 0; i < items.size(); ++i) out[i] = py::str(items[i]);
        return out;
    }
};

// The items of a host sequence, each checked, before the operator's vector changes.
template <class Slot>
std::vector<typename Slot::Item> command_items(py::handle values, const ir::Operator& op) {
    using Item = typename Slot::Item;
    std::vector<Item> out;
    if constexpr (std::is_same_v<Item, uint32_t>) {
        if (py::isinstance<py::array>(values)) {
            const auto arr = py::reinterpret_borrow<py::array>(values);
            const char kind = arr.dtype().kind();
            if (kind != 'i' && kind != 'u' && kind != 'b')
                fail_type("command words must be integers, not an array of '" + str_of(arr.dtype()) + "'");
            const auto wide = py::array_t<int64_t, py::array::c_style | py::array::forcecast>::ensure(values);
            if (!wide) throw py::error_already_set();
            out.reserve(static_cast<size_t>(wide.size()));
            for (py::ssize_t i = 0; i < wide.size(); ++i) out.push_back(command_word(wide.data()[i], op));
            return out;
        }
    }
    if (is_str_like(values) || !py::isinstance<py::iterable>(values))
        fail_type("an operator's commands are a sequence, not '" + type_name(values) + "'");
    if (PyList_Check(values.ptr()) || PyTuple_Check(values.ptr())) {
        const py::ssize_t n = PySequence_Fast_GET_SIZE(values.ptr());
        PyObject** items = PySequence_Fast_ITEMS(values.ptr());
        out.reserve(static_cast<size_t>(n));
        for (py::ssize_t i = 0; i < n; ++i) out.push_back(Slot::from_host(items[i], op));
        return out;
    }
    for (py::handle v : py::reinterpret_borrow<py::iterable>(values)) out.push_back(Slot::from_host(v, op));
    return out;
}

// Replaces the operator's words (kinds) with the items of a host sequence.
template <class Slot>
void set_commands_from(ir::Operator& op, py::handle values) {
    std::vector<typename Slot::Item> items = command_items<Slot>(values, op);
    Slot::of(op) = std::move(items);
}

template <class Slot>
class CommandView {
public:
    using Item = typename Slot::Item;
    CommandView(py::object owner, ir::Operator* op) : owner_(std::move(owner)), op_(op) {}

    std::vector<Item>& items() const { return Slot::of(*op_); }
    size_t size() const { return items().size(); }
    py::list list() const { return Slot::host_list(items()); }
    py::object at(int64_t index) const { return Slot::to_host(items()[checked(index)]); }
    py::object slice(const py::slice& range) const { return py::object(list()[range]); }
    void set(int64_t index, py::handle value) {
        Item v = Slot::from_host(value, *op_);
        items()[checked(index)] = std::move(v);
    }
    void set_slice(const py::slice& range, py::handle values) {
        std::vector<Item> added = command_items<Slot>(values, *op_);
        std::vector<Item>& l = items();
        size_t start = 0, stop = 0, step = 0, length = 0;
        if (!range.compute(l.size(), &start, &stop, &step, &length)) throw py::error_already_set();
        if (step == 1) {
            stop = std::max(stop, start);
            l.erase(l.begin() + static_cast<std::ptrdiff_t>(start), l.begin() + static_cast<std::ptrdiff_t>(stop));
            l.insert(l.begin() + static_cast<std::ptrdiff_t>(start), added.begin(), added.end());
            return;
        }
        if (added.size() != length)
            fail_value("attempt to assign sequence of size " + std::to_string(added.size()) +
                       " to extended slice of size " + std::to_string(length));
        for (size_t i = 0; i < length; ++i) l[start + i * step] = std::move(added[i]);
    }
    void delete_slice(const py::slice& range) {
        std::vector<Item>& l = items();
        size_t start = 0, stop = 0, step = 0, length = 0;
        if (!range.compute(l.size(), &start, &stop, &step, &length)) throw py::error_already_set();
        std::vector<bool> gone(l.size(), false);
        for (size_t i = 0; i < length; ++i) gone[start + i * step] = true;
        std::vector<Item> kept;
        for (size_t i = 0; i < l.size(); ++i)
            if (!gone[i]) kept.push_back(std::move(l[i]));
        l = std::move(kept);
    }
    void append(py::handle value) { items().push_back(Slot::from_host(value, *op_)); }
    void insert(int64_t index, py::handle value) {
        Item v = Slot::from_host(value, *op_);
        std::vector<Item>& l = items();
        const int64_t n = static_cast<int64_t>(l.size());
        if (index < 0) index = std::max<int64_t>(0, index + n);
        index = std::min(index, n);
        l.insert(l.begin() + index, std::move(v));
    }
    void extend(py::handle values) {
        std::vector<Item> added = command_items<Slot>(values, *op_);
        std::vector<Item>& l = items();
        l.insert(l.end(), added.begin(), added.end());
    }
    py::object pop(int64_t index) {
        const size_t at = checked(index);
        std::vector<Item>& l = items();
        py::object out = Slot::to_host(l[at]);
        l.erase(l.begin() + static_cast<std::ptrdiff_t>(at));
        return out;
    }
    void clear() { items().clear(); }
    // Position and count of an item equal to `value` (a value of another kind is in no view).
    int64_t position(py::handle value) const {
        const py::list all = list();
        for (size_t i = 0; i < all.size(); ++i) {
            const int same = PyObject_RichCompareBool(all[i].ptr(), value.ptr(), Py_EQ);
            if (same < 0) throw py::error_already_set();
            if (same) return static_cast<int64_t>(i);
        }
        return -1;
    }
    int64_t index(py::handle value) const {
        const int64_t at = position(value);
        if (at < 0) fail_value(repr_of(value) + " is not in list");
        return at;
    }
    int64_t count(py::handle value) const {
        const py::ssize_t n = PySequence_Count(list().ptr(), value.ptr());
        if (n < 0) throw py::error_already_set();
        return n;
    }
    void remove(py::handle value) {
        const int64_t at = index(value);
        items().erase(items().begin() + at);
    }
    // Compared as the host list of its items is.
    py::object compare(py::handle other, int op) const {
        py::object theirs;
        if (py::isinstance<CommandView<Slot>>(other)) theirs = other.cast<const CommandView<Slot>&>().list();
        else if (PyList_Check(other.ptr())) theirs = py::reinterpret_borrow<py::object>(other);
        else if (PyTuple_Check(other.ptr())) theirs = py::list(py::reinterpret_borrow<py::object>(other));
        else return py::reinterpret_borrow<py::object>(Py_NotImplemented);
        PyObject* out = PyObject_RichCompare(list().ptr(), theirs.ptr(), op);
        if (!out) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(out);
    }
    const py::object& owner() const { return owner_; }

private:
    size_t checked(int64_t index) const { return list_item_index(index, size()); }

    py::object owner_;  // the operator's host object: it owns the operator
    ir::Operator* op_;
};

// The live command words and kinds of an operator, as the host reads and edits them.
using CommandWords = CommandView<WordSlot>;
using CommandKinds = CommandView<KindSlot>;

inline py::object command_words_view(py::object owner, ir::Operator& op) {
    return py::cast(CommandWords(std::move(owner), &op));
}
inline py::object command_kinds_view(py::object owner, ir::Operator& op) {
    return py::cast(CommandKinds(std::move(owner), &op));
}

// Registers a view class with the host list's operations.
template <class View>
void bind_command_view(py::module_& m, const char* name, const char* doc) {
    py::class_<View> cls(m, name, doc);
    cls.def("__len__", &View::size);
    cls.def("__bool__", [](const View& l) { return l.size() != 0; });
    cls.def("__getitem__", &View::at, py::arg("index"));
    cls.def("__getitem__", &View::slice, py::arg("index"));
    cls.def("__setitem__", &View::set, py::arg("index"), py::arg("value"));
    cls.def("__setitem__", &View::set_slice, py::arg("index"), py::arg("values"));
    cls.def("__delitem__", [](View& l, int64_t index) { l.pop(index); }, py::arg("index"));
    cls.def("__delitem__", &View::delete_slice, py::arg("index"));
    cls.def("__iter__", [](const View& l) { return py::iter(l.list()); });
    cls.def("__reversed__", [](const View& l) { return py::iter(l.list()[py::slice(py::none(), py::none(), py::int_(-1))]); });
    cls.def("__contains__", [](const View& l, py::handle v) { return l.position(v) >= 0; }, py::arg("value"));
    cls.def("index", &View::index, py::arg("value"));
    cls.def("count", &View::count, py::arg("value"));
    cls.def("append", &View::append, py::arg("value"));
    cls.def("insert", &View::insert, py::arg("index"), py::arg("value"));
    cls.def("extend", &View::extend, py::arg("values"));
    cls.def("remove", &View::remove, py::arg("value"));
    cls.def("pop", &View::pop, py::arg("index") = -1);
    cls.def("clear", &View::clear);
    def_list_sequence_ops(cls, &View::list, "values");
    for (auto [method, op] : {std::pair{"__eq__", Py_EQ}, {"__ne__", Py_NE}, {"__lt__", Py_LT}, {"__le__", Py_LE},
                              {"__gt__", Py_GT}, {"__ge__", Py_GE}})
        cls.def(method, [op = op](const View& l, py::handle other) { return l.compare(other, op); });
    cls.attr("__hash__") = py::none();
    cls.def("__repr__", [](const View& l) { return repr_of(l.list()); });
}

// Registers both views (by the module that registers the IR operator class); the words
// also convert to a numpy array of uint32 in one copy.
inline void bind_command_views(py::module_& m) {
    bind_command_view<CommandWords>(m, "CommandWords", "The live list of an operator's command words (32-bit).");
    py::type::of<CommandWords>().attr("__array__") = py::cpp_function(
        [](const CommandWords& l, py::object dtype, py::object /*copy*/) {
            py::array_t<uint32_t> out(static_cast<py::ssize_t>(l.size()));
            std::copy(l.items().begin(), l.items().end(), out.mutable_data());
            return dtype.is_none() ? py::object(out) : py::object(out.attr("astype")(dtype));
        },
        py::is_method(py::type::of<CommandWords>()), py::arg("dtype") = py::none(), py::arg("copy") = py::none());
    bind_command_view<CommandKinds>(m, "CommandKinds", "The live list of the kinds of an operator's commands.");
}

// Binds the operator class's fields `words` and `kinds` as live views of the IR operator's
// commands; assigning either takes the items of any sequence.
template <class Cls>
void def_command_views(Cls& cls, const char* words = "cmd", const char* kinds = "cmd_type") {
    cls.def_property(
        words, [](py::object self) { return command_words_view(self, ir_operator(self)); },
        [](py::object self, py::handle values) { set_commands_from<WordSlot>(ir_operator(self), values); });
    cls.def_property(
        kinds, [](py::object self) { return command_kinds_view(self, ir_operator(self)); },
        [](py::object self, py::handle values) { set_commands_from<KindSlot>(ir_operator(self), values); });
}

}  // namespace npu
