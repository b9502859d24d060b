// The model's interface found at load: the outputs (named, or the nodes nothing reads),
// the inputs they need and those named, in file order with full shapes, and each refusal
// in the one line the command line prints.
#include <optional>
#include <string>
#include <vector>

#include "platform/graphdef_rewrite_core/model_interface.hpp"
#include "test_support.hpp"

using namespace npu::graphdef_rewrite;

namespace {

using Dims = std::vector<int64_t>;

// A graph of linked nodes with the declared shapes of its Placeholders.
struct Model {
    Graph graph;
    DeclaredShapes declared;

    Model& node(const std::string& name, const std::string& op, std::vector<std::string> inputs = {},
                std::optional<Dims> shape = std::nullopt) {
        Node n;
        n.name = name;
        n.op = op;
        n.inputs = std::move(inputs);
        graph.push_back(std::move(n));
        declared.push_back(std::move(shape));
        return *this;
    }
    ModelInterface interface(const InterfaceRequest& r) const { return model_interface(graph, declared, r); }
};

// Two heads over one input; an unread input without a shape, a NoOp and a constant nothing
// reads (what frozen graphs carry); a second input that only a control link of head_b reads.
Model two_heads() {
    Model m;
    m.node("unused", "Placeholder")
        .node("x", "Placeholder", {}, Dims{-1, 16})
        .node("gate", "Placeholder", {}, Dims{1, 4})
        .node("hidden", "Relu", {"x:0"})
        .node("head_a", "Identity", {"hidden"})
        .node("head_b", "Sigmoid", {"hidden", "^gate"})
        .node("init", "NoOp")
        .node("unread", "Const");
    return m;
}

InterfaceRequest request(std::vector<std::pair<std::string, GivenShape>> inputs, std::vector<std::string> outputs) {
    InterfaceRequest r;
    r.inputs = std::move(inputs);
    r.outputs = std::move(outputs);
    r.input_source = "--input";
    r.output_source = "--output";
    return r;
}

GivenShape dims(Dims d) { return {std::move(d), ""}; }

}  // namespace

TEST_CASE("without outputs named, the sinks are the outputs and their inputs come in file order") {
    const Model m = two_heads();
    CHECK(graph_sinks(m.graph) == std::vector<std::string>{"head_a", "head_b"});
    const ModelInterface io = m.interface(request({{"x", dims({2, 16})}}, {}));
    CHECK(io.outputs_are_sinks);
    CHECK(io.outputs == std::vector<std::string>{"head_a", "head_b"});
    // gate is read by a control link alone and declares its shape; unused is needed by nothing
    using Input = std::pair<std::string, Dims>;
    CHECK(io.inputs == std::vector<Input>{{"x", {2, 16}}, {"gate", {1, 4}}});
}

TEST_CASE("named outputs need only what they reach; a named input stays, a named node of another type too") {
    const Model m = two_heads();
    using Input = std::pair<std::string, Dims>;
    const ModelInterface one = m.interface(request({{"x", dims({1, 16})}}, {"head_a"}));
    CHECK_FALSE(one.outputs_are_sinks);
    CHECK(one.inputs == std::vector<Input>{{"x", {1, 16}}});
    // given in another order than the file's: the interface keeps the file's
    const ModelInterface named =
        m.interface(request({{"hidden", dims({3})}, {"gate", dims({1, 4})}, {"x", dims({1, 16})}}, {"head_a"}));
    CHECK(named.inputs == std::vector<Input>{{"x", {1, 16}}, {"gate", {1, 4}}, {"hidden", {3}}});
}

TEST_CASE("each refusal is the one line naming the node and how it was given") {
    const Model m = two_heads();
    struct Case {
        InterfaceRequest r;
        std::string line;
    };
    InterfaceRequest settings_file = request({{"x", dims({1, 8})}}, {"head_a"});
    settings_file.input_source = "INPUT_OPS in s.yaml";
    const std::vector<Case> cases = {
        {request({}, {"head_a", "nosuch"}),
         "[ERROR] --output names no node of the graph: \"nosuch\"; the graph's outputs (the nodes nothing reads) are "
         "\"head_a\", \"head_b\""},
        {request({{"nothere", dims({1})}, {"x", dims({1, 16})}}, {"head_a"}),
         "[ERROR] --input names no node of the graph: \"nothere\"; the graph's inputs (Placeholders) are \"unused\", "
         "\"x\", \"gate\""},
        {request({}, {"head_a"}),
         "[ERROR] input \"x\" has no full shape in the graph ([-1, 16]): give it with --input x=DIM,DIM,..."},
        {request({{"x", dims({1, 0})}}, {"head_a"}),
         "[ERROR] input \"x\": shape [1, 0] given by --input has a dimension below 1"},
        {request({{"x", dims({2, 8})}}, {"head_a"}),
         "[ERROR] input \"x\": shape [2, 8] given by --input does not fit the graph's [-1, 16]"},
        {request({{"x", dims({1, 1, 16})}}, {"head_a"}),
         "[ERROR] input \"x\": shape [1, 1, 16] given by --input does not fit the graph's [-1, 16]"},
        {request({{"x", {{}, "[1, 'sixteen']"}}}, {"head_a"}),
         "[ERROR] input \"x\": shape [1, 'sixteen'] given by --input must be a list of integers"},
        {settings_file, "[ERROR] input \"x\": shape [1, 8] given by INPUT_OPS in s.yaml does not fit the graph's [-1, 16]"},
    };
    for (const Case& c : cases) CHECK_THROWS_WITH(m.interface(c.r), c.line.c_str());
}

TEST_CASE("an input of unknown rank is refused, a name that is not printable shown escaped in the remedy") {
    Model m;
    m.node("in\nput", "Placeholder").node("y", "Identity", {"in\nput"});
    CHECK_THROWS_WITH(m.interface(request({}, {"y"})),
                      "[ERROR] input \"in\\x0aput\" has no full shape in the graph (unknown): give it with "
                      "--input \"in\\x0aput\"=DIM,DIM,...");
    Model constants;
    constants.node("x", "Placeholder", {}, Dims{1, 4}).node("c", "Const");
    CHECK_THROWS_WITH(constants.interface(request({}, {})),
                      "[ERROR] the graph has no node that nothing reads: give its outputs with --output NAME");
}
