// The edge between compiler code and the Python host: error translation, module
// set-up, configuration access and conversion of the host's numbers, lists and dicts.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/errors.hpp"
#include "common/module_names.hpp"

namespace npu {
namespace py = pybind11;

namespace host {

inline PyObject* exception_type(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::Assertion: return PyExc_AssertionError;
        case ErrorKind::Type: return PyExc_TypeError;
        case ErrorKind::Value: return PyExc_ValueError;
        case ErrorKind::Index: return PyExc_IndexError;
        case ErrorKind::Key: return PyExc_KeyError;
        case ErrorKind::NotImplemented: return PyExc_NotImplementedError;
        case ErrorKind::ZeroDivision: return PyExc_ZeroDivisionError;
        case ErrorKind::Overflow: return PyExc_OverflowError;
        case ErrorKind::OS: return PyExc_OSError;
        case ErrorKind::Attribute: return PyExc_AttributeError;
    }
    return PyExc_RuntimeError;
}

inline void register_error_translator() {
    py::register_local_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const Error& e) {
            if (*e.what() == '\0') PyErr_SetNone(exception_type(e.kind()));  // a check without a message
            else PyErr_SetString(exception_type(e.kind()), e.what());
        }
    });
}

}  // namespace host

// ---- Text ----------------------------------------------------------------

inline std::string str_of(py::handle obj) { return py::str(obj).cast<std::string>(); }
inline std::string repr_of(py::handle obj) { return py::repr(obj).cast<std::string>(); }
// A name given by the host: the text of a str, else its repr (for messages).
inline std::string name_of(py::handle obj) {
    return PyUnicode_Check(obj.ptr()) ? obj.cast<std::string>() : repr_of(obj);
}
inline std::string type_name(py::handle obj) {
    return py::str(py::type::handle_of(obj).attr("__name__")).cast<std::string>();
}
// A host error as its type and value read, "KeyError: 'padding'".
inline std::string error_text(const py::error_already_set& e) {
    return py::str(e.type().attr("__name__")).cast<std::string>() + ": " + py::str(e.value()).cast<std::string>();
}

// The kind of a host failure, by its message (message_kind): a refusal, a bug, or foreign.
inline MessageKind message_kind(const py::error_already_set& e) {
    return ::npu::message_kind(py::str(e.value()).cast<std::string>());
}

// Console lines go through the host's print, so they interleave with the host's own output.
inline void print_line(const std::string& text) { py::print(text); }
inline void warn(const std::string& text) { py::print("[WARN] " + text); }
// Writes the text form of `text` through the host's print with no line end added,
// flushing the stream when asked (status texts that stay on one console line).
inline void print_text(py::handle text, bool flush) {
    py::print(text, py::arg("end") = "", py::arg("flush") = flush);
}

// ---- Modules and configuration -------------------------------------------

inline py::module_ import(const char* name) { return py::module_::import(name); }

// The package's module `name` ("numeric_support", "config", ...), by its home's name.
inline py::module_ import_module(std::string_view name) { return py::module_::import(modules::home(name).c_str()); }

// The one configuration object of the process (every generation's `config` shares it).
inline py::object config() { return import_module("config").attr("Config"); }
inline py::object config_attr(const char* name) { return config().attr(name); }

// ---- Numbers and sequences ------------------------------------------------

// An integer argument, taken through __index__ (Python ints, numpy integers, bools).
inline int64_t to_int(py::handle value, const char* what) {
    PyObject* index = PyNumber_Index(value.ptr());
    if (!index) {
        PyErr_Clear();
        fail_type(std::string(what) + " must be an integer, not '" + type_name(value) + "'");
    }
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(index, &overflow);
    Py_DECREF(index);
    if (overflow) fail_overflow(std::string(what) + " does not fit in 64 bits");
    return static_cast<int64_t>(v);
}

// A flag argument: True or False (a numpy bool too) alone. A number or any other object is
// refused by name: a flag that took -1 as true would tell its readers of an operand the
// operator does not have.
inline bool to_flag(py::handle value, const char* what) {
    if (value.ptr() == Py_True) return true;
    if (value.ptr() == Py_False) return false;
    const std::string type = Py_TYPE(value.ptr())->tp_name;
    if (type == "numpy.bool" || type == "numpy.bool_") return PyObject_IsTrue(value.ptr()) == 1;
    fail_type(std::string(what) + " must be True or False, not '" + type_name(value) + "'");
}

// A read-write property over a bool field of the bound class that takes a flag alone (to_flag).
template <class Class, class Field>
void def_flag(Class& cls, const char* name, bool Field::*field) {
    using Self = typename Class::type;
    cls.def_property(name, [field](const Self& self) { return self.*field; },
                     [field, name](Self& self, py::handle value) { self.*field = to_flag(value, name); });
}

