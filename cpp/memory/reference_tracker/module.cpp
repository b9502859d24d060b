// npu_compiler.v120.reference_tracker: reference modes, reference chains, and the host
// class of the IR operator. It imports no framework, so every front end's operator base
// can derive from `Operator` here.
#include <utility>

#include "bind_tracker.hpp"
#include "host/command_views_host.hpp"
#include "host/compile_graph_host.hpp"
#include "host/gc_host.hpp"
#include "host/ir_host.hpp"
#include "host/op_class_host.hpp"
#include "host/operator_list_host.hpp"
#include "host/python_host.hpp"
#include "host/request_record_host.hpp"
#include "bind_reference_interface.hpp"

using namespace npu;
using reference::Tracker;

namespace {

// The host's cycle collector sees every operator the graph names (operators may hold the
// trackers that view it), and clearing drops the graph's order, chains and maps.
int visit_graph_operators(ir::CompileGraph& g, visitproc visit, void* arg) {
    for (const ir::Operator* op : g.order())
        if (int r = visit_host(op, visit, arg)) return r;
    for (const auto& entry : g.chain_map().entries())
        if (int r = visit_host(entry.first.get(), visit, arg)) return r;
    int visited = 0;
    g.for_each_chain_link([&](const ir::ChainLink& l) {
        if (!visited) visited = visit_host(l.op.get(), visit, arg);
    });
    if (visited) return visited;
    for (const ir::OpListMap* map : {&g.dependency_map(), &g.reader_map()})
        for (const auto& entry : map->entries()) {
            if (int r = visit_host(entry.first.get(), visit, arg)) return r;
            if (int r = visit_hosts(entry.second, visit, arg)) return r;
        }
    return 0;
}

void clear_graph_links(ir::CompileGraph& g) { g.clear_links(); }

constexpr const char* COMPILE_GRAPH_DOC = R"(The operators of one compile in running order, the reference chains of those that
alias another's tensor, and the tensor dependency maps.

A compile driver holds one as `_compile_graph` and builds its ReferenceTracker and
DependencyTracker over it (ReferenceTracker(graph), DependencyTracker(graph)), so both
trackers are views of one graph; a tracker built without one makes a graph of its own.)";

void bind_compile_graph(py::module_& m) {
    py::class_<ir::CompileGraph> cls(m, "CompileGraph", py::dynamic_attr(),
                                     py::custom_type_setup(collect_held_objects<ir::CompileGraph, visit_graph_operators, clear_graph_links>), COMPILE_GRAPH_DOC);
    cls.def(py::init<>());
    cls.def_property_readonly("order", [](const ir::CompileGraph& g) { return host_list_of(g.order()); },
                              "The operators in running order, as the compile's last shared pass left it (a copy).");
    cls.def("__len__", &ir::CompileGraph::size);
}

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
// forwarded fields readable, and its reference mode (a RefMode member), element format,
// links and commands (`cmd`, `cmd_type`: live views of its own) read and set.
void bind_ir_operator(py::module_& m, py::object ref_mode) {
    py::class_<ir::Operator> cls(m, "Operator", py::dynamic_attr(), py::custom_type_setup(collect_host_fields<ir::Operator>),
                                 OPERATOR_DOC);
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
    def_link_view(cls, "input_ops", ir::LinkSide::Inputs);
    def_link_view(cls, "output_ops", ir::LinkSide::Outputs);
    def_command_views(cls);
    cls.def_readwrite("format", &ir::Operator::format);
    cls.def_property(
        "ref_mode", [ref_mode](ir::Operator& op) { return ref_mode(static_cast<int>(op.ref_mode.get())); },
        [](ir::Operator& op, py::handle mode) { op.ref_mode = ref_mode_of(mode); });
}

}  // namespace

NPU_MODULE(reference_tracker, m) {
    m.doc() = "Reference modes of aliasing operators, their reference chains, and the IR operator class.";

    py::object ref_mode = make_ref_mode(m);
    bind_ir_operator(m, ref_mode);
    bind_operator_list_view<OperatorLinks>(m, "OperatorLinks",
                                           "The live list of an operator's inputs or outputs: the operator's own links.");
    bind_command_views(m);
    bind_request_record_view(m);


    bind_compile_graph(m);
    py::class_<reference::ReferenceInterface>(m, "ReferenceInterface",
                                              "The tracker's operations as compile drivers reach them in C++.");
    reference::bind_reference_chains(m);
    py::class_<Tracker, reference::ReferenceInterface> cls(m, "ReferenceTracker", py::dynamic_attr(),
                                                           py::custom_type_setup(collect_viewed_graph<Tracker>),
                                                           "Reference chains of the operators that alias another operator's tensor.");
    auto attribute_op = [](Tracker& t, py::object op) { return t.get_target_addr_op(py::none(), op); };
    cls.def(py::init<py::object>(), py::arg("graph") = py::none())
        .def_property_readonly("compile_graph", &Tracker::graph_host, "The CompileGraph whose chains these are.")
        .def("add_op", &Tracker::add_op, py::arg("op"), py::arg("input_op"))
        .def("get_target_op", [](Tracker& t, py::object op) { return t.get_target_op(py::none(), op); }, py::arg("op"))
        .def("get_prev_target_op", &Tracker::get_prev_target_op, py::arg("op"))
        .def("get_target_shape_op", &Tracker::get_target_shape_op, py::arg("op"))
        .def("get_target_value_op", attribute_op, py::arg("op"))
        .def("get_target_size_op", attribute_op, py::arg("op"))
        .def("get_target_addr_op", attribute_op, py::arg("op"))
        .def("_get_target_attribute_op", attribute_op, py::arg("op"))
        .def("get_ref_ops", &Tracker::get_ref_ops, py::arg("op"))
        .def("get_value_mode_ref_num", &Tracker::get_value_mode_ref_num, py::arg("target_op"))
        .def("replace_op", [](Tracker& t, py::object dst, py::object src) { t.replace_op(py::none(), dst, src); },
             py::arg("dst_op"), py::arg("src_op"))
        .def_property_readonly("ref_ops", [](py::object self) { return reference::ReferenceChains{self}; },
                               "The reference chains keyed by operator: a live view of the tracker's own.");
}
