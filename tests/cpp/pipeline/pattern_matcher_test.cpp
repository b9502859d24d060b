// The fusion patterns' matcher on compile graphs built in C++: a pattern read from a
// host-like description (mappings of "|"-joined types to input patterns, texts, "*"),
// matched on the operators' typed links; malformed descriptions refused.
#include <string>
#include <utility>
#include <vector>

#include "ir/compile_graph.hpp"
#include "pipeline/passes/pattern.hpp"
#include "test_support.hpp"

using namespace npu::ir;
using namespace npu::passes;
using npu::ErrorKind;

namespace {

// A description node as a host writes one: a mapping (keys, each with its items), a text,
// or something else (a number). A mapping's key may be no text.
struct Desc {
    // Defaults to Other, so an untouched Desc is neither mapping nor text, which is what other()
    // hands out.
    enum class Form { Mapping, Text, Other } form = Form::Other;
    std::string content;
    // Runs parallel to values: values[i] holds the input items under keys[i], so both must grow
    // together.
    std::vector<std::string> keys;
    std::vector<std::vector<Desc>> values;
    // Speaks for the first key alone. Keys are stored as strings either way, so this flag is what
    // makes a key count as no text.
    bool key_is_text = true;

    bool is_mapping() const { return form == Form::Mapping; }
    size_t entry_count() const { return keys.size(); }
    bool first_key_is_text() const { return key_is_text; }
    // Needs at least one entry, as does first_value_items(): front() of an empty vector is
    // undefined, so a reader has to look at entry_count() first.
    std::string first_key() const { return keys.front(); }
    std::vector<Desc> first_value_items() const { return values.front(); }
    bool is_text() const { return form == Form::Text; }
    std::string text() const { return content; }
};

Desc text(std::string t) {
    Desc d;
    d.form = Desc::Form::Text;
    d.content = std::move(t);
    return d;
}
Desc other() { return Desc{}; }
// {key: inputs} with further entries after it.
Desc node(std::string key, std::vector<Desc> inputs, std::vector<std::pair<std::string, std::vector<Desc>>> more = {}) {
    Desc d;
    d.form = Desc::Form::Mapping;
    d.keys.push_back(std::move(key));
    d.values.push_back(std::move(inputs));
    // Later entries go behind the first, so first_key() and first_value_items() still answer with
    // `key` and `inputs`.
    for (auto& [k, v] : more) {
        d.keys.push_back(k);
        d.values.push_back(v);
    }
    return d;
}
// Has the form of a mapping but an entry_count() of 0.
Desc empty_mapping() {
    Desc d;
    d.form = Desc::Form::Mapping;
    return d;
}
Desc number_keyed() {
    // The string "7" alone would pass as an ordinary type name; clearing the flag below is what
    // spoils the node.
    Desc d = node("7", {});
    d.key_is_text = false;
    return d;
}

// An operator of `type` reading `inputs` in order.
Operator& op(CompileGraph& g, const std::string& type, std::vector<Operator*> inputs = {}) {
    // The size is taken before the operator is added, so the first one gets the suffix 0, as in
    // "Placeholder0". These tests remove nothing, so the names stay distinct.
    Operator& o = g.make<Operator>(type + std::to_string(g.size()));
    o.type_ = type;
    // The order of linking becomes the order of the inputs, on which the matching by position
    // depends.
    for (Operator* in : inputs) CompileGraph::link(*in, o);
    return o;
}

}  // namespace