inline double to_double(py::handle value, const char* what) {
    double v = PyFloat_AsDouble(value.ptr());
    if (v == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        fail_type(std::string(what) + " must be a number, not '" + type_name(value) + "'");
    }
    return v;
}

inline bool is_str_like(py::handle obj) {
    return PyUnicode_Check(obj.ptr()) || PyBytes_Check(obj.ptr()) || PyByteArray_Check(obj.ptr());
}

// The integers of an exact host list of exact integers that fit 64 bits; none otherwise
// (a record's shape of another form, a number's None).
inline std::optional<std::vector<int64_t>> int_list(py::handle obj) {
    if (!PyList_CheckExact(obj.ptr())) return std::nullopt;
    const Py_ssize_t n = PyList_GET_SIZE(obj.ptr());
    std::vector<int64_t> out;
    out.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PyList_GET_ITEM(obj.ptr(), i);
        if (!PyLong_CheckExact(item)) return std::nullopt;
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(item, &overflow);
        if (overflow) return std::nullopt;
        out.push_back(static_cast<int64_t>(v));
    }
    return out;
}

// A shape (or any list of integers) given as a list, tuple or other iterable.
inline std::vector<int64_t> to_int_vector(py::handle seq, const char* what) {
    if (is_str_like(seq) || !py::isinstance<py::iterable>(seq))
        fail_type(std::string(what) + " must be a sequence of integers, not '" + type_name(seq) + "'");
    std::vector<int64_t> out;
    for (py::handle item : py::reinterpret_borrow<py::iterable>(seq)) out.push_back(to_int(item, what));
    return out;
}

// A host list of ints from any integer elements (shapes, command words, codes).
template <class Int>
py::list to_list(const Int* values, size_t n) {
    static_assert(std::is_integral_v<Int>, "integer elements");
    py::list out(n);
    for (size_t i = 0; i < n; ++i) {
        PyObject* v = std::is_signed_v<Int> ? PyLong_FromLongLong(static_cast<long long>(values[i]))
                                            : PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(values[i]));
        if (!v) throw py::error_already_set();
        PyList_SET_ITEM(out.ptr(), static_cast<py::ssize_t>(i), v);
    }
    return out;
}

template <class Int>
py::list to_list(const std::vector<Int>& values) {
    return to_list(values.data(), values.size());
}

// A host list of floats from doubles.
inline py::list to_float_list(const double* values, size_t n) {
    py::list out(n);
    for (size_t i = 0; i < n; ++i) {
        PyObject* v = PyFloat_FromDouble(values[i]);
        if (!v) throw py::error_already_set();
        PyList_SET_ITEM(out.ptr(), static_cast<py::ssize_t>(i), v);
    }
    return out;
}

// The numbers of a numpy array (any shape, row-major) or of a flat sequence, as doubles.
inline std::vector<double> to_double_vector(py::handle values, const char* what) {
    if (py::isinstance<py::array>(values)) {
        auto arr = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(values);
        if (!arr) throw py::error_already_set();
        return std::vector<double>(arr.data(), arr.data() + arr.size());
    }
    std::vector<double> out;
    for (py::handle v : py::reinterpret_borrow<py::iterable>(values)) out.push_back(to_double(v, what));
    return out;
}

// d[key], failing with KeyError(key) as a dict lookup does.
inline py::object item(py::handle mapping, const char* key) {
    PyObject* v = PyObject_GetItem(mapping.ptr(), py::str(key).ptr());
    if (!v) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(v);
}
// d[key] as an integer, the key naming it in the error.
inline int64_t int_item(py::handle mapping, const char* key) { return to_int(item(mapping, key), key); }

// ---- Classes ---------------------------------------------------------------

// A plain host class `name` of module `m` with one base (object when `base` is null)
// and the given class dict; `doc` may be None.
inline py::object make_class(py::module_& m, const char* name, py::handle base, py::dict ns, py::object doc) {
    ns["__module__"] = m.attr("__name__");
    ns["__doc__"] = doc;
    py::handle object_type = reinterpret_cast<PyObject*>(&PyBaseObject_Type);
    py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
    py::object cls = type(name, py::make_tuple(base ? base : object_type), ns);
    m.attr(name) = cls;
    return cls;
}

// `doc` may be null: the class then has no documentation string.
inline py::object make_class(py::module_& m, const char* name, py::dict ns, const char* doc) {
    py::object doc_text = doc ? py::object(py::str(doc)) : py::object(py::none());
    return make_class(m, name, py::handle(), std::move(ns), doc_text);
}

