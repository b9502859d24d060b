// Registering the PyTorch operator classes: the trampoline that lets host subclasses
// override the hooks, the family template whose own hooks wait for their family's bodies,
// and the helpers every family file uses to bind a class's constructor form and members
// in their order.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "host/op_class_host.hpp"
#include "torch/torch_layers/bind_operation_base.hpp"

namespace npu::torch_ops {

// The pipeline hooks, as bits of the set a class supplies itself.
enum Hook : unsigned {
    GEN_SHAPE = 1u << 0,
    PREPARE_CONTENT = 1u << 1,
    SET_REF_INFO = 1u << 2,
    UPDATE_WEIGHTS = 1u << 3,
    ACQUIRE_TMP_SIZE = 1u << 4,
    WRITE_OP_CMD = 1u << 5,
};

// Every hook, routed to a host override when a host subclass defines one.
template <class Base>
class HostHooks : public Base {
public:
    using Base::Base;
    bool gen_shape() override {
        if (ran("gen_shape")) return true;
        return Base::gen_shape();
    }
    // A host gen_shape answers nothing, as the operators' own do: once it ran, the
    // operator is shaped.
    bool feed_shape(const std::optional<Shape>& shape) override {
        if (host_feed_shape(self(), typeid(Base), shape)) return true;
        return Base::feed_shape(shape);
    }
    void prepare_content() override {
        if (!ran("prepare_content")) Base::prepare_content();
    }
    void set_ref_info() override {
        if (!ran("set_ref_info")) Base::set_ref_info();
    }
    void update_weights() override {
        if (!ran("update_weights")) Base::update_weights();
    }
    void acquire_tmp_size() override {
        if (!ran("acquire_tmp_size")) Base::acquire_tmp_size();
    }
    void write_op_cmd() override {
        if (!ran("write_op_cmd")) Base::write_op_cmd();
    }

private:
    const void* self() const { return static_cast<const Base*>(this); }
    bool ran(const char* name) const { return host_hook_ran(self(), typeid(Base), name); }
};

// A class of a family whose bodies come later: the hooks in `Own` are its own, and each
// raises NotImplementedError naming `Name` and the hook until its family is built.
template <class Base, unsigned Own, const char* Name>
class Family : public Base {
public:
    using Base::Base;
    bool gen_shape() override {
        if constexpr ((Own & GEN_SHAPE) != 0) pending_hook("gen_shape");
        else return Base::gen_shape();
    }
    void prepare_content() override {
        if constexpr ((Own & PREPARE_CONTENT) != 0) pending_hook("prepare_content");
        else Base::prepare_content();
    }
    void set_ref_info() override {
        if constexpr ((Own & SET_REF_INFO) != 0) pending_hook("set_ref_info");
        else Base::set_ref_info();
    }
    void update_weights() override {
        if constexpr ((Own & UPDATE_WEIGHTS) != 0) pending_hook("update_weights");
        else Base::update_weights();
    }
    void acquire_tmp_size() override {
        if constexpr ((Own & ACQUIRE_TMP_SIZE) != 0) pending_hook("acquire_tmp_size");
        else Base::acquire_tmp_size();
    }
    void write_op_cmd() override {
        if constexpr ((Own & WRITE_OP_CMD) != 0) pending_hook("write_op_cmd");
        else Base::write_op_cmd();
    }

private:
    [[noreturn]] static void pending_hook(const char* hook) { pending(std::string(Name) + "." + hook); }
};

// The convolutions and Linear: an operator with a bias flag, given last to the constructor.
class BiasOperation : public Operation {
public:
    BiasOperation(const OpArgs& args, bool has_biasadd) : Operation(args), has_biasadd(has_biasadd) {}
    const bool* bias_flag() const override { return &has_biasadd; }
    bool has_biasadd;
};

// The compression record of a weight stream (the IR operator's) under the host name `name`:
// a CompressInfo, or None.
template <class Cls>
void def_compression(Cls& cls, const char* name) {
    cls.def_property(name, [](Operation& op) {
        return compression_host(op.weights_compression_, import_module("torch_layers").attr("CompressInfo"));
    }, [](Operation& op, py::handle v) { op.weights_compression_ = compression_of(v); });
}

template <class T, class Parent>
using OpClass = py::class_<T, Parent, HostHooks<T>>;

// A family class `name` deriving from `Parent`; `doc` may be null (no documentation text).
template <class T, class Parent>
OpClass<T, Parent> op_class(py::module_& m, const char* name, const char* doc = nullptr) {
    OpClass<T, Parent> cls(m, name, doc, py::dynamic_attr(), py::custom_type_setup(collect_host_fields<Operation>));
    keep_own_members(cls);
    return cls;
}

namespace detail {
template <size_t>
using host_arg = py::object;

// Replaces the class's bound `__init__` (pybind11's constructor, `raw`) by the one with the
// parameters `names` a host caller reaches: it refuses an instance of another class, draws
// the operator's id, runs `raw`, then links the C++ operator to its host object. One
// instantiation per number of parameters, whatever the class.
template <size_t... I>
void def_construct(py::handle cls, py::object raw, std::index_sequence<I...>, const std::vector<const char*>& names) {
    PyTypeObject* own_type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    py::setattr(cls, "__init__", py::cpp_function(
        [raw, own_type](py::object self, host_arg<I>... a) {
            if (!built_by_own_class(self, own_type))
                fail_type(std::string(own_type->tp_name) + ".__init__ cannot build a '" + type_name(self) +
                          "'; construct it through its own class");
            const int64_t uid = operator_counter()++;
            raw(self, a...);
            Operation& op = operation_of(self);
            op.uid = uid;
            op.bind_host(self.ptr());
        },
        py::name("construct"), py::is_method(cls), py::arg(names[I])...));
}

// __init__ with the parameters `names`: builds the C++ operator (the trampoline for a host
// subclass), as def_construct tells.
template <class T, class Cls, size_t... I>
void def_init(Cls& cls, std::index_sequence<I...> arity, const std::vector<const char*>& names) {
    cls.def(py::init([](host_arg<I>... a) { return new T(a...); },
                     [](host_arg<I>... a) { return new HostHooks<T>(a...); }),
            py::arg(names[I])...);
    def_construct(cls, cls.attr("__init__"), arity, names);
}
}  // namespace detail

// The constructor forms of the operator classes.
template <class Cls>
void def_common_constructor(Cls& cls) {  // name, input_names, attrs, reference_tracker
    detail::def_init<typename Cls::type>(cls, std::make_index_sequence<4>{},
                                         {"name", "input_names", "attrs", "reference_tracker"});
}
template <class Cls>
void def_bias_constructor(Cls& cls) {  // the common form and has_biasadd
    detail::def_init<typename Cls::type>(cls, std::make_index_sequence<5>{},
                                         {"name", "input_names", "attrs", "reference_tracker", "has_biasadd"});
}
template <class Cls>
void def_base_constructor(Cls& cls) {  // op_type first: Operation and the intermediate bases
    detail::def_init<typename Cls::type>(cls, std::make_index_sequence<5>{},
                                         {"op_type", "name", "input_names", "attrs", "reference_tracker"});
}
template <class Cls>
void def_arith_constructor(Cls& cls) {  // the command form between the attributes and the tracker
    detail::def_init<typename Cls::type>(cls, std::make_index_sequence<7>{},
                                         {"name", "input_names", "attrs", "cmd_op", "need_expand_cmd",
                                          "large_small_input_index", "reference_tracker"});
}

// Binds the hook `name` to its virtual member, so a call reaches the C++ or host override.
// Gives false when `name` is no hook.
template <class Cls>
bool def_hook(Cls& cls, const std::string& name, const char* doc = "") {
    if (name == "gen_shape") cls.def("gen_shape", [](Operation& op) { op.gen_shape(); }, doc);
    else if (name == "prepare_content") cls.def("prepare_content", &Operation::prepare_content, doc);
    else if (name == "set_ref_info") cls.def("set_ref_info", &Operation::set_ref_info, doc);
    else if (name == "update_weights") cls.def("update_weights", &Operation::update_weights, doc);
    else if (name == "acquire_tmp_size") cls.def("acquire_tmp_size", &Operation::acquire_tmp_size, doc);
    else if (name == "write_op_cmd") cls.def("write_op_cmd", &Operation::write_op_cmd, doc);
    else return false;
    return true;
}

template <class Cls>
void def_hooks(Cls& cls, std::initializer_list<const char*> names) {
    for (const char* name : names)
        if (!def_hook(cls, name)) fail("[BUG] " + std::string(name) + " is no operator hook");
}

// One member of a class after its constructor: a hook of the pipeline (no parameters), or
// a member whose body comes with its family, with its parameters after the instance.
struct Member {
    const char* name;
    std::vector<const char*> params = {};
    const char* doc = nullptr;
};

// Binds `members` in their order: hooks reach their virtual members, the others raise
// NotImplementedError naming the class and member until their family is built.
template <class Cls>
void def_members(Cls& cls, std::initializer_list<Member> members) {
    for (const Member& m : members) {
        if (m.params.empty() && def_hook(cls, m.name, m.doc ? m.doc : "")) continue;
        const char* doc = m.doc ? m.doc : "";
        switch (m.params.size()) {
            case 0: def_pending<0>(cls, m.name, m.params, doc); break;
            case 1: def_pending<1>(cls, m.name, m.params, doc); break;
            case 2: def_pending<2>(cls, m.name, m.params, doc); break;
            case 3: def_pending<3>(cls, m.name, m.params, doc); break;
            case 4: def_pending<4>(cls, m.name, m.params, doc); break;
            default: fail("[BUG] member " + std::string(m.name) + " has too many parameters");
        }
    }
}

// A class of the common constructor form (name, input_names, attrs, reference_tracker):
// its type string `Type` (its class name but for Negative), its layout type `Layout`
// (NO_LAYOUT keeps the empty one), and the hooks `Own` it supplies itself.
template <class Base, unsigned Own, const char* Name, const char* Layout, const char* Type = Name>
class CommonOp : public Family<Base, Own, Name> {
public:
    CommonOp(py::object name, py::object input_names, py::object attrs, py::object reference_tracker)
        : Family<Base, Own, Name>(OpArgs{Type, std::move(name), std::move(input_names), std::move(attrs),
                                         std::move(reference_tracker)}) {
        if (*Layout) this->layout_type = Layout;
    }
};

// A convolution or Linear: the common form and the bias flag.
template <unsigned Own, const char* Name, const char* Layout>
class BiasOp : public Family<BiasOperation, Own, Name> {
public:
    BiasOp(py::object name, py::object input_names, py::object attrs, py::object tracker, py::object has_biasadd)
        : Family<BiasOperation, Own, Name>(OpArgs{Name, std::move(name), std::move(input_names), std::move(attrs),
                                                  std::move(tracker)},
                                           has_biasadd.cast<bool>()) {
        if (*Layout) this->layout_type = Layout;
    }
};

// An intermediate base: built with the type string its subclass passes up.
template <class Base, unsigned Own, const char* Name, const char* Layout>
class BaseOp : public Family<Base, Own, Name> {
public:
    explicit BaseOp(const OpArgs& args) : Family<Base, Own, Name>(args) {
        if (*Layout) this->layout_type = Layout;
    }
    BaseOp(py::object op_type, py::object name, py::object input_names, py::object attrs, py::object tracker)
        : BaseOp(OpArgs{type_string(op_type), std::move(name), std::move(input_names), std::move(attrs),
                        std::move(tracker)}) {}
};

}  // namespace npu::torch_ops
