// Registering a front end's operator classes with the host. Host edge, header-only.
//
// What every front end's operator module needs alike: the members whose bodies belong to
// a family not built yet (they raise NotImplementedError naming the class and member), the
// host's cycle collector seeing the host objects an operator holds in C++ members and in
// its value fields, and a class object that holds only its own members.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <typeinfo>
#include <type_traits>
#include <utility>
#include <vector>

#include "host/gc_host.hpp"
#include "host/ir_host.hpp"
#include "host/python_host.hpp"
#include "host/value_slot_host.hpp"
#include "ir/operator.hpp"

namespace npu {

// Host overrides of an operator's hooks. The trampolines of the front ends route every
// hook through these: one out-of-line body per kind of answer, whatever the class, where
// pybind11's override macro puts a copy of the lookup, the call and the conversion into
// every hook of every class (an eighth of the TensorFlow operator module's code). `self`
// is the C++ object as its registered class, `type` that class: the trampoline's base.
namespace detail {
// The host override of hook `name`, null when the host class does not override it; the
// host lock held.
inline py::function host_override(const void* self, const std::type_info& type, const char* name) {
    const py::detail::type_info* registered = py::detail::get_type_info(type);
    return registered ? py::detail::get_type_override(self, registered, name) : py::function();
}
}  // namespace detail

// What the host override of hook `name`, called with `args`, answered, converted to `R`;
// none when the host class does not override the hook.
template <class R, class... Args>
[[gnu::noinline]] std::optional<R> host_hook(const void* self, const std::type_info& type, const char* name,
                                             Args&&... args) {
    py::gil_scoped_acquire gil;
    py::function override = detail::host_override(self, type, name);
    if (!override) return std::nullopt;
    return py::cast<R>(override(std::forward<Args>(args)...));
}

// Whether a host override of the hook `name` (answering nothing) ran, with `args`.
template <class... Args>
[[gnu::noinline]] bool host_hook_ran(const void* self, const std::type_info& type, const char* name,
                                     Args&&... args) {
    py::gil_scoped_acquire gil;
    py::function override = detail::host_override(self, type, name);
    if (!override) return false;
    override(std::forward<Args>(args)...);
    return true;
}

// A host subclass's override of a model input's `gen_shape(shape)`, called with the fed
// shape (None for none): the truth of its answer; none when the class does not override it.
// The trampolines' `feed_shape` asks it first.
[[gnu::noinline]] inline std::optional<bool> host_feed_shape(const void* self, const std::type_info& type,
                                                             const std::optional<ir::Shape>& shape) {
    py::gil_scoped_acquire gil;
    py::function override = detail::host_override(self, type, "gen_shape");
    if (!override) return std::nullopt;
    py::object answer = override(shape ? py::object(to_list(*shape)) : py::object(py::none()));
    const int truth = PyObject_IsTrue(answer.ptr());
    if (truth < 0) throw py::error_already_set();
    return truth == 1;
}

// The process-wide operator counter of a front end's operator module, its base class's
// `UID` on the host: the number the next constructed operator takes, whatever its class.
// It is kept in C++ rather than in the class dict: writing a class attribute on every
// construction would invalidate the host's attribute caches of every operator class.
inline int64_t& operator_counter() {
    static int64_t next = 0;
    return next;
}

// The counter as the class property `UID` of the base class `cls`.
template <class Cls>
void def_operator_counter(Cls& cls) {
    cls.def_property_static(
        "UID", [](py::object) { return operator_counter(); }, [](py::object, int64_t v) { operator_counter() = v; });
}

// A member whose body belongs to a family that is not built yet.
[[noreturn]] inline void pending(const std::string& what) { fail_not_implemented(what); }

inline std::string class_name(py::handle cls) { return py::str(cls.attr("__name__")).cast<std::string>(); }

namespace detail {
template <size_t>
using any_object = py::object;

template <class Self, size_t... I, class... Extra>
py::cpp_function pending_function(std::index_sequence<I...>, py::handle cls, const char* name, std::string what,
                                  const std::vector<const char*>& params, const Extra&... extra) {
    return py::cpp_function([what](Self&, any_object<I>...) -> py::object { pending(what); }, py::name(name),
                            py::is_method(cls), py::arg(params[I])..., extra...);
}

template <size_t... I>
py::cpp_function pending_class_function(std::index_sequence<I...>, py::handle cls, const char* name,
                                        std::string what, const std::vector<const char*>& params) {
    return py::cpp_function([what](py::object, any_object<I>...) -> py::object { pending(what); }, py::name(name),
                            py::is_method(cls), py::arg(params[I])...);
}

template <size_t... I>
py::cpp_function pending_free_function(std::index_sequence<I...>, const char* name,
                                       const std::vector<const char*>& params) {
    std::string what = name;
    return py::cpp_function([what](any_object<I>...) -> py::object { pending(what); }, py::name(name),
                            py::arg(params[I])...);
}
}  // namespace detail

// A method whose body is pending: calling it raises NotImplementedError naming the class and member.
template <size_t N, class Cls, class... Extra>
void def_pending(Cls& cls, const char* name, std::vector<const char*> params = {}, const Extra&... extra) {
    using Self = typename Cls::type;
    if (params.size() != N) fail("[BUG] pending member " + std::string(name) + " has the wrong parameter count");
    py::setattr(cls, name,
                detail::pending_function<Self>(std::make_index_sequence<N>{}, cls, name,
                                               class_name(cls) + "." + name, params, extra...));
}

template <size_t N, class Cls>
void def_pending_classmethod(Cls& cls, const char* name, std::vector<const char*> params) {
    if (params.size() != N) fail("[BUG] pending member " + std::string(name) + " has the wrong parameter count");
    py::cpp_function fn = detail::pending_class_function(std::make_index_sequence<N>{}, cls, name,
                                                         class_name(cls) + "." + name, params);
    py::object method = py::reinterpret_steal<py::object>(PyClassMethod_New(fn.ptr()));
    if (!method) throw py::error_already_set();
    py::setattr(cls, name, method);
}

// A module function whose body is pending: calling it raises NotImplementedError naming it.
template <size_t N>
void def_pending_function(py::module_& m, const char* name, std::vector<const char*> params) {
    if (params.size() != N) fail("[BUG] pending function " + std::string(name) + " has the wrong parameter count");
    py::cpp_function fn = detail::pending_free_function(std::make_index_sequence<N>{}, name, params);
    fn.attr("__module__") = m.attr("__name__");
    m.add_object(name, fn);
}

namespace detail {
// The host objects an operator holds in C++ members: its class's `for_each_host_field`,
// none for a class without one (the IR's own).
template <class Op, class F>
auto for_each_field_of(Op& op, F f, int) -> decltype(op.for_each_host_field(f), void()) {
    op.for_each_host_field(f);
}
template <class Op, class F>
void for_each_field_of(Op&, F, long) {}
}  // namespace detail

// Every value field an operator holds, for its traverse and clear: the fields of its value
// state, then those of its last request's record (the bulk entries, and the host's objects
// it holds as they are). A value field an operator keeps elsewhere joins them here.
template <class Op, class F>
void for_each_value_field(const Op& op, F&& f) {
    op.value_state.for_each_slot(f);
    op.request_record.for_each_slot(f);
}

// The host objects the value fields of `op` hold through their views, shown to the host's
// cycle collector by HeldViews' rule (value_slot_host.hpp): each reference the operator
// holds alone, once.
template <class Op>
int visit_value_views(Op& op, visitproc visit, void* arg) {
    HeldViews views;
    for_each_value_field(op, [&](const ir::ValueSlot& field) { views.add(field); });
    return views.visit(visit, arg);
}

// What the collector's clear of `op` lets go of in its value fields: every field's view
// (its buffer stays), so a cycle through a value breaks.
template <class Op>
void drop_value_views(Op& op) {
    op.value_state.drop_views();
    op.request_record.for_each_slot([](ir::ValueSlot& field) { field.drop_view(); });
}

namespace detail {
template <class Op>
int traverse_operator(PyObject* self, visitproc visit, void* arg) {
    // A host subclass's own traverse has visited the instance dict and the type already:
    // a second visit would make the collector count them as held from outside.
    const bool host_subclass = Py_TYPE(self)->tp_traverse != &traverse_operator<Op>;
    if (!host_subclass)
        if (int r = py::detail::pybind11_traverse(self, visit, arg)) return r;
    if (!holder_ready(self)) return 0;
    int result = 0;
    Op& op = py::cast<Op&>(py::handle(self));
    for_each_field_of(op, [&](py::object& field) {
        if (!result && field) result = visit(field.ptr(), arg);
    }, 0);
    if (result) return result;
    op.visit_held_links([&](ir::OpRef& held) {
        if (!result) result = visit_host(held.get(), visit, arg);
    });
    if (result) return result;
    if (int r = visit_value_views(op, visit, arg)) return r;
    if (int r = visit_host(op.alias_target(), visit, arg)) return r;
    if (int r = visit_hosts(op.input_links(), visit, arg)) return r;
    return visit_hosts(op.output_links(), visit, arg);
}
}  // namespace detail

// The host's cycle collector sees the host objects an operator of type `Op` holds in C++
// members (`for_each_host_field`), those its value fields hold as views (visit_value_views)
// and the host objects its IR links name (alias target, inputs, outputs), so a graph of
// operators that refer to each other, or to values that refer back to them, is collected
// like host objects are; its clear drops them all (a value field keeps its buffer).
template <class Op>
void collect_host_fields(PyHeapTypeObject* heap_type) {
    PyTypeObject* type = &heap_type->ht_type;
    type->tp_flags |= Py_TPFLAGS_HAVE_GC;
    type->tp_traverse = &detail::traverse_operator<Op>;
    type->tp_clear = [](PyObject* self) -> int {
        if (holder_ready(self)) {
            Op& op = py::cast<Op&>(py::handle(self));
            detail::for_each_field_of(op, [](py::object& field) { field = py::none(); }, 0);
            op.drop_held_links();
            drop_value_views(op);
            op.clear_alias_target();
            op.input_links().clear();
            op.output_links().clear();
        }
        return py::detail::pybind11_clear(self);
    };
}

// A class object holds only its own members: the base keeps pybind11's interoperability
// entry, and the constructor is bound later, where the class's member order puts it.
inline void keep_own_members(py::handle cls) {
    if (PyObject_DelAttrString(cls.ptr(), "_pybind11_conduit_v1_") != 0) PyErr_Clear();
    if (PyObject_DelAttrString(cls.ptr(), "__init__") != 0) PyErr_Clear();
}

// Whether `self` is an instance of exactly `own_type`, or of a host subclass of it: a C++
// object is built whole by its own class, never by a base's or a sibling's constructor.
inline bool built_by_own_class(py::handle self, PyTypeObject* own_type) {
    const py::detail::type_info* built = py::detail::get_type_info(Py_TYPE(self.ptr()));
    return built && built->type == own_type;
}

// CompressInfo(mask_len, compress_len, scale_f16, bias_f16): the record of one weight
// compression, each value kept under its parameter's name; a plain host class of `m`.
inline void bind_compress_info(py::module_& m) {
    py::object cls = make_class(m, "CompressInfo", py::dict(), nullptr);
    def_method(cls, "__init__", [](py::object self, py::object mask_len, py::object compress_len,
                                   py::object scale_f16, py::object bias_f16) {
        py::setattr(self, "mask_len", mask_len);
        py::setattr(self, "compress_len", compress_len);
        py::setattr(self, "scale_f16", scale_f16);
        py::setattr(self, "bias_f16", bias_f16);
    }, py::arg("mask_len"), py::arg("compress_len"), py::arg("scale_f16"), py::arg("bias_f16"));
}

// A compression record as the host reads it: an instance of the front end's CompressInfo
// class `cls`, or None.
inline py::object compression_host(const std::optional<ir::CompressionRecord>& r, py::handle cls) {
    if (!r) return py::none();
    return cls(r->mask_len, r->compress_len, r->scale_f16, r->bias_f16);
}
// A record from a CompressInfo (anything with its four values), or none for None.
inline std::optional<ir::CompressionRecord> compression_of(py::handle info) {
    if (info.is_none()) return std::nullopt;
    return ir::CompressionRecord{to_int(info.attr("mask_len"), "mask_len"), to_int(info.attr("compress_len"), "compress_len"),
                                 to_int(info.attr("scale_f16"), "scale_f16"), to_int(info.attr("bias_f16"), "bias_f16")};
}

}  // namespace npu