// Binds `f(self, ...)` as an instance method of a plain host class, replacing one of
// the same name.
template <class Func, class... Extra>
void def_method(py::handle cls, const char* name, Func&& f, const Extra&... extra) {
    // pybind11 takes a function named "__init__" for the constructor of one of its own
    // classes; these are plain host classes, so the function gets another name.
    const bool init = std::string(name) == "__init__";
    py::cpp_function fn(std::forward<Func>(f), py::name(init ? "init" : name), py::is_method(cls), extra...);
    py::setattr(cls, name, fn);
}

// Binds `f(cls, ...)` as a real classmethod, so subclasses see their own class tables.
template <class Func, class... Extra>
void def_classmethod(py::handle cls, const char* name, Func&& f, const Extra&... extra) {
    py::cpp_function fn(std::forward<Func>(f), py::name(name), py::is_method(cls), extra...);
    py::object cm = py::reinterpret_steal<py::object>(PyClassMethod_New(fn.ptr()));
    if (!cm) throw py::error_already_set();
    py::setattr(cls, name, cm);
}

// Binds `f(...)` as a staticmethod of a plain host class.
template <class Func, class... Extra>
void def_staticmethod(py::handle cls, const char* name, Func&& f, const Extra&... extra) {
    py::cpp_function fn(std::forward<Func>(f), py::name(name), py::scope(cls), extra...);
    py::setattr(cls, name, py::staticmethod(fn));
}

// ---- Casts -------------------------------------------------------------------

// The C++ object of type `T` behind `host` (a type another module may have registered), or
// null when it is none.
template <class T>
T* registered_as(py::handle host) {
    py::detail::make_caster<T> caster;
    if (!caster.load(host, false)) return nullptr;
    return py::detail::cast_op<T*>(caster);
}

// The C++ object of type `T` behind `obj`, which must be one: a method's self taken as a
// generic object (a view keeps its owner's) or an item of a list of such objects. Anything
// else (None, another class's object) is a TypeError naming both classes, where a cast
// would end in a RuntimeError that names neither.
template <class T>
T& instance_of(py::handle obj) {
    if (T* p = registered_as<T>(obj)) return *p;
    fail_type("an object of class " + py::str(py::type::of<T>().attr("__name__")).cast<std::string>() +
              " is expected, not '" + type_name(obj) + "'");
}

// ---- Buffers ----------------------------------------------------------------

template <class T>
py::array_t<T> zeros(py::ssize_t n) {
    py::array_t<T> a(n);
    if (n) std::fill(a.mutable_data(), a.mutable_data() + n, T(0));
    return a;
}

}  // namespace npu


// ---- Bound methods -------------------------------------------------------

