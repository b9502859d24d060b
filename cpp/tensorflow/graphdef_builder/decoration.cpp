#include "decoration.hpp"

#include <string>

namespace npu::graphdef_builder {
namespace {

// The output port an input name reads: x, x:0 and ^x read port 0 of x; x:2 port 2.
int64_t port_of(const std::string& input_name) {
    std::string name = input_name;
    if (!name.empty() && name[0] == '^') name.erase(0, 1);
    const size_t colon = name.find(':');
    if (colon == std::string::npos) return 0;
    return to_int(py::int_(py::str(name.substr(colon + 1))), "port");
}

std::string text(py::handle obj) { return str_of(obj); }

void init_decoration(py::handle self, py::object raw_op, py::object input_ops_name) {
    py::setattr(self, "_raw_op", raw_op);
    py::setattr(self, "_name", raw_op.attr("name"));
    py::setattr(self, "_input_ops_name", input_ops_name);
    py::setattr(self, "_input_ops", py::list());
    py::setattr(self, "_output_ops", py::list());
    py::setattr(self, "_output_ports", py::list());
    py::setattr(self, "_use", py::bool_(false));
    py::object expand_ops = py::type::handle_of(self).attr("EXPAND_OPS");
    const int expandable = PySequence_Contains(expand_ops.ptr(), raw_op.attr("type").ptr());
    if (expandable < 0) throw py::error_already_set();
    py::object factory = py::none();
    if (expandable) factory = import("npu_compiler.v120.graphdef_builder").attr("OpsSubSplit");
    py::setattr(self, "_raw_expand_factory", factory);
}

void add_output_op(py::handle self, py::object op, py::object port_index) {
    const int64_t port = to_int(port_index, "port_index");
    if (port < 0) fail_value("[BUG] port_index must not be negative, got " + std::to_string(port));
    py::list ports = self.attr("_output_ports");
    while (static_cast<int64_t>(ports.size()) <= port) ports.append(py::list());
    ports[static_cast<size_t>(port)].attr("append")(op);
    self.attr("_output_ops").attr("append")(op);
}

void connect_ops(py::handle self, py::object input_ops_pair) {
    for (py::handle pair : input_ops_pair) {
        py::object producer = pair[py::int_(0)];
        self.attr("_input_ops").attr("append")(producer);
        producer.attr("add_output_op")(self, port_of(text(pair[py::int_(1)])));
    }
}

// Splices this per-port decoration between its producer and the consumers of port `port_index`.
void insert(py::handle self, py::object input_ops, py::object port_index) {
    if (py::len(input_ops) != 1)
        fail("[BUG] " + text(self.attr("_name")) + " insert error, input_ops must be length 1");
    py::object producer = input_ops[py::int_(0)];
    py::setattr(self, "_input_ops", input_ops);
    py::object port_consumers = producer.attr("output_ports")[port_index];
    py::setattr(self, "_output_ops", py::list(port_consumers));
    py::object own_name = self.attr("_name");
    for (py::handle consumer : self.attr("_output_ops")) {
        py::list inputs = consumer.attr("input_ops");
        py::object names = consumer.attr("input_ops_name");
        for (size_t i = 0; i < inputs.size(); ++i) {
            if (inputs[i].ptr() == producer.ptr() && py::object(names[py::int_(i)]).equal(own_name)) {
                inputs[i] = self;
                break;
            }
        }
    }
    producer.attr("output_ops") = py::list();
    py::list ports = producer.attr("output_ports");
    py::list only_this;
    only_this.append(self);
    ports[port_index] = only_this;
    py::list all;
    for (py::handle port : ports)
        for (py::handle op : port) all.append(op);
    producer.attr("output_ops") = all;
}

py::list expand_ops(py::handle self, py::object reference_tracker) {
    py::list result;
    py::object factory = self.attr("_raw_expand_factory");
    if (factory.is_none()) return result;
    const std::string name = text(self.attr("_name"));
    const size_t ports = py::len(py::list(self.attr("_output_ports")));
    py::object cls = py::reinterpret_borrow<py::object>(py::type::handle_of(self));
    for (size_t k = 0; k < ports; ++k) {
        const std::string port_name = k == 0 ? name : name + ":" + std::to_string(k);
        py::object op = factory(port_name, py::none(), reference_tracker);
        py::list input_names;
        input_names.append(self.attr("_name"));
        py::object decoration = cls(op, input_names);
        py::list producers;
        producers.append(self);
        decoration.attr("_insert")(producers, k);
        result.append(decoration);
    }
    return result;
}

void set_raw_op(py::handle self) {
    py::list inputs, outputs;
    for (py::handle d : self.attr("_input_ops")) inputs.append(d.attr("raw_op"));
    for (py::handle d : self.attr("_output_ops")) outputs.append(d.attr("raw_op"));
    py::object op = self.attr("_raw_op");
    op.attr("input_ops") = inputs;
    op.attr("output_ops") = outputs;
}

std::string describe(py::handle self) {
    std::string out = "name: " + text(self.attr("_name")) + "\n";
    py::list inputs = self.attr("_input_ops");
    if (!inputs.empty()) {
        out += "input_op_name:\n";
        for (py::handle d : inputs) out += "\t" + text(d.attr("name")) + " ";
    }
    out += "\n\n";
    py::list outputs = self.attr("_output_ops");
    if (!outputs.empty()) {
        out += "output_op_name:\n";
        for (py::handle d : outputs) out += "\t" + text(d.attr("name")) + " ";
    }
    out += "\n\n";
    return out;
}

}  // namespace

void remove_all(py::handle list, py::handle item) {
    py::list kept;
    for (py::handle x : list)
        if (x.ptr() != item.ptr()) kept.append(x);
    if (PySequence_SetSlice(list.ptr(), 0, PY_SSIZE_T_MAX, kept.ptr()) != 0) throw py::error_already_set();
}

void bind_decoration(py::module_& m) {
    py::class_<Decoration> cls(m, "VXOpsDecoration", py::dynamic_attr());
    py::list expand;
    expand.append("Split");
    cls.attr("EXPAND_OPS") = expand;

    cls.def(py::init<>());
    py::object raw_init = cls.attr("__init__");
    cls.attr("__init__") = py::cpp_function(
        [raw_init](py::object self, py::object raw_op, py::object input_ops_name) {
            raw_init(self);
            init_decoration(self, raw_op, input_ops_name);
        },
        py::name("__init__"), py::is_method(cls), py::arg("raw_op"), py::arg("input_ops_name"));

    auto reader = [](const char* field) {
        return py::cpp_function([field](py::object self) { return self.attr(field); });
    };
    cls.def_property_readonly("name", reader("_name"));
    cls.def_property_readonly("raw_op", reader("_raw_op"));
    cls.def_property_readonly("input_ops_name", reader("_input_ops_name"));
    cls.def_property_readonly("input_ops", reader("_input_ops"));
    cls.def_property("output_ops", reader("_output_ops"),
                     py::cpp_function([](py::object self, py::object ops) { py::setattr(self, "_output_ops", ops); }));
    cls.def_property_readonly("output_ports", reader("_output_ports"));
    cls.def_property("use", reader("_use"),
                     py::cpp_function([](py::object self, py::object use) { py::setattr(self, "_use", use); }));

    cls.def("connect_ops", [](py::object self, py::object pairs) { connect_ops(self, pairs); },
            py::arg("input_ops_pair"));
    cls.def("add_output_op", [](py::object self, py::object op, py::object port) { add_output_op(self, op, port); },
            py::arg("op"), py::arg("port_index"));
    cls.def("expand_ops", [](py::object self, py::object rt) { return expand_ops(self, rt); },
            py::arg("reference_tracker"));
    cls.def("_insert", [](py::object self, py::object input_ops, py::object port) { insert(self, input_ops, port); },
            py::arg("input_ops"), py::arg("port_index"));
    cls.def("set_raw_op", [](py::object self) { set_raw_op(self); });
    cls.def("__str__", [](py::object self) { return describe(self); });
}

}  // namespace npu::graphdef_builder
