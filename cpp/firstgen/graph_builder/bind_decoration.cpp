/*
 * Wraps operators as nodes of the builder's link graph and shows them to Python, with list-like
 * views that edit the links in place. The links are plain OpLink pointers that own nothing; a
 * second list, `held`, owns the host objects behind them. A change to the links is therefore
 * followed by hold_links, which rebuilds `held` from the lists: a view calls it through edited(),
 * and the multi-node operations through an Edit scope as it closes. New nodes are made by calling
 * the module's Python class, whose wrapped `__init__` records the host object that views and
 * neighbours hand out. Until that is recorded a node cannot be shown or held.
 */
#include "bind_decoration.hpp"

#include <algorithm>
#include <unordered_set>

#include "firstgen/ops/bind_operator.hpp"
#include "host/gc_host.hpp"

namespace npu::firstgen {

namespace {

std::vector<std::string> input_texts(py::handle items) {
    std::vector<std::string> out;
    for (py::handle item : items) out.push_back(str_of(item));
    return out;
}

// The link of a host object that stands in a decoration's list: a decoration, or a TypeError.
OpLink* linked(py::handle obj) {
    // The type is checked before the pointer is taken, because decoration_of(OpLink*) later casts
    // it back to a Decoration without a check.
    if (!py::isinstance<Decoration>(obj))
        fail_type("a decoration links to decorations, not '" + type_name(obj) + "'");
    return &decoration_of(obj);
}

// Throws at the first item that is not a decoration, before the caller has anything to apply, so
// callers run it ahead of their first change.
std::vector<OpLink*> links_of(py::handle items) {
    std::vector<OpLink*> out;
    for (py::handle item : items) out.push_back(linked(item));
    return out;
}

// A fresh Python list that owns its items. Slices, iteration, repr and `copy` work on it, so
// editing the links during a loop over a view neither disturbs the loop nor is seen by it.
py::list host_list(const std::vector<OpLink*>& nodes) {
    py::list out;
    for (OpLink* node : nodes) out.append(decoration_of(node).host());
    return out;
}

// Holds the links of every decoration an edit touched once the edit ends, however it ends
// (a refused port leaves the producer linked already), each once.
class Edit {
public:
    Edit() = default;
    explicit Edit(std::initializer_list<OpLink*> nodes) {
        for (OpLink* node : nodes) touch(node);
    }
    // Also runs when an exception unwinds the scope. The pointers noted are not owned here, so the
    // touched nodes must still be alive at this point.
    ~Edit() {
        for (OpLink* node : touched_) decoration_of(node).hold_links();
    }
    Edit(const Edit&) = delete;
    Edit& operator=(const Edit&) = delete;
    // Call it before a step that may throw or unlink the node; a node noted too late keeps an
    // outdated `held`. Touching a node twice is harmless, as the set lets it into the vector once.
    void touch(OpLink* node) {
        if (seen_.insert(node).second) touched_.push_back(node);
    }
    void touch_all(const std::vector<OpLink*>& nodes) {
        for (OpLink* node : nodes) touch(node);
    }

private:
    std::vector<OpLink*> touched_;
    std::unordered_set<OpLink*> seen_;
};

// ---- the live views of a decoration's lists ----

// Which list a view shows: the producers, the readers, or the readers of one port.
constexpr int64_t INPUTS = -1, OUTPUTS = -2;

struct LinkView {
    // An owning reference, so a view kept by the host keeps its decoration alive.
    py::object owner;  // the decoration whose list it is
    // INPUTS, OUTPUTS or a port index; the two constants are negative so that they cannot collide
    // with ports, which count from 0.
    int64_t which;

