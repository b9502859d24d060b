/*
 * Builds Python classes at run time from plain descriptions. Small factory functions make the
 * records for constructor steps and members, and create_class turns a description into a type,
 * binds its members and sets it on the module. bind_member picks a wrapper by parameter count, so
 * each body receives self and one flat Args whatever its Python signature. Creating an instance
 * runs the base's `__init__` first and then the steps in their listed order. A base must be on the
 * module before a class that names it is created.
 */
#include "class_builder.hpp"

#include <type_traits>
#include <utility>

#include "module_names.hpp"

namespace npu::graphdef {

// The braces follow InitStep's field order: kind, field, number, text, custom step. A kind fills
// only the slots that apply_step reads for it, and a bool travels as 1 or 0 in the number.
InitStep set_int(const char* field, int64_t value) { return {InitStep::Int, field, value, nullptr, nullptr}; }
// Only the pointers are stored, and they are read each time an instance is built, so the strings
// must live as long as the class. String literals do.
InitStep set_str(const char* field, const char* value) { return {InitStep::Str, field, 0, value, nullptr}; }
InitStep set_bool(const char* field, bool value) { return {InitStep::Bool, field, value ? 1 : 0, nullptr, nullptr}; }
InitStep set_none(const char* field) { return {InitStep::None, field, 0, nullptr, nullptr}; }
// The list is made when the step is applied, so each instance gets its own and none is shared.
InitStep set_new_list(const char* field) { return {InitStep::NewList, field, 0, nullptr, nullptr}; }
InitStep call_parse_attrs() { return {InitStep::ParseAttrs, nullptr, 0, nullptr, nullptr}; }
InitStep run(std::function<void(py::handle self)> step) {
    return {InitStep::Custom, nullptr, 0, nullptr, std::move(step)};
}

// The body is null because create_class supplies one made from the description's steps. That body
// reads its arguments by position, so these three names must keep their order.
Member constructor() { return {Member::Constructor, "__init__", {"name", "attrs", "reference_tracker"}, nullptr}; }
Member method(const char* name, std::vector<const char*> params, Body body) {
    return {Member::Method, name, std::move(params), std::move(body)};
}
Member class_method(const char* name, std::vector<const char*> params, Body body) {
    return {Member::ClassMethod, name, std::move(params), std::move(body)};
}
// A pending member keeps its name and parameters but has no body; create_class gives it one that
// raises a not-implemented error when called.
Member pending(const char* name, std::vector<const char*> params) {
    return {Member::Pending, name, std::move(params), nullptr};
}
Member pending_class_method(const char* name, std::vector<const char*> params) {
    return {Member::PendingClassMethod, name, std::move(params), nullptr};
}
Member returns_zero(const char* name) {
    return method(name, {}, [](py::handle, const Args&) -> py::object { return py::int_(0); });
}
Member returns_none(const char* name) {
    return method(name, {}, [](py::handle, const Args&) -> py::object { return py::none(); });
}
Member not_supported(const char* name, const char* message) {
    return method(name, {}, [message](py::handle, const Args&) -> py::object { fail_not_implemented(message); });
}
// Makes a method that hands over to `target` of the class `base`. The class is looked up at each
// call and not when the method is made.
Member forward(const char* name, const char* base, const char* target, ArgsOf args_of, bool keep_result) {
    return method(name, {}, [base, target, args_of, keep_result](py::handle self, const Args&) -> py::object {
        // Without args_of the target gets self alone. With extras a and b the call is target(self,
        // a, b).
        const Args extra = args_of ? args_of(self) : Args{};
        py::tuple call_args(1 + extra.size());
        // The function is fetched from the class and not from an instance, so Python does not bind
        // self and it has to be passed as the first argument.
        call_args[0] = py::reinterpret_borrow<py::object>(self);
        for (size_t i = 0; i < extra.size(); ++i) call_args[i + 1] = extra[i];
        py::object result = module_name(base).attr(target)(*call_args);
        return keep_result ? result : py::none();
    });
}

namespace {

// Turns any index into py::object, so that expanding a pack of N indices writes out N parameters
// of that type.
template <size_t>
using object_param = py::object;

template <size_t... I>
void bind_with_arity(std::index_sequence<I...>, py::handle cls, const char* name,
                     const std::vector<const char*>& params, Body body, bool class_method) {
    // pybind11 reads the Python signature from the C++ parameter list, so the number of arguments
    // must be fixed at compile time. The lambda then gathers them into one Args for the body.
    auto fn = [body](py::object self, object_param<I>... args) -> py::object {
        return body(self, Args{std::move(args)...});
    };
    if (class_method) {
        def_classmethod(cls, name, fn, py::arg(params[I])...);
    } else {
        // is_method makes Python bind self on instances. No sibling is given, so binding the same
        // name again replaces the earlier function instead of adding an overload.
        py::cpp_function f(fn, py::name(name), py::is_method(cls), py::arg(params[I])...);
        py::setattr(cls, name, f);
    }
}

template <size_t N>
bool bind_if_arity(size_t arity, py::handle cls, const char* name, const std::vector<const char*>& params,
                   const Body& body, bool class_method) {
    if (arity != N) return false;
    bind_with_arity(std::make_index_sequence<N>{}, cls, name, params, body, class_method);
    return true;
}

void apply_step(py::handle self, const InitStep& step) {
    switch (step.kind) {
        case InitStep::Int: py::setattr(self, step.field, py::int_(step.number)); break;
        case InitStep::Str: py::setattr(self, step.field, py::str(step.text)); break;
        case InitStep::Bool: py::setattr(self, step.field, py::bool_(step.number != 0)); break;
        case InitStep::None: py::setattr(self, step.field, py::none()); break;
        case InitStep::NewList: py::setattr(self, step.field, py::list()); break;
        // The lookup goes through the instance, so a subclass that defines its own `_parse_attrs`
        // has that one run.
        case InitStep::ParseAttrs: self.attr("_parse_attrs")(); break;
        case InitStep::Custom: step.custom(self); break;
    }
}

}  // namespace

void bind_member(py::handle cls, const char* name, const std::vector<const char*>& params, Body body,
                 bool class_method) {
    const size_t n = params.size();
    // The chain stops at the first size that matches. Sizes 0 to 6 are covered, self not counted;
    // with seven parameters every test is false and the failure below names the member.
    const bool bound = bind_if_arity<0>(n, cls, name, params, body, class_method) ||
                       bind_if_arity<1>(n, cls, name, params, body, class_method) ||
                       bind_if_arity<2>(n, cls, name, params, body, class_method) ||
                       bind_if_arity<3>(n, cls, name, params, body, class_method) ||
                       bind_if_arity<4>(n, cls, name, params, body, class_method) ||
                       bind_if_arity<5>(n, cls, name, params, body, class_method) ||
                       bind_if_arity<6>(n, cls, name, params, body, class_method);
    if (!bound) fail(std::string("[BUG] member ") + name + " takes more parameters than supported");
}

py::object create_class(py::module_& m, const ClassDescription& desc) {
    py::object base = m.attr(desc.base);
    py::dict ns;
    // Python shows and pickles a class by these two names. Set here, they point to this module and
    // not to whatever code happened to be running.
    ns["__module__"] = m.attr("__name__");
    ns["__qualname__"] = desc.name;
    if (desc.doc) ns["__doc__"] = desc.doc;
    // Calling the base's own metaclass, as a class statement would, keeps a custom one such as
    // pybind11's for the new class.
    py::object meta = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(base.ptr())));
    py::object cls = meta(desc.name, py::make_tuple(base), ns);

    const std::string class_name = desc.name;
    for (const Member& member : desc.members) {
        switch (member.kind) {
            case Member::Constructor: {
                // The lambda holds copies of the base name pointer and the steps, because it runs
                // whenever an instance is made and the description may be gone by then.
                const char* base_name = desc.base;
                std::vector<InitStep> steps = desc.init;
                bind_member(cls, "__init__", member.params, [base_name, steps](py::handle self, const Args& a) {
                    // The base is named explicitly, without super(). Its constructor comes first
                    // so that the steps can overwrite the values it sets.
                    module_name(base_name).attr("__init__")(self, a[0], a[1], a[2]);
                    for (const InitStep& step : steps) apply_step(self, step);
                    return py::none();
                }, false);
                break;
            }
            case Member::Method:
            case Member::ClassMethod:
                // Both kinds share one path. For a class method the first argument of the body is
                // the class and not an instance.
                bind_member(cls, member.name, member.params, member.body, member.kind == Member::ClassMethod);
                break;
            case Member::Pending:
            case Member::PendingClassMethod: {
                // The message has the form Class.member and is captured as a string of its own, so
                // it outlasts this loop.
                const std::string what = class_name + "." + member.name;
                bind_member(cls, member.name, member.params, [what](py::handle, const Args&) -> py::object {
                    fail_not_implemented(what);
                }, member.kind == Member::PendingClassMethod);
                break;
            }
        }
    }
    // Set last, once all members are bound, and from then on a later description can name this
    // class as its base.
    m.attr(desc.name) = cls;
    return cls;
}

}  // namespace npu::graphdef
