// The two factories: OpsFactory works by TorchScript node kind (inference, conversion,
// the graph inputs, the supported-operator listing), NpuOpsFactory by NPU operator type
// (the model's parameters, any operator asked for by its type).
#include "bind_factories.hpp"

#include <string>

#include "bind_node_functions.hpp"
#include "host/hardware_limits_host.hpp"
#include "op_tables.hpp"

namespace npu::torch_ops {
namespace {

using namespace tables;

// The entry of `key` in the class table `table` of `cls`, or none.
py::object table_entry(py::handle cls, const char* table, py::handle key) {
    // A missing key gives None instead of a KeyError, so the callers test is_none and refuse the
    // type in their own words.
    return cls.attr(table).attr("get")(key);
}

// Needs a node with at least one output; gen_op_info uses it to say which node it refuses.
std::string first_output_name(py::handle node) {
    py::list outs = node_outputs(node);
    return str_of(outs[0].attr("debugName")());
}

// Each function name is resolved to the module's attribute here, while the table is built, so it
// must already be bound. That includes the kinds unbuilt_node_kinds reports: nothing here asks
// whether a function is built, and a name absent from the module fails the binding itself.
py::dict node_kind_table(py::module_& m) {
    py::dict table;
    for (size_t i = 0; i < NODE_KIND_COUNT; ++i) {
        const NodeKind& k = NODE_KINDS[i];
        py::dict entry;
        // A kind without a converter keeps None under "func": gen_op_info can serve it, but it
        // must not reach convert_and_create_op, which calls this entry.
        entry["func"] = k.converter ? py::object(m.attr(k.converter)) : py::object(py::none());
        entry["info"] = m.attr(k.inference);
        entry["note"] = py::str("");
        entry["bytes"] = py::str(bytes_name(k.bytes));
        py::list operands;
        // An operand slot with a null role is unused and skipped; the described ones keep their
        // order.
        for (const Operand& o : k.operands)
            if (o.role) operands.append(py::make_tuple(o.role, takes_name(o.takes)));
        entry["operands"] = operands;
        table[k.kind] = entry;
    }
    return table;
}

py::dict operator_note_table() {
    py::dict table;
    for (size_t i = 0; i < OPERATOR_NOTE_COUNT; ++i) {
        py::dict entry;
        entry["api"] = py::str(OPERATOR_NOTES[i].api);
        // The limits are worked into the text once, when the table is built; get_ops_note prints
        // the stored result.
        entry["note"] = py::str(limits::with_limits(OPERATOR_NOTES[i].note));
        table[OPERATOR_NOTES[i].name] = entry;
    }
    return table;
}

py::dict npu_type_table(py::module_& m) {
    py::dict table;
    for (size_t i = 0; i < NPU_TYPE_COUNT; ++i) {
        py::dict entry;
        entry["class"] = m.attr(NPU_TYPES[i].class_name);
        table[NPU_TYPES[i].type] = entry;
    }
    return table;
}

// The tracker is stored as an attribute of the class the method is called on, so each factory has
// to be given its own. The creating methods read it at each call: a new tracker reaches only
// operators created afterwards.
void def_set_reference_tracker(py::handle cls) {
    def_classmethod(cls, "set_reference_tracker", [](py::object cls, py::object reference_tracker) {
        py::setattr(cls, "reference_tracker", reference_tracker);
    }, py::arg("reference_tracker"));
}

void bind_ops_factory(py::module_& m) {
    py::dict ns;
    ns["OPS_MAP"] = operator_note_table();
    ns["TORCH_ATEN_OPS_MAP"] = node_kind_table(m);
    py::object cls = make_class(m, "OpsFactory", ns, nullptr);
    def_set_reference_tracker(cls);
    def_classmethod(cls, "convert_and_create_op", [](py::object cls, py::object op_type, py::object node,
                                                     py::object outputs) {
        py::object entry = table_entry(cls, "TORCH_ATEN_OPS_MAP", op_type);
        if (entry.is_none()) fail("[ERROR] NPU Complier does not support type " + str_of(op_type) + " operator");
        // A converter reads the node's inferred record from outputs (convert_gru takes its shape
        // and output names there), so inference for the node must have been recorded first.
        return item(entry, "func")(node, outputs, cls.attr("reference_tracker"));
    }, py::arg("op_type"), py::arg("node"), py::arg("outputs"));
    def_classmethod(cls, "convert_and_create_placeholder_ops", [m](py::object cls, py::object node, py::object outputs,
                                                                   py::object is_module) {
        py::list names;
        for (py::handle value : node_outputs(node)) names.append(value.attr("debugName")());
        py::list placeholders;
        // A traced module's graph has the module itself as its first value, which is no tensor
        // input. With outputs self, x, y, a true is_module starts at 1 and yields placeholders for
        // x and y; a false one starts at 0 and takes all three.
        for (size_t i = py::bool_(is_module) ? 1 : 0; i < names.size(); ++i) {
            const std::string name = str_of(names[i]);
            py::object record = item(outputs, name.c_str());
            py::dict attrs;
            attrs["op_torch_shape"] = item(record, "shape");
            attrs["input_ops_index"] = item(record, "index");
            attrs["npu_input_shape"] = item(record, "npu_input_shape");
            attrs["transpose_dim"] = item(record, "transpose_dim");
            placeholders.append(m.attr("Placeholder")(names[i], py::list(), attrs, cls.attr("reference_tracker")));
        }
        return placeholders;
    }, py::arg("node"), py::arg("outputs"), py::arg("is_module"));
    // Returns what the inference function returns and stores nothing in outputs itself.
    def_classmethod(cls, "gen_op_info", [](py::object cls, py::object op_type, py::object node, py::object outputs) {
        py::object entry = table_entry(cls, "TORCH_ATEN_OPS_MAP", op_type);
        if (entry.is_none())
            fail("[ERROR] NPU Complier does not support type " + str_of(op_type) + " operator, name: " +
                 first_output_name(node));
        return item(entry, "info")(node, outputs);
    }, py::arg("op_type"), py::arg("node"), py::arg("outputs"));
    def_classmethod(cls, "get_ops_note", [m](py::object cls) {
        py::list fields;
        for (const char* field : {"VAND_OPS (PYTORCH)", "SUPPORT_TORCH_API", "NOTE"}) fields.append(field);
        py::object table = m.attr("PrettyTable")(fields);
        py::dict notes = cls.attr("OPS_MAP");
        // Rows follow the order of OPERATOR_NOTES, since a Python dict keeps insertion order.
        for (auto [name, entry] : notes) table.attr("add_row")(py::make_tuple(name, entry["api"], entry["note"]));
        for (py::handle field : fields) table.attr("align")[field] = "l";
        return table;
    });
}

void bind_npu_ops_factory(py::module_& m) {
    py::dict ns;
    ns["NPU_OPS_MAP"] = npu_type_table(m);
    py::object cls = make_class(m, "NpuOpsFactory", ns, nullptr);
    def_set_reference_tracker(cls);
    def_classmethod(cls, "convert_and_create_const_ops", [](py::object cls, py::object param_vars) {
        // Looked up before the loop, so the type table needs its "Const" entry even when there are
        // no parameters.
        py::object const_class = item(item(cls.attr("NPU_OPS_MAP"), "Const"), "class");
        py::list constants;
        // Iterating the mapping gives its keys: each one names a constant that has no inputs, and
        // the constants come back in the mapping's order.
        for (py::handle name : param_vars) {
            py::object record = param_vars[name];
            py::dict attrs;
            attrs["value"] = item(record, "value");
            attrs["op_torch_shape"] = item(record, "shape");
            constants.append(const_class(name, py::list(), attrs, cls.attr("reference_tracker")));
        }
        return constants;
    }, py::arg("param_vars"));
    // No node is read and no shape inferred here: the caller supplies the name, the input names
    // and complete attrs, which go to the class unchanged.
    def_classmethod(cls, "create_op_directly", [](py::object cls, py::object op_type, py::object name,
                                                  py::object input_names, py::object attrs) {
        py::object entry = table_entry(cls, "NPU_OPS_MAP", op_type);
        if (entry.is_none()) fail("[ERROR] NPU Compiler does not support type " + str_of(op_type) + " operator!");
        return item(entry, "class")(name, input_names, attrs, cls.attr("reference_tracker"));
    }, py::arg("op_type"), py::arg("name"), py::arg("input_names"), py::arg("attrs"));
}

// The node kinds of the table whose inference function or converter is still pending (the
// module's _UNBUILT_NODE_KINDS): the PyTorch driver refuses a model with one of them before
// anything of it runs.
py::tuple unbuilt_node_kinds() {
    py::list kinds;
    for (size_t i = 0; i < NODE_KIND_COUNT; ++i) {
        const NodeKind& k = NODE_KINDS[i];
        // A null converter is not pending: a kind with a built inference function and no converter
        // is left out of the list. The null test must come first, so that node_function_built is
        // never asked about a null name.
        if (!node_function_built(k.inference) || (k.converter && !node_function_built(k.converter)))
            kinds.append(k.kind);
    }
    return py::tuple(kinds);
}

}  // namespace

void bind_factories(py::module_& m) {
    bind_ops_factory(m);
    bind_npu_ops_factory(m);
    limits::bind_table(m);  // the engines' limits the hooks and the notes state, for the host
    m.attr("_UNBUILT_NODE_KINDS") = unbuilt_node_kinds();
}

}  // namespace npu::torch_ops
