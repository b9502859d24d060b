// The merged operators on the host: their classes (deriving from `ops`' host classes), the
// class attributes of the patterns, the protocol's class-level entries (`match_begin_op`,
// `get_material_ops`), `init`, and the members the host reads; the tables of patterns the
// d100 compiles apply, one made for each compile, whose operators are made through these
// classes.
#include "bind_ops_join.hpp"

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "firstgen/ops/bind_op_class.hpp"
#include "firstgen/ops/bind_operator.hpp"
#include "firstgen/ops/bind_shared_core.hpp"
#include "merge_patterns.hpp"
#include "ops_join.hpp"

namespace npu::firstgen {
namespace {

// The host class of each merged operator, by its name (kept for the whole process).
std::map<std::string, py::object>& join_classes() {
    // The map is allocated once and never freed, so no static destructor drops Python references
    // after the interpreter has shut down.
    static auto* table = new std::map<std::string, py::object>();
    return *table;
}

int64_t& operator_counter_of_ops() {
    // The shared counter is looked up on the first call and its address kept, so every class bound
    // here is given the same counter.
    static int64_t* counter = &shared_instance(kOperatorCounter);
    return *counter;
}

// An operator of this module made through its host class, with `like`'s node attributes.
ir::OpRef make_hosted(const std::string& cls, const std::string& name, Operator* like) {
    // The name must already have been entered by join_class, so the binding functions have to run
    // before anything is made through this function.
    auto found = join_classes().find(cls);
    if (found == join_classes().end()) fail("[BUG] ops_join holds no class " + cls);
    // Without a `like` operator the class is called with an empty dict, not None.
    py::object attrs = like ? host_attrs(*like) : py::object(py::dict());
    py::object made = found->second(py::str(name), attrs);
    // The reference is taken while `made` still holds the host object, so the operator is alive at
    // that point.
    return ir::OpRef(&operator_of(made));
}

std::vector<Operator*> operators_in(py::handle items) {
    // These pointers are borrowed: nothing here holds the host objects, so the caller's iterable
    // must keep them alive for as long as the vector is used.
    std::vector<Operator*> out;
    for (py::handle op : py::iter(items)) out.push_back(&operator_of(op));
    return out;
}

py::list host_list(const std::vector<Operator*>& ops) {
    py::list out;
    for (Operator* op : ops) out.append(host_of(*op));
    return out;
}

py::list text_list(const std::vector<std::string>& texts) {
    py::list out;
    for (const std::string& t : texts) out.append(t);
    return out;
}

// Gives every merged class the same setup: instance attributes, a garbage collection hook for host
// fields, the operator cast, a constructor on the shared counter, and an entry in the class table.
// `setup` is an optional hook for the constructor, taking the host object and its operator.
template <class T, class Parent>
py::class_<T, Parent, HostHooks<T>> join_class(py::module_& m, const char* name, const char* doc,
                                                std::function<void(py::handle, Operator&)> setup = {}) {
    using Cls = py::class_<T, Parent, HostHooks<T>>;
    auto gc = py::custom_type_setup(collect_host_fields<T>);
    // pybind11 is told only of `Parent`, so for classes under OpsConv2DBase the flag warns it that
    // base pointers may differ in address and must be adjusted by casts.
    Cls cls = std::is_base_of_v<OpsConv2DBase, T> ? Cls(m, name, doc, py::dynamic_attr(), gc, py::multiple_inheritance())
                                                  : Cls(m, name, doc, py::dynamic_attr(), gc);
    keep_own_members(cls);
    register_operator_cast<T>();
    def_constructor(cls, std::move(setup), operator_counter_of_ops());
    // The key is the Python class name, the same text make_hosted is asked for; binding a second
    // class under one name would replace the first.
    join_classes()[name] = cls;
    return cls;
}

py::object link_or_none(const ir::OpRef& op) { return op ? host_of(*op) : py::object(py::none()); }

// Both outputs take their shape from the host: gen_shape decodes the argument to integers and
// passes them to adopt_shape instead of deriving a shape from inputs.
template <class T>
void bind_moments_output(py::module_& m, const char* name) {
    auto cls = join_class<T, Operator>(m, name, nullptr);
    def_method(
        cls, "gen_shape", [](T& o, py::object shape) { return o.adopt_shape(to_int_vector(shape, "shape dimension")); },
        py::arg("shape"));
}

void bind_moments(py::module_& m) {
    auto cls = join_class<OpsMoments, Operator>(m, "OpsMoments", "\n    input: data, mean, indice\n    output: mean, variance\n    ");
    cls.attr("MOMENTS_MERGED_NAMES") = text_list(join::MOMENTS_MERGED_NAMES);
    cls.attr("PATTERN_STR") = join::MOMENTS_PATTERN_STR;
    // The first argument of each class method is the host class itself, which the lambda ignores;
    // only the operator's name decides the match.
    def_classmethod(cls, "match_begin_op", [](py::object, py::object op) { return join::moments_begin(operator_of(op).name_); },
                    py::arg("op"));
    def_classmethod(
        cls, "get_material_ops",
        [](py::object, const std::string& merge_name, py::object ops_list) {
            return host_list(join::moments_material(merge_name, operators_in(ops_list)));
        },
        py::arg("merge_name"), py::arg("ops_list"));
    // make_hosted is passed in so that operators created during init are instances of the host
    // classes, with host attributes, and not bare C++ objects.
    def_method(
        cls, "init", [](OpsMoments& o, py::object material) { o.init(operators_in(material), make_hosted); },
        py::arg("material_ops"));
    // The links are read after the call, so the list shows what it left behind: mean first, then
    // variance, with None for an unset link.
    def_method(cls, "zt_expand_ops", [](OpsMoments& o) {
        o.zt_expand_ops();
        py::list out;
        out.append(link_or_none(o.expand_mean_op_));
        out.append(link_or_none(o.expand_var_op_));
        return out;
    });
    cls.def_property_readonly("_expand_mean_op", [](OpsMoments& o) { return link_or_none(o.expand_mean_op_); });
    cls.def_property_readonly("_expand_var_op", [](OpsMoments& o) { return link_or_none(o.expand_var_op_); });
    bind_moments_output<OpsMomentsMean>(m, "OpsMomentsMean");
    bind_moments_output<OpsMomentsVariance>(m, "OpsMomentsVariance");
}

// A ctypes array of `type` holding `values`.
template <class V>
py::object ctypes_array(py::handle type, const std::vector<V>& values) {
    // Multiplying a ctypes type by a length gives an array type, so three floats become an
    // instance of c_float * 3; an empty vector gives an array of length 0.
    py::object array_type = type * py::int_(values.size());
    py::list items;
    for (V v : values) items.append(v);
    return array_type(*items);
}

void bind_prelu(py::module_& m) {
    auto cls = join_class<OpsPrelu, Operator>(m, "OpsPrelu", nullptr);
    cls.attr("PRELU_OPS_TYPE") = text_list(join::PRELU_OPS_TYPE);
    cls.attr("ALPHA_PATTERN_STR") = join::ALPHA_PATTERN_STR;
    cls.attr("BEGIN_PATTERN_STR") = join::BEGIN_PATTERN_STR;
    cls.attr("END_PATTERN_STR") = join::END_PATTERN_STR;
    cls.attr("TRANSPOSE_PATTERN_STR") = join::TRANSPOSE_PATTERN_STR;
    cls.attr("RELU_PATTERN_STR") = join::RELU_PATTERN_STR;
    def_classmethod(
        cls, "_match_op", [](py::object, const std::string& pattern, const std::string& name) {
            return join::prelu_match(pattern.c_str(), name);
        },
        py::arg("pattern_str"), py::arg("name"));
    def_classmethod(cls, "match_begin_op", [](py::object, py::object op) { return join::prelu_begin(operator_of(op).name_); },
                    py::arg("op"));
    def_classmethod(
        cls, "get_material_ops",
        [](py::object, const std::string& merge_name, py::object ops_list) {
            return host_list(join::prelu_material(merge_name, operators_in(ops_list)));
        },
        py::arg("merge_name"), py::arg("ops_list"));
    def_method(cls, "init", [](OpsPrelu& o, py::object material) { o.init(operators_in(material)); },
               py::arg("material_ops"));
    // The result depends on `mul_value` alone; the operator is taken only because this is bound as
    // an instance method.
    def_method(cls, "_gen_maclaurin_para", [](OpsPrelu&, double mul_value) {
        const PreluFit fit = prelu_maclaurin_para(mul_value);
        py::module_ ctypes = import("ctypes");
        py::object codes = import_module("numeric_support").attr("float32_to_floattype")(py::cast(fit.span));
        // The array is sized by the unconverted span, so the conversion must not return more codes
        // than it was given: ctypes refuses surplus initializers and leaves missing ones zero.
        py::object span = config_attr("CTYPES_FLOAT") * py::int_(fit.span.size());
        return py::make_tuple(span(*codes), ctypes_array(ctypes.attr("c_float"), fit.p_value), fit.para_len);
    }, py::arg("mul_value"));
    cls.def_property_readonly("_alpha_op", [](OpsPrelu& o) { return link_or_none(o.alpha_op_); });
    cls.def_property_readonly("_begin_op", [](OpsPrelu& o) { return link_or_none(o.begin_op_); });
}

void bind_dilated_conv(py::module_& m) {
    auto cls = join_class<OpsDilatedConv2D, OpsConv2DBase>(m, "OpsDilatedConv2D", nullptr,
                                                           [](py::handle, Operator& op) {
                                                               // The hook receives the base type; casting by
                                                               // reference throws std::bad_cast on a wrong type
                                                               // instead of yielding a null pointer.
                                                               dynamic_cast<OpsDilatedConv2D&>(op).set_class_fields();
                                                           });
    cls.attr("DILATED_CONV2D_MERGED_NAMES") = text_list(join::DILATED_CONV2D_MERGED_NAMES);
    cls.attr("CONV1D_MERGED_NAMES") = text_list(join::CONV1D_MERGED_NAMES);
    cls.attr("CONV2D_OP_MERGED_NAME") = join::CONV2D_OP_MERGED_NAME;
    cls.attr("CONV2D_OP_CONV1D_MERGED_NAME") = join::CONV2D_OP_CONV1D_MERGED_NAME;
    cls.attr("SPACE_TO_BATCH_ND_OP_MERGED_NAME") = join::SPACE_TO_BATCH_ND_OP_MERGED_NAME;
    cls.attr("BATCH_TO_SPACE_ND_OP_MERGED_NAME") = join::BATCH_TO_SPACE_ND_OP_MERGED_NAME;
    cls.attr("BEGIN_OP_PATTERN_STR") = join::BEGIN_OP_PATTERN_STR;
    def_classmethod(cls, "match_begin_op", [](py::object, py::object op) { return join::dilated_begin(operator_of(op).name_); },
                    py::arg("op"));
    def_classmethod(
        cls, "get_material_ops",
        [](py::object, const std::string& merge_name, py::object ops_list) {
            // The two lists are returned in the order in which init takes them, the main material
            // first and the conv1d members second.
            const auto [material, conv1d] = join::dilated_material(merge_name, operators_in(ops_list));
            return py::make_tuple(host_list(material), host_list(conv1d));
        },
        py::arg("merge_name"), py::arg("ops_list"));
    def_method(
        cls, "init",
        [](OpsDilatedConv2D& o, py::object material, py::object conv1d) {
            // This relies on the convolution being last in the material. Its attributes are set
            // before init runs, so init already sees them; with an empty list the operator keeps
            // its own.
            const std::vector<Operator*> main = operators_in(material);
            // the convolution member's attribute map becomes the merged operator's
            if (!main.empty()) set_host_attrs(o, host_attrs(*main.back()));
            o.init(main, operators_in(conv1d));
        },
        py::arg("material_ops"), py::arg("conv1d_merged_ops"));
}

}  // namespace

// The host classes of Operator and OpsConv2DBase must be registered before this runs, since
// pybind11 refuses to define a class whose base it does not know.
void bind_ops_join(py::module_& m) {
    bind_moments(m);
    bind_prelu(m);
    bind_dilated_conv(m);
    // each compile's own table, which the capsule owns
    m.def("_new_merge_patterns", [] {
        auto* table = new join::MergePatternTable(join::make_pattern_table(make_hosted));
        // The capsule's destructor deletes the table, so a pointer taken from it is valid only
        // while the host keeps the capsule. Code unpacking it must ask for the same capsule name.
        return py::capsule(table, kMergePatternsCapsule, [](void* p) { delete static_cast<join::MergePatternTable*>(p); });
    });
    // the merged operators' classes of the table's patterns, in the order a compile tries them
    m.def("merge_pattern_classes", [] {
        py::list names;
        // A table is built just to read the names. Binding its member in the loop header keeps the
        // temporary alive until the loop ends.
        for (const auto& pattern : join::make_pattern_table(make_hosted).patterns) names.append(pattern->merged_class());
        return names;
    });
}

}  // namespace npu::firstgen
