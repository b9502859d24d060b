// The extra attributes (extra_attrs.hpp) on the host: each value as the host object of its
// kind and back, and the live mapping view `_extra_attr`. Host edge, header-only: every
// module that reads an extra attribute converts it with this same code.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "extra_attrs.hpp"
#include "host/python_host.hpp"

namespace npu::firstgen {

inline py::object extra_to_host(const ExtraValue& v) {
    return std::visit(
        [](const auto& value) -> py::object {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, std::monostate>) return py::none();
            else if constexpr (std::is_same_v<T, ExtraBytes>) return py::bytes(value.bytes);
            else return py::cast(value);
        },
        v);
}

// A host value as an extra attribute: None, a bool, an int, a float, a str, bytes, or a
// list or tuple of ints; anything else is a TypeError.
inline ExtraValue extra_from_host(py::handle v) {
    if (v.is_none()) return std::monostate{};
    if (PyBool_Check(v.ptr())) return v.ptr() == Py_True;
    if (PyLong_Check(v.ptr())) return to_int(v, "an extra attribute");
    if (PyFloat_Check(v.ptr())) return PyFloat_AsDouble(v.ptr());
    if (PyUnicode_Check(v.ptr())) return v.cast<std::string>();
    if (PyBytes_Check(v.ptr())) return ExtraBytes{v.cast<std::string>()};
    if (PyList_Check(v.ptr()) || PyTuple_Check(v.ptr())) {
        std::vector<int64_t> out;
        for (py::handle item : v) {
            if (!PyLong_Check(item.ptr()) || PyBool_Check(item.ptr()))
                fail_type("a list among the extra attributes holds integers only, not '" + type_name(item) + "'");
            out.push_back(to_int(item, "an extra attribute"));
        }
        return out;
    }
    fail_type("an extra attribute is None, a bool, an int, a float, a str, bytes or a list of ints, not '" +
              type_name(v) + "'");
}

// The host's view of an operator's extra attributes: a live mapping of names to values.
// It keeps the operator's host object alive.
struct ExtraAttrView {
    using Key = std::string;
    using Value = ExtraValue;
    py::object owner;
    ExtraAttrs* attrs;

    std::optional<Key> key_of(py::handle key) const {
        if (!PyUnicode_Check(key.ptr())) return std::nullopt;
        return key.cast<std::string>();
    }
    Key new_key(py::handle key) const {
        if (!PyUnicode_Check(key.ptr())) fail_type("an extra attribute's name must be a string, not '" + type_name(key) + "'");
        return key.cast<std::string>();
    }
    Value new_value(py::handle v) const { return extra_from_host(v); }
    std::vector<Key> keys() const {
        std::vector<Key> out;
        for (const ExtraAttrs::Entry& e : attrs->entries()) out.push_back(e.first);
        return out;
    }
    py::object find(const Key& name) const {
        const ExtraValue* v = attrs->find(name);
        return v ? extra_to_host(*v) : py::object();
    }
    void set(const Key& name, Value v) const { attrs->set(name, std::move(v)); }
    bool erase(const Key& name) const { return attrs->erase(name); }
    void clear() const { attrs->clear(); }
    size_t size() const { return attrs->size(); }
};

}  // namespace npu::firstgen
