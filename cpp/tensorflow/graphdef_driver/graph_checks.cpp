// Checks of the loaded graph against what the compiler supports and the configuration.
#include <set>
#include <string>
#include <vector>

#include "driver_names.hpp"
#include "methods.hpp"

namespace npu::graphdef_driver {
namespace {

// ['a', 'b']: the names as the host writes a list of texts.
std::string name_list(const std::vector<py::object>& names) {
    py::list l;
    for (const py::object& n : names) l.append(n);
    return py::repr(l).cast<std::string>();
}

// Reports through its return value and printed lines rather than by throwing: each unsupported
// type gets one line, in the order the graph first uses it, so a user sees them all in one run.
bool check_ops_type(py::object, py::object nodes) {
    py::object factory = name("OpsFactory");
    std::vector<std::string> unsupported;
    std::set<std::string> seen;
    for (py::handle node : nodes) {
        py::object op_type = node.attr("op");
        if (!factory.attr("get_op_by_type")(op_type).is_none()) continue;
        const std::string t = text(op_type);
        if (seen.insert(t).second) unsupported.push_back(t);
    }
    for (const std::string& t : unsupported) print_line("[ERROR] " + t + " is not supported!");
    return unsupported.empty();
}

// Compares the Placeholder names with the configured ones as sets, in both directions.
// Placeholders a, b against configured b, c print one line for a and one for c, then return false;
// order and repeats do not matter.
bool check_input_ops(py::object, py::object nodes, py::object input_ops) {
    std::vector<py::object> expected, configured = items(input_ops);
    for (py::handle node : nodes)
        if (text(node.attr("op")) == "Placeholder") expected.push_back(py::reinterpret_borrow<py::object>(node.attr("name")));
    // What a holds and b lacks, in a's order, by Python equality. The second loop looks in the
    // result itself, so a repeated name is listed once.
    auto minus = [](const std::vector<py::object>& a, const std::vector<py::object>& b) {
        std::vector<py::object> out;
        for (const py::object& x : a) {
            bool found = false;
            for (const py::object& y : b) found = found || x.equal(y);
            for (const py::object& y : out) found = found || x.equal(y);
            if (!found) out.push_back(x);
        }
        return out;
    };
    const std::vector<py::object> not_configured = minus(expected, configured);
    const std::vector<py::object> not_in_graph = minus(configured, expected);
    if (!not_configured.empty())
        print_line("[ERROR] config INPUT_OPS error, expected input ops " + name_list(not_configured) +
                   " are not in config file.");
    if (!not_in_graph.empty())
        print_line("[ERROR] config INPUT_OPS error, input ops " + name_list(not_in_graph) +
                   " in config file are not in pb file.");
    return not_configured.empty() && not_in_graph.empty();
}

// Copying the dimensions into a list makes a tuple and a list shape read alike in the message;
// None is handled first because it cannot be iterated.
std::string shape_text(py::handle shape) {
    if (shape.is_none()) return "None";
    py::list dims;
    for (py::handle d : shape) dims.append(d);
    return text(dims);
}

// An absent shape matches only another absent one. Otherwise rank and each dimension must agree,
// whatever sequence type holds them.
bool same_shape(py::handle a, py::handle b) {
    if (a.is_none() || b.is_none()) return a.is_none() && b.is_none();
    std::vector<py::object> x = items(a), y = items(b);
    if (x.size() != y.size()) return false;
    for (size_t i = 0; i < x.size(); ++i)
        if (!x[i].equal(y[i])) return false;
    return true;
}

// Input 0 is skipped: input k + 1 is paired with output k, and the first pair whose shapes differ
// ends the check with an error. With three inputs and one output, only input 1 and output 0 are
// compared; the surplus input is left alone.
void check_state_ops(py::object, py::object input_ops, py::object output_ops) {
    std::vector<py::object> inputs = items(input_ops), outputs = items(output_ops);
    // The size is unsigned, so subtracting 1 from an empty list would wrap to a huge count.
    const size_t state_len = inputs.empty() ? 0 : inputs.size() - 1;
    const size_t pairs = std::min(state_len, outputs.size());
    for (size_t k = 0; k < pairs; ++k) {
        py::object in = inputs[k + 1], out = outputs[k];
        if (!same_shape(in.attr("shape"), out.attr("shape")))
            fail("[ERROR] state " + text(in.attr("name")) + "(" + shape_text(in.attr("shape")) + ") and " +
                 text(out.attr("name")) + "(" + shape_text(out.attr("shape")) + ") not match");
    }
}

}  // namespace

// The checks become methods of cls, which is why each takes a first argument it ignores: the
// object it is called on.
void bind_checks(py::handle cls) {
    def_method(cls, "check_ops_type", &check_ops_type, py::arg("nodes"));
    def_method(cls, "check_input_ops", &check_input_ops, py::arg("nodes"), py::arg("input_ops"));
    def_method(cls, "check_state_ops", &check_state_ops, py::arg("input_ops"), py::arg("output_ops"));
}

}  // namespace npu::graphdef_driver
