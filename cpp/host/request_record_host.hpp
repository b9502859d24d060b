// An operator's request record (ir/request_record.hpp) at the host edge: the live mapping
// the host reads as the operator's `_cmd_attrs`. Host edge, header-only.
//
// The view reads and edits the operator's own record: a write through it reaches the
// record, a hook's later write shows at the next read, assigning a mapping replaces the
// entries. An operator hands out one view while any lives (`op._cmd_attrs is
// op._cmd_attrs`); the view keeps the operator alive, the operator does not keep the view
// (it names it, borrowed, and the view forgets itself there as it goes), so no cycle is made.
//
// Values as the host sees them: None, bool, int, float and str as they are; a shape as a
// new list of integers; a value field as the host object it keeps (the object the host
// wrote, or the one the front end's reader made at the first read and kept). What the host
// writes is typed the same way: a list of integers becomes a shape, a numpy array or one
// of our buffers a value field over its buffer (the object kept as its view), and any other
// object a value field of that object alone, held as it is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "host/gc_host.hpp"
#include "host/ir_host.hpp"
#include "host/mapping_view_host.hpp"
#include "host/value_slot_host.hpp"
#include "ir/request_record.hpp"

namespace npu {

// A host object as a record's value (see the header's comment).
inline ir::RequestRecord::Value request_value(py::handle obj) {
    using Value = ir::RequestRecord::Value;
    PyObject* p = obj.ptr();
    if (obj.is_none()) return ir::RequestRecord::None{};
    if (PyBool_Check(p)) return Value(std::in_place_type<bool>, p == Py_True);
    if (PyLong_CheckExact(p)) {
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(p, &overflow);
        if (!overflow) return Value(std::in_place_type<int64_t>, static_cast<int64_t>(v));
    } else if (PyFloat_CheckExact(p)) {
        return Value(std::in_place_type<double>, PyFloat_AS_DOUBLE(p));
    } else if (PyUnicode_CheckExact(p)) {
        return Value(std::in_place_type<std::string>, obj.cast<std::string>());
    } else if (auto ints = int_list(obj)) {
        return Value(std::in_place_type<std::vector<int64_t>>, std::move(*ints));
    } else if (py::isinstance<py::array>(obj) || visit_buffer(obj, [](const auto&) {})) {
        return Value(std::in_place_type<ir::ValueSlot>, slot_from_host(obj));
    }
    return Value(std::in_place_type<ir::ValueSlot>,
                 ir::ValueSlot(std::nullopt, view_of(py::reinterpret_borrow<py::object>(obj))));
}

// How a front end shows a value field that keeps no host object yet (host_view,
// host_array_view): the object it makes is kept as the field's view.
using ShowSlot = py::object (*)(const ir::ValueSlot&);

// A record's value as the host sees it.
inline py::object request_host_value(const ir::RequestRecord::Value& value, ShowSlot show) {
    return std::visit([show](const auto& v) -> py::object {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, ir::RequestRecord::None>) return py::none();
        else if constexpr (std::is_same_v<T, bool>) return py::bool_(v);
        else if constexpr (std::is_same_v<T, int64_t>) return py::int_(v);
        else if constexpr (std::is_same_v<T, double>) return py::float_(v);
        else if constexpr (std::is_same_v<T, std::string>) return py::str(v);
        else if constexpr (std::is_same_v<T, std::vector<int64_t>>) return to_list(v);
        else return show(v);
    }, value);
}

// The live mapping over one operator's request record (registered by the module that
// registers the IR operator class: bind_request_record_view).
class RequestRecordView {
public:
    using Key = std::string;
    using Value = ir::RequestRecord::Value;

    RequestRecordView(py::object owner, HostOperator& op, ShowSlot show)
        : owner_(std::move(owner)), op_(&op), show_(show) {}
    RequestRecordView(RequestRecordView&& o) noexcept
        : owner_(std::move(o.owner_)), op_(std::exchange(o.op_, nullptr)), show_(o.show_) {}
    RequestRecordView(const RequestRecordView&) = delete;
    RequestRecordView& operator=(const RequestRecordView&) = delete;
    RequestRecordView& operator=(RequestRecordView&&) = delete;
    // The operator forgets this view as it goes (the operator is alive: the view holds it).
    ~RequestRecordView() { forget(); }