    // The list is looked up anew on each call, since the port lists can be replaced or shrink
    // while a view lives. After release(), for example, a view of port 0 raises an IndexError,
    // while a view of the inputs reads as empty.
    std::vector<OpLink*>& items() const {
        Decoration& d = decoration_of(owner);
        if (which == INPUTS) return d.inputs;
        if (which == OUTPUTS) return d.outputs;
        if (static_cast<size_t>(which) >= d.ports.size())
            fail_index("the decoration " + d.name + " has no output port " + std::to_string(which) + " any more");
        return d.ports[static_cast<size_t>(which)];
    }
    // Must follow each change made through items(): a node just added is otherwise not kept alive
    // by this decoration. The change is to this one list; the lists of the decoration at the other
    // end stay as they are.
    void edited() const { decoration_of(owner).hold_links(); }
};

// A position of the list as Python indexes one (negative from the end); out of range an
// IndexError.
size_t position(const std::vector<OpLink*>& items, int64_t index) {
    // With three items, -1 becomes 2, while -4 becomes -1 and is refused. An empty list refuses
    // every index.
    const int64_t size = static_cast<int64_t>(items.size());
    const int64_t at = index < 0 ? index + size : index;
    if (at < 0 || at >= size) fail_index("list index out of range");
    return static_cast<size_t>(at);
}

bool same_item(OpLink* node, py::handle other) {
    // The same object counts as equal without its `__eq__` being called, as in a Python list.
    // Otherwise host code may run here, and an exception it raises is passed on.
    const int equal = PyObject_RichCompareBool(decoration_of(node).host().ptr(), other.ptr(), Py_EQ);
    if (equal < 0) throw py::error_already_set();
    return equal == 1;
}

// The first position holding an item equal to `obj`, or the list's size.
size_t find_item(const std::vector<OpLink*>& items, py::handle obj) {
    size_t k = 0;
    while (k < items.size() && !same_item(items[k], obj)) ++k;
    return k;
}

// Appends the decorations `objs` names to the view's list (`extend` and `+=`).
void extend(const LinkView& v, py::handle objs) {
    const std::vector<OpLink*> nodes = links_of(objs);  // all checked before any is added
    // Taken after `objs` has been walked, as walking it can run host code that edits this list.
    // Extending a view by itself works too, because the nodes were copied out first: two items
    // become four.
    std::vector<OpLink*>& items = v.items();
    items.insert(items.end(), nodes.begin(), nodes.end());
    v.edited();
}

py::object equals(const LinkView& view, py::handle other) {
    // For another type, such as a tuple, Python is left to try the other operand and then falls
    // back to identity, so the result is normally False rather than an error.
    if (!py::isinstance<LinkView>(other) && !py::isinstance<py::list>(other))  // as a list compares
        return py::reinterpret_borrow<py::object>(Py_NotImplemented);
    const std::vector<OpLink*>& items = view.items();
    // A list is used as it is; another view is turned into a list through its iteration.
    const py::list others(py::reinterpret_borrow<py::object>(other));
    if (others.size() != items.size()) return py::bool_(false);
    for (size_t k = 0; k < items.size(); ++k)
        if (!same_item(items[k], others[k])) return py::bool_(false);
    return py::bool_(true);
}

void bind_link_view(py::handle decoration_class) {
    py::class_<LinkView> view(decoration_class, "Links",
                              "A live view of one of a decoration's link lists: what is edited through it "
                              "is what the links hold.");
    view.def("__len__", [](const LinkView& v) { return v.items().size(); });
    view.def("__getitem__", [](const LinkView& v, int64_t k) {
        const std::vector<OpLink*>& items = v.items();
        return decoration_of(items[position(items, k)]).host();
    });
    // The slice is an ordinary list, so editing it does not reach the links.
    view.def("__getitem__", [](const LinkView& v, const py::slice& s) { return py::object(host_list(v.items())[s]); });
    view.def("__setitem__", [](const LinkView& v, int64_t k, py::handle obj) {
        // Checked first, so a refused object leaves the list unchanged.
        OpLink* node = linked(obj);
        std::vector<OpLink*>& items = v.items();
        items[position(items, k)] = node;
        v.edited();
    });
    view.def("__delitem__", [](const LinkView& v, int64_t k) {
        std::vector<OpLink*>& items = v.items();
        items.erase(items.begin() + static_cast<std::ptrdiff_t>(position(items, k)));
        v.edited();
    });
    view.def("__iter__", [](const LinkView& v) { return py::iter(host_list(v.items())); });
    view.def("__contains__", [](const LinkView& v, py::handle obj) {
        const std::vector<OpLink*>& items = v.items();
        return find_item(items, obj) < items.size();
    });
    view.def("__eq__", &equals);
    view.def("__ne__", [](const LinkView& v, py::handle other) {
        py::object same = equals(v, other);
        // NotImplemented has to be passed through before the cast, as it is not a bool to negate.
        return same.ptr() == Py_NotImplemented ? same : py::bool_(!same.cast<bool>());
    });
    view.def("__repr__", [](const LinkView& v) { return repr_of(host_list(v.items())); });
    view.def("__add__", [](const LinkView& v, py::handle other) {
        py::list out = host_list(v.items());
        for (py::handle item : other) out.append(item);
        return out;
    });
    // Returns the same view because Python assigns the result of `+=` back to the name or property
    // on its left.
    view.def("__iadd__", [](py::object self, py::handle items) {
        extend(instance_of<LinkView>(self), items);
        return self;
    });
    view.def("copy", [](const LinkView& v) { return host_list(v.items()); });
    view.def("append", [](const LinkView& v, py::handle obj) {
        OpLink* node = linked(obj);
        v.items().push_back(node);
        v.edited();
    });
    view.def("extend", &extend);
    view.def("insert", [](const LinkView& v, int64_t k, py::handle obj) {
        OpLink* node = linked(obj);
        std::vector<OpLink*>& items = v.items();
        const int64_t size = static_cast<int64_t>(items.size());
        // Out-of-range positions are clamped rather than refused, as list.insert does. With three
        // items, -1 inserts at 2, -9 at 0 and 10 at 3, the end.
        const int64_t at = std::clamp(k < 0 ? k + size : k, int64_t{0}, size);
        items.insert(items.begin() + static_cast<std::ptrdiff_t>(at), node);
        v.edited();
    });
    view.def("remove", [](const LinkView& v, py::handle obj) {
        std::vector<OpLink*>& items = v.items();
        const size_t k = find_item(items, obj);
        if (k == items.size()) fail_value("list.remove(x): x not in list");
        items.erase(items.begin() + static_cast<std::ptrdiff_t>(k));
        v.edited();
    });
    view.def("pop", [](const LinkView& v, int64_t k) {
        std::vector<OpLink*>& items = v.items();
        if (items.empty()) fail_index("pop from empty list");
        const size_t at = position(items, k);
        // The host object is taken before the erase, since edited() may drop the last reference to
        // it.
        py::object out = decoration_of(items[at]).host();
        items.erase(items.begin() + static_cast<std::ptrdiff_t>(at));
        v.edited();
        return out;
    }, py::arg("index") = -1);
    view.def("clear", [](const LinkView& v) {
        v.items().clear();
        v.edited();
    });
    view.def("index", [](const LinkView& v, py::handle obj) {
        const std::vector<OpLink*>& items = v.items();
        const size_t k = find_item(items, obj);
        if (k == items.size()) fail_value(repr_of(obj) + " is not in list");
        return k;
    });
    view.def("count", [](const LinkView& v, py::handle obj) {
        size_t n = 0;
        for (OpLink* node : v.items()) n += same_item(node, obj);
        return n;
    });
}

// ---- the decoration ----

// The host's expansion class of an operator: its `vx_expand_factory` where one is set (not
// None, not the empty name), else None.
py::object host_expand_factory(Operator& op) {
    py::object factory = host_part_of(op).expand_factory;
    const bool set = !factory.is_none() && !(PyUnicode_Check(factory.ptr()) && str_of(factory).empty());
    return set ? factory : py::object(py::none());
}

// The host's cycle collector sees what a decoration holds: decorations link to each other
// both ways, and each holds its operator and its node's input names.
int visit_decoration(Decoration& d, visitproc visit, void* arg) {
    // Py_VISIT relies on the parameter names `visit` and `arg`, and returns from this function
    // when a visit gives nonzero. `self` is left out because it is borrowed: reporting a reference
    // that is not owned would upset the collector's counts. A new owning field of Decoration needs
    // a visit here.
    for (PyObject* field : {d.raw_op.ptr(), d.input_ops_name.ptr(), d.raw_expand_factory.ptr()}) Py_VISIT(field);
    for (const py::object& o : d.held) Py_VISIT(o.ptr());
    return 0;
}

void clear_decoration(Decoration& d) { d.release(); }

// Node `b` with the single input `a` and no readers gives "name: b", "input_op_name:", then a tab
// and "a ", followed by blank lines. A section without nodes loses its heading but keeps its line
// breaks.
std::string text_of(const Decoration& d) {
    std::string out = "name: " + d.name + "\n";
    if (!d.inputs.empty()) {
        out += "input_op_name:\n";
        for (const OpLink* op : d.inputs) out += "\t" + op->name + " ";
    }
    out += "\n\n";
    if (!d.outputs.empty()) {
        out += "output_op_name:\n";
        for (const OpLink* op : d.outputs) out += "\t" + op->name + " ";
    }
    return out + "\n\n";
}

void connect_ops(Decoration& d, py::iterable pairs) {
    Edit edit{&d};
    for (py::handle pair : pairs) {
        OpLink* producer = linked(pair[py::int_(0)]);
        // Noted before connecting, so that the producer is held even if connect_input throws.
        // Pairs handled before a failing one stay connected.
        edit.touch(producer);
        connect_input(d, *producer, str_of(pair[py::int_(1)]));
    }
}

py::list expand_ops(Decoration& d) {
    // Declared before `edit` on purpose: locals are destroyed in reverse order, so the links are
    // held while `made` still owns the new decorations. The other way round, on an exception the
    // new nodes could be freed before hold_links reads them.
    std::vector<py::object> made;
    Edit edit{&d};
    const std::vector<OpLink*> ports =
        expand_node(d, [&made](OpLink& producer, const std::string& name, int64_t port) -> OpLink& {
            py::list names;
            names.append(py::str(producer.name));
            made.push_back(make_decoration(port_operator(*producer.op, name, port), names));
            // Refers to the decoration inside its host object, not to the vector's slot, so it
            // stays valid when `made` grows.
            return decoration_of(made.back());
        });
    py::list out;
    for (OpLink* port : ports) {
        edit.touch(port);
        // The readers behind each new port are held again as well, from their lists as they stand
        // after the expansion.
        edit.touch_all(port->outputs);
        out.append(decoration_of(port).host());
    }
    return out;
}

void insert(Decoration& d, py::handle input_ops, int64_t port) {
    const std::vector<OpLink*> producers = links_of(input_ops);
    if (producers.size() != 1) fail("[BUG] " + d.name + " insert error, input_ops must be length 1");
    if (port < 0) fail_index("list index out of range");
    // Both ends are noted before the change; the readers are added after it, from the outputs `d`
    // then has.
    Edit edit{&d, producers[0]};
    insert_port(d, *producers[0], port);
    edit.touch_all(d.outputs);
}

void remove(Decoration& d) {
    Edit edit;
    // The neighbours are noted while the lists of `d` still name them, before splice_out changes
    // the links. With no input or several, nothing is noted and splice_out alone decides what
    // happens.
    if (d.inputs.size() == 1) {
        edit.touch(d.inputs[0]);
        edit.touch_all(d.outputs);
    }
    splice_out(d);
}

}  // namespace

// The base is initialised before the members, so `raw` and `names` are read there before they are
// moved from. The body must use `op` and the members, as both parameters are empty by then.
Decoration::Decoration(py::object raw, py::object names)
    : OpLink(&operator_of(raw), input_texts(names)), raw_op(std::move(raw)), input_ops_name(std::move(names)) {
    skip = op->device_ == "skip";
    raw_expand_factory = host_expand_factory(*op);
    need_expand = needs_expansion(*op);
}

// Reads the host object of each linked node, so the nodes must still be alive when it runs. A node
// named by several lists is held once for each mention.
void Decoration::hold_links() {
    std::vector<py::object> now;
    auto hold = [&now](const std::vector<OpLink*>& nodes) {
        for (OpLink* node : nodes) now.push_back(decoration_of(node).host());
    };
    hold(inputs);
    hold(outputs);
    for (const std::vector<OpLink*>& readers : ports) hold(readers);
    held = std::move(now);  // what is no longer linked is let go only now
}

// The plain pointers are cleared before `held`, so no list names a decoration that dropping `held`
// may free. `raw_op` is kept, because `op` still points at its operator.
void Decoration::release() {
    inputs.clear();
    outputs.clear();
    ports.clear();
    held.clear();
    input_ops_name = py::none();
    raw_expand_factory = py::none();
}

py::module_& builder_module() {
    // Allocated once and never deleted, so no Python reference is dropped after the interpreter
    // has shut down. It is empty until bind_decoration fills it.
    static py::module_* m = new py::module_();
    return *m;
}

py::object make_decoration(py::object raw_op, py::object input_ops_name) {
    // Made through Python rather than by the C++ constructor, so that the wrapped `__init__` runs
    // and sets `self`.
    return builder_module().attr("VXOpsDecoration")(raw_op, input_ops_name);
}

bool needs_expansion(Operator& op) { return op.expands_by_port() || !host_expand_factory(op).is_none(); }

py::object port_operator(Operator& producer, const std::string& name, int64_t port) {
    if (producer.expands_by_port()) {
        const ir::OpRef made = producer.make_port_operator(name, port);
        if (!made) fail("[BUG] " + producer.name_ + " made no port operator for port " + std::to_string(port));
        Operator& op = firstgen_operator(*made);
        set_host_attrs(op, py::none());
        return host_of(op);
    }
    // Reached for an operator whose core makes no port operators. It must have an expansion class,
    // which needs_expansion tells: calling None here is a TypeError.
    return host_expand_factory(producer)(name, py::none());
}

void bind_decoration(py::module_& m) {
    builder_module() = m;
    py::class_<Decoration> cls(m, "VXOpsDecoration", py::dynamic_attr(),
                               py::custom_type_setup(collect_held_objects<Decoration, visit_decoration, clear_decoration>));
    cls.def(py::init([](py::object raw_op, py::object input_ops_name) {
                return std::make_unique<Decoration>(std::move(raw_op), std::move(input_ops_name));
            }),
            py::arg("raw_op"), py::arg("input_ops_name"));
    // the decoration knows its host object, which its views and the decorations linked to
    // it hand out
    py::object raw_init = cls.attr("__init__");
    // The original `__init__` was fetched first; looking it up inside the wrapper would find the
    // wrapper itself and recurse. For a host subclass that calls up to it, `self` is the subclass
    // instance, so that is what the links hand out.
    cls.attr("__init__") = py::cpp_function(
        [raw_init](py::object self, py::object raw_op, py::object input_ops_name) {
            raw_init(self, raw_op, input_ops_name);
            decoration_of(self).self = self.ptr();
        },
        py::name("__init__"), py::is_method(cls), py::arg("raw_op"), py::arg("input_ops_name"));
    bind_link_view(cls);

    // a view keeps its decoration: it is one before the view is made, not where the view is read
    auto view = [](py::object self, int64_t which) {
        decoration_of(self);
        return LinkView{std::move(self), which};
    };
    cls.def("__str__", [](const Decoration& d) { return text_of(d); });
    cls.def_property_readonly("name", [](const Decoration& d) { return d.name; });
    cls.def_property_readonly("raw_op", [](const Decoration& d) { return d.raw_op; });
    cls.def_property_readonly("input_ops_name", [](const Decoration& d) { return d.input_ops_name; });
    cls.def_property_readonly("input_ops", [view](py::object self) { return view(self, INPUTS); });
    cls.def_property(
        "output_ops", [view](py::object self) { return view(self, OUTPUTS); },
        [](Decoration& d, py::handle ops) {
            std::vector<OpLink*> nodes = links_of(ops);  // each a decoration, or a TypeError here
            // `d.output_ops += [x]` extends the view and then assigns that same view back here. As
            // the nodes were copied out first, the list comes through intact.
            d.outputs = std::move(nodes);
            d.hold_links();
        });
    cls.def_property_readonly("output_ports", [view](py::object self) {
        py::list out;
        // The number of ports is fixed when the property is read: the result is a plain list of
        // live views, and ports added later show up on the next read.
        const size_t ports = decoration_of(self).ports.size();
        for (size_t k = 0; k < ports; ++k) out.append(view(self, static_cast<int64_t>(k)));
        return out;
    });
    cls.def_property_readonly("need_expand", [](const Decoration& d) { return d.need_expand; });
    cls.def_property(
        "use", [](const Decoration& d) { return d.use; }, [](Decoration& d, bool v) { d.use = v; });
    cls.def_property_readonly("_skip", [](const Decoration& d) { return d.skip; });
    cls.def_property_readonly("_raw_expand_factory", [](const Decoration& d) { return d.raw_expand_factory; });
    cls.def("connect_ops", &connect_ops, py::arg("input_ops_pair"));
    cls.def(
        "add_output_op",
        [](Decoration& d, py::handle op, int64_t port) {
            OpLink* reader = linked(op);
            add_output(d, *reader, port);
            d.hold_links();
        },
        py::arg("op"), py::arg("port_index"));
    cls.def("expand_ops", &expand_ops);
    cls.def("_insert", &insert, py::arg("input_ops"), py::arg("port_index"));
    cls.def("_remove", &remove);
    cls.def("simplify_skip_op", [](Decoration& d) {
        // A skipped node that nothing reads is left in place. The result tells the caller whether
        // the node was taken out.
        if (!d.skip || d.outputs.empty()) return false;
        remove(d);
        return true;
    });
    cls.def("set_raw_op", [](const Decoration& d) { link_operator(d); });
}

}  // namespace npu::firstgen
