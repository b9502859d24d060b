/*
 * Exposes the linked graph node to Python and keeps object lifetimes in step with its links. The
 * links are raw LinkNode pointers, while `held` carries the references that keep their targets
 * alive, so a binding that edits links calls hold_links afterwards on the nodes it changed.
 * Producers and consumers thereby hold each other in cycles, which the collector hooks report and
 * release() breaks. A decoration can be linked only once the wrapped `__init__` has set `self`,
 * because host() reads it.
 */
#include "bind_decoration.hpp"

#include <string>

#include "host/gc_host.hpp"

namespace npu::graphdef_builder {
namespace {

std::vector<std::string> texts_of(py::handle items) {
    std::vector<std::string> out;
    for (py::handle item : items) out.push_back(str_of(item));
    return out;
}

py::list host_list(const std::vector<LinkNode*>& nodes) {
    py::list out;
    for (LinkNode* node : nodes) out.append(decoration_of(node).host());
    return out;
}

// Returns borrowed pointers: the objects in `items` must stay alive until hold_links has taken its
// own references.
std::vector<LinkNode*> nodes_of(const std::vector<py::object>& items) {
    std::vector<LinkNode*> out;
    for (const py::object& item : items) out.push_back(&decoration_of(item));
    return out;
}

// The host's cycle collector sees the decorations and operators a decoration holds.
int visit_decoration(Decoration& d, visitproc visit, void* arg) {
    // Py_VISIT relies on the parameter names `visit` and `arg`, and returns early when a visit
    // gives nonzero. `self` is left out because it is borrowed; reporting it would count a
    // reference this object does not own.
    Py_VISIT(d.raw_op.ptr());
    Py_VISIT(d.expand_factory.ptr());
    for (const py::object& o : d.held) Py_VISIT(o.ptr());
    return 0;
}

void clear_decoration(Decoration& d) { d.release(); }

}  // namespace

void Decoration::hold_links() {
    // The new list is completed while the old one is still held, so a decoration present in both
    // never drops to zero references in between.
    std::vector<py::object> now;
    for (const auto* list : {&inputs, &outputs})
        for (LinkNode* node : *list) now.push_back(decoration_of(node).host());
    for (const auto& port : ports)
        for (LinkNode* node : port) now.push_back(decoration_of(node).host());
    held = std::move(now);  // what is no longer linked is let go only now
}

std::vector<py::object> Decoration::expand(py::object reference_tracker) {
    if (expand_factory.is_none()) return {};
    py::object cls = py::reinterpret_borrow<py::object>(py::type::handle_of(host()));
    std::vector<py::object> made;
    // The callback hands back a reference into a new host object. `made` keeps that object alive
    // while only raw pointers link it, and the reference survives growth of the vector, since the
    // Decoration lives in the host object.
    const std::vector<LinkNode*> expanded = expand_ports({this}, [&](const std::string& port_name) -> LinkNode& {
        py::object op = expand_factory(port_name, py::none(), reference_tracker);
        py::list input_names;
        input_names.append(name);
        made.push_back(cls(op, input_names));
        return decoration_of(made.back());
    });
    hold_links();
    // Splicing changes the new decorations and the consumers behind them as well, so all of these
    // refresh what they hold.
    for (const py::object& view : made) {
        Decoration& port = decoration_of(view);
        port.hold_links();
        for (LinkNode* consumer : port.outputs) decoration_of(consumer).hold_links();
    }
    return made;
}

void Decoration::release() {
    // The raw links go before the references behind them, so this node keeps no pointer to a
    // decoration that the next line may free. `raw_op` stays held.
    unlink();
    held.clear();
    expand_factory = py::none();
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
    // Fetched before the attribute is replaced below; otherwise the wrapper would end up calling
    // itself.
    py::object raw_init = cls.attr("__init__");
    cls.attr("__init__") = py::cpp_function(
        [raw_init](py::object self, py::object raw_op, py::object input_ops_name) {
            raw_init(self, raw_op, input_ops_name);
            Decoration& d = decoration_of(self);
            // The factory above sees only the arguments, not the host object, so the back pointer
            // is set here.
            d.self = self.ptr();
            py::object expandable = py::type::handle_of(self).attr("EXPAND_OPS");
            // Looked up on the object's own class, so a subclass can override EXPAND_OPS. A result
            // of -1 means Python has already set an exception, which is passed on.
            const int found = PySequence_Contains(expandable.ptr(), py::str(d.op->type_).ptr());
            if (found < 0) throw py::error_already_set();
            if (!found) return;
            d.expand_factory = import("npu_compiler.v120.graphdef_builder").attr("OpsSubSplit");
            d.expands = true;
        },
        py::name("construct"), py::is_method(cls), py::arg("raw_op"), py::arg("input_ops_name"));

    cls.def_property_readonly("name", [](Decoration& d) { return d.name; });
    cls.def_property_readonly("raw_op", [](Decoration& d) { return d.raw_op; });
    cls.def_property_readonly("input_ops_name", [](Decoration& d) { return d.input_names.texts(); });
    cls.def_property_readonly("input_ops", [](Decoration& d) { return host_list(d.inputs); });
    cls.def_property("output_ops", [](Decoration& d) { return host_list(d.outputs); },
                     [](Decoration& d, std::vector<py::object> ops) {
                         // The whole list is converted before the assignment, so a bad element
                         // leaves the old outputs in place.
                         d.outputs = nodes_of(ops);  // each a decoration, or a TypeError here
                         d.hold_links();
                     });
    cls.def_property_readonly("output_ports", [](Decoration& d) {
        py::list out;
        for (const auto& port : d.ports) out.append(host_list(port));
        return out;
    });
    cls.def_property("use", [](Decoration& d) { return d.use; }, [](Decoration& d, bool use) { d.use = use; });
    cls.def_property_readonly("_raw_expand_factory", [](Decoration& d) { return d.expand_factory; });

    cls.def("connect_ops", [](Decoration& d, py::object pairs) {
        // the port each input name reads, as TensorFlow reads an input reference (a form it
        // refuses is a ValueError quoting it)
        std::vector<std::pair<LinkNode*, int64_t>> typed;
        // All pairs are read before any link is made, so a bad one leaves the graph unchanged.
        // Only pointers are collected, so `pairs` must keep the producers alive until hold_links
        // runs.
        for (py::handle pair : pairs) {
            py::object producer = pair[py::int_(0)];
            typed.emplace_back(&decoration_of(producer), input_ref(str_of(pair[py::int_(1)])).port);  // a TypeError for no decoration
        }
        d.connect(typed);
        d.hold_links();
        // Each producer gained a link to this decoration and has to hold it too.
        for (const auto& [producer, _] : typed) decoration_of(producer).hold_links();
    }, py::arg("input_ops_pair"));
    cls.def("add_output_op", [](Decoration& d, py::object op, int64_t port) {
        d.add_output(&decoration_of(op), port);
        d.hold_links();
    }, py::arg("op"), py::arg("port_index"));
    cls.def("expand_ops", [](Decoration& d, py::object tracker) {
        py::list out;
        for (const py::object& view : d.expand(tracker)) out.append(view);
        return out;
    }, py::arg("reference_tracker"));
    cls.def("_insert", [](Decoration& d, std::vector<py::object> producers, int64_t port) {
        // Checked before the cast to size_t, where -1 would turn into a huge index.
        if (port < 0) fail_value("[BUG] port_index must not be negative, got " + std::to_string(port));
        if (producers.size() != 1) fail("[BUG] " + d.name + " insert error, input_ops must be length 1");
        Decoration& producer = decoration_of(producers[0]);
        d.insert(producer, static_cast<size_t>(port));
        d.hold_links();
        producer.hold_links();
        for (LinkNode* consumer : d.outputs) decoration_of(consumer).hold_links();
    }, py::arg("input_ops"), py::arg("port_index"));
    cls.def("set_raw_op", [](Decoration& d) { d.link_operator(); });
    cls.def("__str__", [](Decoration& d) { return d.describe(); });
}

}  // namespace npu::graphdef_builder