    std::optional<Key> key_of(py::handle key) const {
        if (!PyUnicode_Check(key.ptr())) return std::nullopt;
        return key.cast<std::string>();
    }
    Key new_key(py::handle key) const {
        if (!PyUnicode_Check(key.ptr()))
            fail_type("a command request's key must be a string, not '" + type_name(key) + "'");
        return key.cast<std::string>();
    }
    Value new_value(py::handle value) const { return request_value(value); }
    std::vector<Key> keys() const {
        std::vector<Key> out;
        out.reserve(record().size());
        for (const ir::RequestRecord::Entry& e : record().entries()) out.push_back(e.first);
        return out;
    }
    py::object find(const Key& key) const {
        const Value* v = record().find(key);
        return v ? request_host_value(*v, show_) : py::object();
    }
    void set(const Key& key, Value v) const { record().put(key, std::move(v)); }
    bool erase(const Key& key) const { return record().erase(key); }
    void clear() const { record().clear(); }
    size_t size() const { return record().size(); }

    // The operator's view: the one that lives, else a new one (kept, borrowed, on the
    // operator until it goes).
    static py::object of(HostOperator& op, ShowSlot show) {
        if (op.request_view_)
            return py::cast(static_cast<RequestRecordView*>(op.request_view_), py::return_value_policy::reference);
        py::object view = py::cast(RequestRecordView(op.host(), op, show));
        op.request_view_ = &view.cast<RequestRecordView&>();
        return view;
    }

    // A type setup (py::custom_type_setup) by which the host's cycle collector sees the
    // operator a view holds, and its clear lets go of it (the view then reads no record).
    // The class has no instance dictionary: nothing else to show.
    static void collect_owner(PyHeapTypeObject* heap_type) {
        PyTypeObject* type = &heap_type->ht_type;
        type->tp_flags |= Py_TPFLAGS_HAVE_GC;
        type->tp_traverse = [](PyObject* self, visitproc visit, void* arg) -> int {
            Py_VISIT(Py_TYPE(self));
            if (!holder_ready(self)) return 0;
            const RequestRecordView& v = py::cast<const RequestRecordView&>(py::handle(self));
            return v.owner_ ? visit(v.owner_.ptr(), arg) : 0;
        };
        type->tp_clear = [](PyObject* self) -> int {
            if (!holder_ready(self)) return 0;
            RequestRecordView& v = py::cast<RequestRecordView&>(py::handle(self));
            v.forget();
            v.owner_ = py::object();
            return 0;
        };
    }

private:
    ir::RequestRecord& record() const {
        if (!op_) fail("[BUG] a request record view whose operator is gone is read");
        return op_->request_record;
    }
    void forget() {
        if (op_ && op_->request_view_ == this) op_->request_view_ = nullptr;
        op_ = nullptr;
    }

    py::object owner_;  // the operator's host object: keeps the record alive
    HostOperator* op_;
    ShowSlot show_;
};

// The entries of `mapping` in place of the record's: all are converted before the record
// changes, so a refused entry leaves it as it was. Refuses what is no mapping.
inline void assign_request_record(HostOperator& op, py::handle mapping) {
    if (!PyDict_Check(mapping.ptr()) && !py::hasattr(mapping, "items"))
        fail_type("_cmd_attrs must be a mapping, not '" + type_name(mapping) + "'");
    ir::RequestRecord fresh;
    PyObject* items = PyMapping_Items(mapping.ptr());
    if (!items) throw py::error_already_set();
    for (py::handle pair : py::reinterpret_steal<py::list>(items)) {
        py::handle key = pair[py::int_(0)];
        if (!PyUnicode_Check(key.ptr()))
            fail_type("a command request's key must be a string, not '" + type_name(key) + "'");
        fresh.put(key.cast<std::string>(), request_value(pair[py::int_(1)]));
    }
    op.request_record = std::move(fresh);
}

// `_cmd_attrs` on an operator class: the live view of its request record, values shown by
// `Show` (the front end's reader of value fields); assigning a mapping replaces the entries.
template <ShowSlot Show, class Cls>
void def_request_record(Cls& cls) {
    cls.def_property(
        "_cmd_attrs", [](py::object self) { return RequestRecordView::of(host_operator(self), Show); },
        [](py::object self, py::handle mapping) { assign_request_record(host_operator(self), mapping); },
        "The request the operator's commands were last written from: a live mapping of its record.");
}

// Registers the view's class (once, by the module that registers the IR operator class).
inline void bind_request_record_view(py::module_& m) {
    py::class_<RequestRecordView> cls(
        m, "RequestRecordView",
        py::custom_type_setup(RequestRecordView::collect_owner),
        "The live mapping of an operator's request record (its _cmd_attrs).");
    def_mapping_view(cls);
}

}  // namespace npu
