// The PyTorch driver's host edge: the TorchScript graph's nodes and values as the front-end
// passes read them, where a refused node stands in the user's module, and the host's side
// of the refusal collection (the refusals' own lines, the end of a compile on refusals).
#pragma once

#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "bind_compile.hpp"
#include "kind_check.hpp"

namespace npu::torch_driver {

py::module_ layers();
py::object ops_factory();
py::object npu_factory();
py::module_ torch_utils();

// ---- nodes and values
std::string text(py::handle obj);
std::string debug_name(py::handle value);
std::vector<std::string> debug_names(py::handle values);
std::string kind_of(py::handle node);
py::list inputs_of(py::handle node);
py::list outputs_of(py::handle node);
py::list nodes_of(const Compile& c);
const std::string& op_name(py::handle op);
// The graph's first input is the module object when the graph is a module's method.
bool is_module_graph(py::handle graph);
// Every node of `block_nodes`, the nodes of the blocks within a node (a scripted `if` or
// loop) after the node itself, in graph order.
void all_nodes(py::handle block_nodes, std::vector<py::object>& out);
// Every node of the compile's traced graph, blocks included (all_nodes).
std::vector<py::object> every_graph_node(const Compile& c);
// The operators of the list by name; two of one name are a fault of the driver.
std::unordered_map<std::string, py::object> by_name(py::handle ops);
// The names of the values that really produce what `name` stands for.
py::list real_names(const Compile& c, const std::string& name);
// The names the model returns, as the output copies read them.
std::set<std::string> returned_names(const Compile& c);
// The model's inputs in positional order: {debug name: (configured name, shape)}.
py::dict model_inputs(const Compile& c, py::handle graph);
// The model's modules as named_modules() names them, with their class names.
std::vector<ModuleName> module_names(py::handle module);
// Where the user wrote `node`: its module and the first line of the user's source.
NodePlace place_of(const Compile& c, py::handle node);

// Runs `step` for `node`; a failure makes `node` the compile's failed node on its way out.
template <class Step>
auto at_node(Compile& c, py::handle node, Step step) {
    try {
        return step();
    } catch (...) {
        c.failed_node = py::reinterpret_borrow<py::object>(node);
        throw;
    }
}

// ---- node kinds
// The kinds whose family is not built yet.
std::set<std::string> unbuilt_kinds();
// The kind check of this compile, but for `rewritten` kinds.
KindCheck kind_check(const std::set<std::string>& rewritten);
// The lines that refuse the graph's nodes of refused kinds, the blocks within nodes searched
// too; none when no kind is refused.
std::vector<std::string> kind_lines(const Compile& c, const std::set<std::string>& rewritten);
// The node-kind check after the optimiser's passes: a refused kind ends the compile.
void check_kinds(const Compile& c, const std::set<std::string>& rewritten);
// The kinds the optimiser's passes that the compile's settings ask for rewrite away.
std::set<std::string> rewritten_kinds(const Compile& c);

// ---- refusals
// Prints the lines of refusals that come before the one that ends the compile.
void print_lines(const std::vector<std::string>& lines);
// Ends the compile with `lines`: all but the last printed, the last the compile's exit line.
[[noreturn]] void refuse(std::vector<std::string> lines);
// A refusal of a node worded for the user.
bool is_refusal(const py::error_already_set& e);
// Collects the refusal `error` of `node`, at position `at`.
void collect_refusal(Compile& c, size_t at, py::handle node, const py::error_already_set& error);
// Collects the refusal of `node` at position `at` that is one line naming the node and
// where it stands (`line`): no line placing it follows.
void collect_line_refusal(Compile& c, size_t at, py::handle node, const std::string& line);
// Notes every node of a refused kind in `node` and the blocks within it, at position `at`;
// whether `node` itself is of a refused kind.
bool note_refused_kinds(Compile& c, const KindCheck& check, py::handle node, size_t at);
// Prints the refusals met before a failure that ends the compile at `node` (none: the
// failure names its node itself).
void print_refusals_before(Compile& c, py::handle node);
// Ends the compile with every refusal collected, in graph order (RefusalCollection::ending).
[[noreturn]] void refuse_all(Compile& c);

// ---- the model file
// The TorchScript module saved at `path`, on the CPU.
py::object loaded_module(const std::string& path);
// Refuses the model file whose debug records torch would misread in writing the module out
// (held to the kinds and counts torch reads there; a departure is refused naming its member),
// for a compile that takes a rewritten module: torch reads them to save it, and reads them
// by position, a record of another kind ending the save in its own internal words.
void refuse_records_a_save_misreads(const Compile& c);

}  // namespace npu::torch_driver
