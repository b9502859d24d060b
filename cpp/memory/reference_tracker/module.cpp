// npu_compiler.v120.reference_tracker: reference modes, reference chains, and the host
// class of the IR operator. It imports no framework, so every front end's operator base
// can derive from `Operator` here.
#include "common/host_state.hpp"
#include "common/ir_host.hpp"
#include "common/operator_list_host.hpp"
#include "common/pyhost.hpp"
#include "reference_interface.hpp"
#include "reference_tracker.hpp"

using namespace npu;

namespace {

const reference::StopModes* g_modes = nullptr;  // the RefMode members, kept until the process ends

// The chains live in the instance's attribute `ref_ops`; the C++ face serves the drivers.
struct ReferenceTracker : reference::ReferenceInterface {
    py::object get_target_op(py::object self, py::object op) override { return reference::get_target_op(self, op); }
    py::object get_target_addr_op(py::object self, py::object op) override {
        return reference::get_target_attribute_op(self, op, *g_modes);
    }
    void replace_op(py::object self, py::object dst_op, py::object src_op) override {
        reference::replace_op(self, dst_op, src_op);
    }
};

constexpr const char* REF_MODE_DOC = R"(How an operator references (aliases) the tensor of an input operator.

NoRef (0): the operator owns its tensor; the default of every operator.
ShapeValueRef (1): shape and value are exactly those of the referenced operator (Identity).
ValueRef (2): the shape differs, the value is the same (Reshape).
OptiValueRef (3): the shape differs, the value may be the same (Transpose, StridedSlice);
    decided while compiling, when the operator can be realised as a view.

Shared with the referenced operator (+) or kept by the operator itself (-):

              shape  value  address  size
ShapeValueRef   +      +       +      +
ValueRef        -      +       +      +
OptiValueRef    -      -       -      -
)";

py::object make_ref_mode(py::module_& m) {
    py::list members;
    const char* names[] = {"NoRef", "ShapeValueRef", "ValueRef", "OptiValueRef"};
    for (int value = 0; value < 4; ++value) members.append(py::make_tuple(names[value], value));
    py::object ref_mode = import("enum").attr("Enum")("RefMode", members, py::arg("module") = m.attr("__name__"),
                                                      py::arg("qualname") = "RefMode");
    ref_mode.attr("__doc__") = REF_MODE_DOC;
    m.attr("RefMode") = ref_mode;
    return ref_mode;
}

constexpr const char* OPERATOR_DOC = R"(The compile IR's operator: what every front end's operator class derives from.

Operator(name) builds a plain IR operator (the maps and chains of the trackers take any
IR operator); a front end's class builds its own (a TensorFlow operator is an OpsBase).
Its fields are C++ members; the properties here read them as the IR sees them (shape,
size and io_type follow the operator's alias target).)";

// The IR operator on the host: the base every front end's operator class derives from
// (pybind11 shares the registration between modules), with its identity and its
// forwarded fields readable.
void bind_ir_operator(py::module_& m) {
    py::class_<ir::Operator> cls(m, "Operator", py::dynamic_attr(), OPERATOR_DOC);
    cls.def(py::init([](std::string name) { return std::unique_ptr<ir::Operator>(new HostOperator(std::move(name))); }),
            py::arg("name"));
    py::object raw_init = cls.attr("__init__");
    cls.attr("__init__") = py::cpp_function(
        [raw_init](py::object self, py::object name) {
            raw_init(self, name);
            static_cast<HostOperator&>(ir_operator(self)).bind_host(self.ptr());
        },
        py::name("__init__"), py::is_method(cls), py::arg("name"));
    cls.def_property_readonly("uid", [](ir::Operator& op) { return op.uid; });
    cls.def_property_readonly("name", [](ir::Operator& op) { return op.name_; });
    cls.def_property_readonly("type", [](ir::Operator& op) { return op.type_; });
    cls.def_property_readonly("device", [](ir::Operator& op) { return op.device_; });
    cls.def_property_readonly("io_type", [](ir::Operator& op) { return op.io_type(); });
    cls.def_property_readonly("shape", [](ir::Operator& op) { return op.shape(); });
    cls.def_property_readonly("size", [](ir::Operator& op) { return op.size(); });
}

}  // namespace

NPU_MODULE(reference_tracker, m) {
    m.doc() = "Reference modes of aliasing operators, their reference chains, and the IR operator class.";

    bind_ir_operator(m);
    bind_operator_list_view<OperatorLinks>(m, "OperatorLinks",
                                           "The live list of an operator's inputs or outputs: the operator's own links.");

    py::object ref_mode = make_ref_mode(m);
    const reference::StopModes modes;
    g_modes = new reference::StopModes(modes);

    py::class_<reference::ReferenceInterface>(m, "ReferenceInterface",
                                              "The tracker's operations as compile drivers reach them in C++.");
    py::class_<ReferenceTracker, reference::ReferenceInterface> cls(m, "ReferenceTracker", py::dynamic_attr(),
                                     "Reference chains of the operators that alias another operator's tensor.");
    cls.def(py::init<>())
        .def("add_op", &reference::add_op, py::arg("op"), py::arg("input_op"))
        .def("get_target_op", &reference::get_target_op, py::arg("op"))
        .def("get_prev_target_op", &reference::get_prev_target_op, py::arg("op"))
        .def("get_target_shape_op", [modes](py::object self, py::object op) {
            return reference::get_target_shape_op(self, op, modes);
        }, py::arg("op"))
        .def("get_target_value_op", [modes](py::object self, py::object op) {
            return reference::get_target_attribute_op(self, op, modes);
        }, py::arg("op"))
        .def("get_target_size_op", [modes](py::object self, py::object op) {
            return reference::get_target_attribute_op(self, op, modes);
        }, py::arg("op"))
        .def("get_target_addr_op", [modes](py::object self, py::object op) {
            return reference::get_target_attribute_op(self, op, modes);
        }, py::arg("op"))
        .def("_get_target_attribute_op", [modes](py::object self, py::object op) {
            return reference::get_target_attribute_op(self, op, modes);
        }, py::arg("op"))
        .def("get_ref_ops", &reference::get_ref_ops, py::arg("op"))
        .def("get_value_mode_ref_num", [modes](py::object self, py::object target_op) {
            return reference::get_value_mode_ref_num(self, target_op, modes);
        }, py::arg("target_op"))
        .def("replace_op", &reference::replace_op, py::arg("dst_op"), py::arg("src_op"));
    init_attributes(cls, &reference::init);
}