TEST_CASE("patterns match on types, alternatives, wildcards and the inputs in order") {
    CompileGraph g;
    Operator& x = op(g, "Placeholder");
    Operator& w = op(g, "Const");
    Operator& v = op(g, "Const");
    Operator& b = op(g, "Const");
    Operator& matmul = op(g, "MatMul", {&x, &w});
    // Shares its first two inputs with `matmul`, so only the input count can tell the two apart.
    Operator& matmul3 = op(g, "MatMul", {&x, &w, &v});
    Operator& conv = op(g, "Conv2D", {&x, &w});
    Operator& bias = op(g, "BiasAdd", {&matmul, &b});
    Operator& bias3 = op(g, "BiasAdd", {&matmul3, &b});
    Operator& bias_swapped = op(g, "BiasAdd", {&b, &matmul});
    // The bar is part of this operator's single type text here; no alternatives are involved on
    // the operator's side.
    Operator& joint = op(g, "Conv2D|MatMul", {});
    Operator& add = op(g, "Add", {&matmul, &x});
    Operator& add_joint = op(g, "Add", {&joint, &x});

    // Traced on the graph: `bias` reads `matmul` (two inputs), then `b`, and fits. `bias3` fails
    // one level down, where `matmul3` has three inputs for two wildcards. `bias_swapped` offers a
    // Const where the MatMul node stands.
    const Desc biasadd = node("BiasAdd", {node("MatMul", {text("*"), text("*")}), text("*")});
    const Desc either = node("Conv2D|MatMul", {text("*"), text("*")});
    // The same text as in `either`, but as a leaf: it is compared whole, so it fits `joint` under
    // `add_joint` and not the plain MatMul under `add`.
    const Desc add_leaf = node("Add", {text("Conv2D|MatMul"), text("*")});
    struct Case {
        const char* what;
        Desc pattern;
        Operator* op;
        bool matches;
    };
    for (const Case& c : {
             Case{"nested nodes", biasadd, &bias, true},
             Case{"an inner operator with one input more", biasadd, &bias3, false},
             Case{"inputs in another order", biasadd, &bias_swapped, false},
             Case{"a node of another type", biasadd, &matmul, false},
             Case{"the first alternative", either, &conv, true},
             Case{"the second alternative", either, &matmul, true},
             Case{"an alternative's operator with another input count", either, &matmul3, false},
             Case{"a leaf is one type, not alternatives", add_leaf, &add, false},
             Case{"a leaf matches its whole text", add_leaf, &add_joint, true},
             Case{"the wildcard", text("*"), &bias_swapped, true},
             Case{"a leaf of the type", text("Const"), &w, true},
             Case{"a leaf of another type", text("Const"), &x, false},
             Case{"only the first entry counts", node("MatMul", {text("*"), text("*")}, {{"Other", {}}}), &matmul, true},
             Case{"a node without inputs, an operator with some", node("MatMul", {}), &matmul, false},
             Case{"a node without inputs, an operator without", node("Const", {}), &w, true},
             Case{"a form of no meaning matches nothing", other(), &x, false},
         }) {
        CAPTURE(c.what);
        CHECK(read_pattern(c.pattern).matches(*c.op) == c.matches);
    }
}

TEST_CASE("match_pattern answers the matching operators in order") {
    CompileGraph g;
    Operator& x = op(g, "Placeholder");
    Operator& r1 = op(g, "Relu", {&x});
    Operator& s = op(g, "Sigmoid", {&r1});
    Operator& r2 = op(g, "Relu", {&s});
    const Pattern relu_of_any = read_pattern(node("Relu|Relu6", {text("*")}));
    CHECK(match_pattern(g.order(), relu_of_any) == std::vector<Operator*>{&r1, &r2});
    // The inner "Relu" is a leaf, so it checks the type of `r1` and not what `r1` reads. `r1`
    // itself is no match, since its input is a Placeholder.
    const Pattern relu_of_sigmoid = read_pattern(node("Relu", {node("Sigmoid", {text("Relu")})}));
    CHECK(match_pattern(g.order(), relu_of_sigmoid) == std::vector<Operator*>{&r2});
    // A description that is neither mapping nor text is still read without an error; it just
    // yields an empty list.
    CHECK(match_pattern(g.order(), read_pattern(other())).empty());
}

TEST_CASE("malformed patterns are refused when read, at any depth") {
    struct Case {
        const char* what;
        Desc pattern;
        ErrorKind kind;
        const char* message;
    };
    // The nested cases hide the bad node behind sound ones: the empty mapping follows a valid "*",
    // and the number key sits two levels below Add. Checking just the root or the first input
    // would miss them.
    for (const Case& c : {
             Case{"an empty mapping", empty_mapping(), ErrorKind::Index, "pattern node without an entry"},
             Case{"an empty mapping among the inputs", node("Add", {text("*"), empty_mapping()}), ErrorKind::Index,
                  "pattern node without an entry"},
             Case{"a key that is no text", number_keyed(), ErrorKind::Type,
                  "a pattern node's key must be a text of operation types"},
             Case{"a key that is no text, nested", node("Add", {node("Relu", {number_keyed()})}), ErrorKind::Type,
                  "a pattern node's key must be a text of operation types"},
         }) {
        CAPTURE(c.what);
        // No graph or operator exists here, so the error has to come from reading the description,
        // before any matching.
        CHECK_FAILS_WITH(read_pattern(c.pattern), c.kind, c.message);
    }
}
