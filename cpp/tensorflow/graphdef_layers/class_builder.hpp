// Table-driven creation of operator classes: each class is described by its base,
// its documentation, what its constructor sets and its members in source order.
// Classes are created as host subclasses of their base, so the host and other
// modules can subclass them again and override any member.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/pyhost.hpp"

namespace npu::graphdef {

using Args = std::vector<py::object>;
// A member body: receives the instance (or the class, for class methods) and the
// arguments after it, in declaration order.
using Body = std::function<py::object(py::handle self, const Args& args)>;
using ArgsOf = std::function<Args(py::handle self)>;

// One thing a constructor does after its base's constructor, in order.
struct InitStep {
    enum Kind { Int, Str, Bool, None, NewList, ParseAttrs, Custom } kind;
    const char* field = nullptr;
    int64_t number = 0;
    const char* text = nullptr;
    std::function<void(py::handle self)> custom;
};

InitStep set_int(const char* field, int64_t value);
InitStep set_str(const char* field, const char* value);
InitStep set_bool(const char* field, bool value);
InitStep set_none(const char* field);
InitStep set_new_list(const char* field);
InitStep call_parse_attrs();
InitStep run(std::function<void(py::handle self)> step);

struct Member {
    enum Kind { Constructor, Method, ClassMethod, Pending, PendingClassMethod } kind;
    const char* name;
    std::vector<const char*> params;  // after self (or cls)
    Body body;
};

// The constructor (name, attrs, reference_tracker), at its place in the member order.
Member constructor();
Member method(const char* name, std::vector<const char*> params, Body body);
Member class_method(const char* name, std::vector<const char*> params, Body body);
// A hook whose body belongs to an operator family that is not available yet:
// calling it raises NotImplementedError naming the class and the member.
Member pending(const char* name, std::vector<const char*> params = {});
Member pending_class_method(const char* name, std::vector<const char*> params);
Member returns_zero(const char* name);
Member returns_none(const char* name);
// Raises NotImplementedError(message) on every call.
Member not_supported(const char* name, const char* message);
// Calls `base.target(self, *args_of(self))` through the base class by name; the
// result is returned, or dropped when `keep_result` is false.
Member forward(const char* name, const char* base, const char* target, ArgsOf args_of = nullptr,
               bool keep_result = true);

struct ClassDescription {
    const char* name;
    const char* base;
    const char* doc;                // nullptr: no documentation string
    std::vector<InitStep> init;     // constructor steps after the base constructor
    std::vector<Member> members;    // source order
};

// Creates the class in module `m` under its name (its base must exist already).
py::object create_class(py::module_& m, const ClassDescription& desc);

// Binds `body` as a method or class method `name` of `cls` with named parameters.
void bind_member(py::handle cls, const char* name, const std::vector<const char*>& params, Body body,
                 bool class_method);

}  // namespace npu::graphdef
