// The load's edits of the nodes' inputs before any transform sees them: the respelling of
// references, the NoOp and IdentityN removals. Each leaves every node's inputs read as
// their texts read (the checks after them take the readings), or refuses in one line
// naming the node.
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tensorflow/graphdef_driver/graph_validation.hpp"
#include "test_support.hpp"

using namespace npu;
using namespace npu::graphdef_driver::validation;

namespace {

GraphNode op(const std::string& name, const std::string& type, std::vector<std::string> inputs = {}) {
    return GraphNode{name, type, "", std::move(inputs), {}, {}, {}};
}

using Inputs = std::vector<std::pair<std::string, std::vector<std::string>>>;  // (node, inputs) in order

Inputs inputs_of(const std::vector<GraphNode>& nodes) {
    Inputs out;
    for (const GraphNode& n : nodes) out.emplace_back(n.name, n.inputs.texts());
    return out;
}

}  // namespace

TEST_CASE("the load's input edits keep each node's inputs read as written, or refuse naming the node") {
    struct Case {
        const char* what;
        std::vector<GraphNode> nodes;
        std::function<bool(std::vector<GraphNode>&)> edit;
        bool changed;
        Inputs inputs;      // the nodes after the edit
        std::string error;  // or the refusal
    };
    const GraphNode x = op("x", "Placeholder"), s = op("s", "Split", {"x"}), c = op("c", "Const");
    const std::vector<Case> cases = {
        {"references respelled",
         {x, s, op("y", "AddN", {"s:01", "x:00", "s:4294967297", "x", "^x"})}, spell_inputs, true,
         {{"x", {}}, {"s", {"x"}}, {"y", {"s:1", "x:0", "s:1", "x", "^x"}}}, ""},
        {"nothing to respell", {x, op("y", "Relu", {"x:0"})}, spell_inputs, false, {{"x", {}}, {"y", {"x:0"}}}, ""},
        {"a form TensorFlow refuses", {x, op("y", "Relu", {"x: 1"})}, spell_inputs, false, {},
         "[ERROR] node 'y' has the malformed input 'x: 1'"},
        {"a NoOp and the control inputs on it dropped",
         {x, op("n", "NoOp", {"^x"}), op("y", "Relu", {"x", "^n"}), op("z", "Relu", {"y", "^n", "^x"})}, drop_no_ops,
         true, {{"x", {}}, {"y", {"x"}}, {"z", {"y", "^x"}}}, ""},
        {"data read from a NoOp", {op("n", "NoOp"), op("y", "Relu", {"n"})}, drop_no_ops, false, {},
         "[ERROR] node 'y' (Relu) reads data from 'n', a NoOp, which has no outputs"},
        {"a NoOp reading data", {x, op("n", "NoOp", {"x"})}, drop_no_ops, false, {},
         "[ERROR] node 'n' (NoOp) takes no data input, but reads 'x'"},
        {"an IdentityN read by port and by a control input",
         {x, s, c, op("idn", "IdentityN", {"x", "s:1", "^c"}), op("y", "AddN", {"idn:1", "idn", "^idn"})},
         drop_identity_n, true,
         {{"x", {}}, {"s", {"x"}}, {"c", {}}, {"y", {"s:1", "x", "^c", "^x", "^s"}}}, ""},
        {"IdentityN behind IdentityN", {x, op("a", "IdentityN", {"x"}), op("b", "IdentityN", {"a:0"}),
                                        op("y", "Relu", {"b"})},
         drop_identity_n, true, {{"x", {}}, {"y", {"x"}}}, ""},
        {"an IdentityN port it does not have", {x, op("idn", "IdentityN", {"x"}), op("y", "Relu", {"idn:1"})},
         drop_identity_n, false, {}, "[ERROR] node 'y' (Relu) reads 'idn:1', but the IdentityN 'idn' has 1 inputs"},
    };
    for (const Case& k : cases) {
        INFO(k.what);
        std::vector<GraphNode> nodes = k.nodes;
        if (!k.error.empty()) {
            CHECK_FAILS_WITH(k.edit(nodes), ErrorKind::Assertion, k.error);
            continue;
        }
        CHECK(k.edit(nodes) == k.changed);
        CHECK(inputs_of(nodes) == k.inputs);
        for (const GraphNode& n : nodes)
            for (size_t i = 0; i < n.inputs.size(); ++i) CHECK(n.inputs.ref(i) == parse_input_ref(n.inputs[i]));
        // the readers after the edits take the graph as edited: every reading names a node of it
        check_structure(nodes);
        check_acyclic(nodes);
    }
}
