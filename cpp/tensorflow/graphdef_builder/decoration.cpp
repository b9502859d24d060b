/*
 * Implements a graph node whose links are owned Python references: inputs, outputs and one
 * consumer list per output port. connect() records a producer here and adds this node to the port
 * it reads there, so a link exists at both ends. expand() makes one decoration per port, insert()
 * splices it in front of that port's consumers, and set_raw_op() copies the resulting links to the
 * wrapped operators, so it belongs after the splicing. As both ends own each other, linked nodes
 * form cycles that unlink() or the collector must break.
 */
#include "decoration.hpp"

#include <string>

#include "host/gc_host.hpp"

namespace npu::graphdef_builder {
namespace {

// The output port an input name reads: x, x:0 and ^x read port 0 of x; x:2 port 2.
int64_t port_of(std::string name) {
    if (!name.empty() && name[0] == '^') name.erase(0, 1);
    const size_t colon = name.find(':');
    if (colon == std::string::npos) return 0;
    // Python's int() parses the text after the first colon and raises if it is no integer;
    // add_output_op refuses a negative port.
    return to_int(py::int_(py::str(name.substr(colon + 1))), "port");
}

std::vector<std::string> texts_of(py::handle items) {
    std::vector<std::string> out;
    for (py::handle item : items) out.push_back(str_of(item));
    return out;
}

py::list host_list(const std::vector<py::object>& items) {
    py::list out;
    for (const py::object& item : items) out.append(item);
    return out;
}

// The host's cycle collector sees the decorations and operators a decoration holds.
int visit_decoration(Decoration& d, visitproc visit, void* arg) {
    // Each reference owned here has to be reported, or the collector cannot recognise a cycle
    // through it. Py_VISIT needs the parameters to be named `visit` and `arg`.
    Py_VISIT(d.raw_op.ptr());
    Py_VISIT(d.expand_factory.ptr());
    for (auto* list : {&d.inputs, &d.outputs})
        for (const py::object& o : *list) Py_VISIT(o.ptr());
    for (const auto& port : d.ports)
        for (const py::object& o : port) Py_VISIT(o.ptr());
    return 0;
}

void clear_decoration(Decoration& d) { d.unlink(); }

}  // namespace

void Decoration::add_output_op(py::object consumer, int64_t port) {
    if (port < 0) fail_value("[BUG] port_index must not be negative, got " + std::to_string(port));
    // Ports skipped over get empty lists: a first consumer on port 2 creates ports 0, 1 and 2.
    // expand() later makes a decoration for the empty ones too.
    if (static_cast<size_t>(port) >= ports.size()) ports.resize(static_cast<size_t>(port) + 1);
    ports[static_cast<size_t>(port)].push_back(consumer);
    // Moved last, since the port list above needs its copy before `consumer` is emptied.
    outputs.push_back(std::move(consumer));
}

void Decoration::connect(const std::vector<std::pair<py::object, std::string>>& pairs) {
    for (const auto& [producer, input_name] : pairs) {
        // The order of the pairs matters: insert() compares inputs[i] with input_names[i], so
        // producers must arrive in the order of the input names.
        inputs.push_back(producer);
        decoration_of(producer).add_output_op(host(), port_of(input_name));
    }
}

// Splices this per-port decoration between its producer and the consumers of port `port`.
void Decoration::insert(const std::vector<py::object>& producers, size_t port) {
    if (producers.size() != 1) fail("[BUG] " + name + " insert error, input_ops must be length 1");
    Decoration& producer = decoration_of(producers[0]);
    inputs = producers;
    // Copied before the producer's port list is overwritten below; a port the producer does not
    // have gives no consumers.
    outputs = port < producer.ports.size() ? producer.ports[port] : std::vector<py::object>{};
    for (const py::object& consumer_obj : outputs) {
        Decoration& consumer = decoration_of(consumer_obj);
        for (size_t i = 0; i < consumer.inputs.size() && i < consumer.input_names.size(); ++i) {
            // Both the producer and the name must match: a consumer with inputs {S, S} named S and
            // S:1 has only its second input replaced by decoration S:1. The break replaces one
            // position per pass. A consumer that reads S:1 twice is listed twice in the port, and
            // its second pass finds the position still pointing at the producer.
            if (consumer.inputs[i].ptr() == producer.self && consumer.input_names[i] == name) {
                consumer.inputs[i] = host();
                break;
            }
        }
    }
    if (port >= producer.ports.size()) producer.ports.resize(port + 1);
    producer.ports[port] = {host()};
    producer.outputs.clear();
    // Rebuilt in port order: with ports {A, B} and {C}, inserting P at port 1 leaves {A, B} and
    // {P}, and the outputs become A, B, P.
    for (const auto& consumers : producer.ports) producer.outputs.insert(producer.outputs.end(), consumers.begin(), consumers.end());
}

std::vector<py::object> Decoration::expand(py::object reference_tracker) {
    std::vector<py::object> result;
    if (expand_factory.is_none()) return result;
    py::object cls = py::reinterpret_borrow<py::object>(py::type::handle_of(host()));
    // The count comes from the links, not from the operator: if port 2 is the highest one read,
    // three decorations are made, and without consumers none.
    const size_t count = ports.size();
    for (size_t k = 0; k < count; ++k) {
        // For S the names run S, S:1, S:2, the spelling that insert() looks for among the
        // consumers' input names.
        const std::string port_name = k == 0 ? name : name + ":" + std::to_string(k);
        py::object op = expand_factory(port_name, py::none(), reference_tracker);
        py::list input_names;
        input_names.append(name);
        // Calling the class runs the wrapped `__init__`, which sets the `self` that insert()
        // needs.
        py::object view = cls(op, input_names);
        decoration_of(view).insert({host()}, k);
        result.push_back(view);
    }
    return result;
}

void Decoration::unlink() {
    // Clears this end only; neighbours go on listing this decoration until they are unlinked
    // themselves. The name, the input names and the operator remain.
    inputs.clear();
    outputs.clear();
    ports.clear();
    expand_factory = py::none();
}

void Decoration::set_raw_op() {
    // Takes a snapshot of the links, so later edits reach the operator only through another call.
    std::vector<ir::Operator*> producers, consumers;
    for (const py::object& d : inputs) producers.push_back(decoration_of(d).op);
    for (const py::object& d : outputs) consumers.push_back(decoration_of(d).op);
    op->set_input_operators(producers);
    op->set_output_operators(consumers);
}

std::string Decoration::describe() const {
    std::string out = "name: " + name + "\n";
    // Without inputs the heading is left out but the blank lines stay; inputs a and b give a
    // heading and then one line with both names, each after a tab.
    if (!inputs.empty()) {
        out += "input_op_name:\n";
        for (const py::object& d : inputs) out += "\t" + decoration_of(d).name + " ";
    }
    out += "\n\n";
    if (!outputs.empty()) {
        out += "output_op_name:\n";
        for (const py::object& d : outputs) out += "\t" + decoration_of(d).name + " ";
    }
    out += "\n\n";
    return out;
}

void bind_decoration(py::module_& m) {
    py::class_<Decoration> cls(m, "VXOpsDecoration", py::dynamic_attr(),
                               py::custom_type_setup(collect_held_objects<Decoration, visit_decoration, clear_decoration>));
    py::list expand;
    expand.append("Split");
    cls.attr("EXPAND_OPS") = expand;

    cls.def(py::init([](py::object raw_op, py::object input_ops_name) {
                return Decoration(raw_op, texts_of(input_ops_name));
            }),
            py::arg("raw_op"), py::arg("input_ops_name"));
    // Read before it is replaced, so that the wrapper calls the bound constructor and not itself.
    py::object raw_init = cls.attr("__init__");
    cls.attr("__init__") = py::cpp_function(
        [raw_init](py::object self, py::object raw_op, py::object input_ops_name) {
            raw_init(self, raw_op, input_ops_name);
            Decoration& d = decoration_of(self);
            // Stored without taking a reference, as a node owning its own host object could never
            // be freed by counting.
            d.self = self.ptr();
            py::object expandable = py::type::handle_of(self).attr("EXPAND_OPS");
            // The answer is 1, 0 or -1, the last with a Python exception set that must be passed
            // on.
            const int found = PySequence_Contains(expandable.ptr(), py::str(d.op->type_).ptr());
            if (found < 0) throw py::error_already_set();
            if (found) d.expand_factory = import("npu_compiler.v120.graphdef_builder").attr("OpsSubSplit");
        },
        py::name("construct"), py::is_method(cls), py::arg("raw_op"), py::arg("input_ops_name"));

    cls.def_property_readonly("name", [](Decoration& d) { return d.name; });
    cls.def_property_readonly("raw_op", [](Decoration& d) { return d.raw_op; });
    cls.def_property_readonly("input_ops_name", [](Decoration& d) { return d.input_names; });
    cls.def_property_readonly("input_ops", [](Decoration& d) { return host_list(d.inputs); });
    // Setting replaces the flat list alone; the per-port lists, which expand() reads, keep their
    // contents.
    cls.def_property("output_ops", [](Decoration& d) { return host_list(d.outputs); },
                     [](Decoration& d, std::vector<py::object> ops) { d.outputs = std::move(ops); });
    cls.def_property_readonly("output_ports", [](Decoration& d) {
        py::list out;
        for (const auto& port : d.ports) out.append(host_list(port));
        return out;
    });
    cls.def_property("use", [](Decoration& d) { return d.use; }, [](Decoration& d, bool use) { d.use = use; });
    cls.def_property_readonly("_raw_expand_factory", [](Decoration& d) { return d.expand_factory; });

    cls.def("connect_ops", [](Decoration& d, py::object pairs) {
        // Collected in full first, so a pair that fails here leaves both ends unlinked.
        std::vector<std::pair<py::object, std::string>> typed;
        for (py::handle pair : pairs) {
            py::object producer = pair[py::int_(0)];
            decoration_of(producer);  // a decoration, or a TypeError here
            typed.emplace_back(producer, str_of(pair[py::int_(1)]));
        }
        d.connect(typed);
    }, py::arg("input_ops_pair"));
    cls.def("add_output_op", [](Decoration& d, py::object op, int64_t port) { d.add_output_op(op, port); },
            py::arg("op"), py::arg("port_index"));
    cls.def("expand_ops", [](Decoration& d, py::object tracker) { return host_list(d.expand(tracker)); },
            py::arg("reference_tracker"));
    cls.def("_insert", [](Decoration& d, std::vector<py::object> producers, int64_t port) {
        // Has to come before the cast, which would turn -1 into a huge port index.
        if (port < 0) fail_value("[BUG] port_index must not be negative, got " + std::to_string(port));
        d.insert(producers, static_cast<size_t>(port));
    }, py::arg("input_ops"), py::arg("port_index"));
    cls.def("set_raw_op", &Decoration::set_raw_op);
    cls.def("__str__", &Decoration::describe);
}

}  // namespace npu::graphdef_builder
