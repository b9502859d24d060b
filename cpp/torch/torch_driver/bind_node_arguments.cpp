#include "bind_node_arguments.hpp"

#include <vector>

#include "bind_torch_nodes.hpp"
#include "model_checks.hpp"
#include "node_arguments.hpp"

namespace npu::torch_driver {
namespace {

using arguments::Value;

// The recorded value of a node's input, if its record has one.
std::optional<py::object> recorded_value(const Compile& c, py::handle input) {
    py::dict records = c.records();
    py::str name(debug_name(input));
    if (!records.contains(name)) return std::nullopt;
    py::object record = records[name];
    if (!py::isinstance<py::dict>(record) || !record.contains("value")) return std::nullopt;
    return item(record, "value");
}

Value value_of(const std::optional<py::object>& known) {
    Value v;
    if (!known) return v;  // Other, shown as nothing known
    py::handle o = *known;
    if (o.is_none()) v.kind = Value::Kind::None;
    else if (py::isinstance<py::bool_>(o)) {
        v.kind = Value::Kind::Bool;
        v.flag = o.cast<bool>();
    } else if (py::isinstance<py::int_>(o)) {
        v.kind = Value::Kind::Int;
        v.integer = o.cast<int64_t>();
    } else if (py::isinstance<py::float_>(o)) {
        v.kind = Value::Kind::Float;
        v.real = o.cast<double>();
    } else if (py::isinstance<py::str>(o)) {
        v.kind = Value::Kind::Text;
        v.text = o.cast<std::string>();
    } else if (py::isinstance<py::list>(o) || py::isinstance<py::tuple>(o)) {
        v.kind = Value::Kind::Ints;
        for (py::handle e : o) {
            if (!py::isinstance<py::int_>(e) || py::isinstance<py::bool_>(e)) {
                v = Value{};
                break;
            }
            v.ints.push_back(e.cast<int64_t>());
        }
        if (v.kind == Value::Kind::Other) v.text = text(py::repr(o));
    } else {
        v.text = py::isinstance(o, import("numpy").attr("ndarray")) ? "a tensor" : text(py::repr(o));
    }
    return v;
}

}  // namespace

std::optional<std::string> argument_refusal(const Compile& c, py::handle node, const std::string& kind) {
    const size_t count = node_input_count(node);
    const arguments::Signature* form = arguments::signature_of(kind, count);
    // a node whose every argument the converter honours (or which cannot change the result)
    // costs the look-up of its form alone; a kind without forms is no converter's
    if (form ? !arguments::asks_values(*form) : !arguments::has_forms(kind)) return std::nullopt;
    std::vector<Value> values(count);  // Other: an argument whose value is not asked
    py::list inputs = inputs_of(node);
    if (form)
        for (size_t i = 0; i < count; ++i)
            if (arguments::asks_value(form->arguments[i].rule)) values[i] = value_of(recorded_value(c, inputs[i]));
    py::list outs = outputs_of(node);
    bool known = false;
    if (py::len(outs)) {
        const std::optional<py::object> result = recorded_value(c, outs[0]);
        known = result && !result->is_none();
    }
    const auto u = arguments::unhonoured(kind, values, known);
    if (!u) return std::nullopt;
    return "[ERROR] " + node_text(place_of(c, node)) + ": " + arguments::unhonoured_text(*u);
}

}  // namespace npu::torch_driver