namespace npu::host {
namespace detail {

// The pybind11 function behind a class's attribute: the function of an instance method
// or of a property's getter or setter; null for anything else.
inline pybind11::detail::function_record* bound_record(PyObject* f) {
    if (PyInstanceMethod_Check(f)) f = PyInstanceMethod_GET_FUNCTION(f);
    if (!PyCFunction_Check(f)) return nullptr;
    PyObject* self = PyCFunction_GET_SELF(f);
    return self ? pybind11::detail::function_record_ptr_from_PyObject(self) : nullptr;
}

// Makes every overload of the method `rec` refuse None as self. pybind11 turns None into a
// null pointer for a member function bound without named arguments (it records no `self`
// then, and a pointer may be null); the method would then read through it.
inline void refuse_none_self(pybind11::detail::function_record* rec) {
    for (; rec; rec = rec->next) {
        if (!rec->is_method || rec->is_new_style_constructor || rec->nargs == 0) continue;
        if (rec->args.empty()) rec->args.emplace_back(strdup("self"), nullptr, py::handle(), true, false);
        else rec->args.front().none = false;
    }
}

// Whether the method `rec` takes its self as a generic object ("(self: object" or
// "(arg0: object" in its signature): pybind11 then hands it any object at all, where a self
// of the class's own C++ type is checked by its cast.
inline bool takes_generic_self(const pybind11::detail::function_record* rec) {
    if (rec->signature == nullptr) return false;
    const char* colon = std::strchr(rec->signature, ':');
    return colon != nullptr && std::strncmp(colon, ": object", 8) == 0 && (colon[8] == ',' || colon[8] == ')');
}

using BoundCall = pybind11::handle (*)(pybind11::detail::function_call&);

// The calls of the methods `checked_self` wraps, by method (this module's own).
inline std::unordered_map<const pybind11::detail::function_record*, BoundCall>& wrapped_calls() {
    static std::unordered_map<const pybind11::detail::function_record*, BoundCall> calls;
    return calls;
}

// A method that takes its self as a generic object, called with one that is no instance of
// the class it belongs to (through the class: `Abs.__repr__(1)`): a TypeError, before the
// method's code reads that object as one of its class (reading a number as a bound instance
// ended the interpreter).
inline pybind11::handle checked_self_call(pybind11::detail::function_call& call) {
    const pybind11::detail::function_record& rec = call.func;
    PyObject* self = call.args.size() == 0 ? nullptr : call.args[0].ptr();
    auto* owner = reinterpret_cast<PyTypeObject*>(rec.scope.ptr());
    if (self != nullptr && PyObject_TypeCheck(self, owner)) return wrapped_calls().at(&rec)(call);
    const char* dot = std::strrchr(owner->tp_name, '.');
    const char* cls = dot ? dot + 1 : owner->tp_name;  // the class's own name, without its module's
    PyErr_Format(PyExc_TypeError, "%s.%s: an object of class %s is expected as self, not '%s'", cls, rec.name, cls,
                 self ? Py_TYPE(self)->tp_name : "nothing");
    throw py::error_already_set();
}

// Makes every overload of the method `rec` of class `cls` that takes its self as a generic
// object refuse a self of any other class with TypeError.
inline void check_generic_self(pybind11::detail::function_record* rec, py::handle cls) {
    for (; rec; rec = rec->next) {
        if (!rec->is_method || rec->is_new_style_constructor || rec->nargs == 0 || rec->scope.ptr() != cls.ptr())
            continue;
        if (!takes_generic_self(rec) || rec->impl == checked_self_call) continue;
        wrapped_calls()[rec] = rec->impl;
        rec->impl = checked_self_call;
    }
}

inline void guard_self(pybind11::detail::function_record* rec, py::handle cls) {
    refuse_none_self(rec);
    check_generic_self(rec, cls);
}

inline void refuse_none_self_in(py::handle cls, std::vector<PyObject*>& seen) {
    if (std::find(seen.begin(), seen.end(), cls.ptr()) != seen.end()) return;
    seen.push_back(cls.ptr());
    PyObject* dict = reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_dict;
    if (!dict) return;
    PyObject *key, *value;
    Py_ssize_t at = 0;
    while (PyDict_Next(dict, &at, &key, &value)) {
        if (PyType_Check(value)) {
            refuse_none_self_in(value, seen);
        } else if (PyObject_TypeCheck(value, &PyProperty_Type)) {
            for (const char* part : {"fget", "fset", "fdel"}) {
                py::object f = py::reinterpret_borrow<py::object>(value).attr(part);
                if (!f.is_none()) guard_self(bound_record(f.ptr()), cls);
            }
        } else {
            guard_self(bound_record(value), cls);
        }
    }
}

}  // namespace detail

// Every method of every class a module registers (nested classes and properties included)
// refuses None as its self with TypeError, as it refuses an object of another class (a
// method that takes its self as a generic object included): run once over each module as
// its import ends (NPU_MODULE), so no method of any class can be called through its class
// on None or on an object that is not of its class.
inline void refuse_none_as_self(py::module_& m) {
    std::vector<PyObject*> seen;
    PyObject* dict = PyModule_GetDict(m.ptr());
    PyObject *key, *value;
    Py_ssize_t at = 0;
    while (PyDict_Next(dict, &at, &key, &value))
        if (PyType_Check(value)) detail::refuse_none_self_in(value, seen);
}

}  // namespace npu::host

// NPU_INIT marks a function that runs once, while its module is imported (the
// registration of its classes and functions). The compiler builds such code for size
// and lays it out apart from the code that compiles, so the import brings the pages of
// its own code into memory rather than pages spread over the whole module.
#define NPU_INIT __attribute__((cold))

// NPU_MODULE(name, m) { ... } defines an extension module whose C++ errors reach
// Python as the matching exception types, at import as at every call.
#define NPU_MODULE(name, m)                                                        \
    NPU_INIT static void npu_module_init_##name(pybind11::module_& m);            \
    PYBIND11_MODULE(name, m) {                                                     \
        ::npu::host::register_error_translator();                                  \
        try {                                                                      \
            npu_module_init_##name(m);                                             \
            ::npu::host::refuse_none_as_self(m);                                   \
        } catch (const ::npu::Error& e) {                                          \
            PyErr_SetString(::npu::host::exception_type(e.kind()), e.what());      \
            throw pybind11::error_already_set();                                   \
        }                                                                          \
    }                                                                              \
    NPU_INIT static void npu_module_init_##name(pybind11::module_& m)
