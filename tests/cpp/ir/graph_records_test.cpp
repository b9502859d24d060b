// The compiler's own graph read from GraphDef bytes and written back: names, types, inputs
// and attributes as protobuf merges them, unknown fields kept, the bytes written in
// protobuf's order (the bundled example, as TensorFlow wrote it, comes back byte for
// byte), the node edits the load makes, and the refusals of bytes that are no GraphDef.
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "common/wire_format.hpp"
#include "ir/graph_records.hpp"
#include "test_support.hpp"
#include "wire_writer.hpp"

using namespace npu::graphdef;
using npu::test::field;
using npu::test::varint;

namespace {

std::string text(uint64_t number, const std::string& s) { return field(number, 2, s); }
std::string attr(const std::string& key, const std::string& value) { return text(5, text(1, key) + text(2, value)); }
std::string type_value(int dtype) { return field(6, 0, varint(static_cast<uint64_t>(dtype))); }

std::string attribute(const NodeRecord& n, const std::string& key) {
    for (const auto& [k, value] : node_attributes(*n.bytes))
        if (k == key) return value;
    return "absent";
}

std::string refusal(const std::string& bytes) {
    GraphRecords g;
    try {
        g.merge(bytes);
    } catch (const DecodeError& e) {
        return e.what();
    }
    return "";
}

}  // namespace

TEST_CASE("a node's fields as protobuf merges them, written in protobuf's order") {
    GraphRecords g;
    // fields out of order, a name and a type twice, an attribute key twice, unknown fields
    const std::string node = attr("T", type_value(3)) + text(1, "first") + text(3, "x") + text(2, "Relu") +
                             field(9, 0, varint(7)) + text(1, "relu") + text(3, "^y") + attr("T", type_value(1)) +
                             attr("Tshape", type_value(3)) + text(4, "/cpu:0");
    g.merge(text(1, node) + field(17, 0, varint(5)));
    REQUIRE(g.nodes.size() == 1);
    const NodeRecord& n = g.nodes[0];
    CHECK(n.name == "relu");
    CHECK(n.op == "Relu");
    CHECK(n.device == "/cpu:0");
    CHECK(n.inputs == std::vector<std::string>{"x", "^y"});
    const auto attrs = node_attributes(*n.bytes);
    REQUIRE(attrs.size() == 2);
    // a key after every key that extends it, as protobuf writes a map deterministically
    CHECK(attrs[0] == std::pair<std::string, std::string>{"Tshape", type_value(3)});
    CHECK(attrs[1] == std::pair<std::string, std::string>{"T", type_value(1)});
    const std::string expected = text(1, "relu") + text(2, "Relu") + text(3, "x") + text(3, "^y") + text(4, "/cpu:0") +
                                 attr("Tshape", type_value(3)) + attr("T", type_value(1)) + field(9, 0, varint(7));
    CHECK(*n.bytes == expected);
    // the graph's unknown field after the nodes
    CHECK(g.serialized() == text(1, expected) + field(17, 0, varint(5)));
}

TEST_CASE("the graph's other fields: merged as protobuf merges them, kept apart from the nodes") {
    // a function library of one function, named by its signature
    const auto function = [](const std::string& name) { return text(1, text(1, text(1, name))); };
    GraphRecords g;
    g.merge(text(4, field(1, 0, varint(5))) + text(2, function("f")) + field(3, 0, varint(~uint64_t(0))));
    g.merge(text(1, text(1, "n")) + text(4, field(2, 0, varint(9)) + field(3, 0, varint(1)) + field(3, 0, varint(2))) +
            text(2, function("g")));
    CHECK(g.producer() == 5);
    CHECK(g.min_consumer() == 9);
    CHECK(g.version() == -1);
    const std::string versions = field(1, 0, varint(5)) + field(2, 0, varint(9)) + text(3, varint(1) + varint(2));
    const std::string shell = text(2, function("f") + function("g")) + field(3, 0, varint(~uint64_t(0))) + text(4, versions);
    CHECK(g.shell() == shell);
    CHECK(g.serialized() == text(1, text(1, "n")) + shell);
    g.clear_library();
    CHECK(!g.has_library());
    g.clear_shell();
    CHECK(g.serialized() == text(1, text(1, "n")));
}

TEST_CASE("the bundled example reads and writes back byte for byte") {
    std::ifstream in(std::string(NPU_SOURCE_DIR) + "/npu_compiler/examples/example_model.pb", std::ios::binary);
    REQUIRE(in);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    GraphRecords whole;
    whole.merge(bytes);
    CHECK(whole.nodes.size() > 5);
    CHECK(whole.serialized() == bytes);
    // read a top-level field at a time: the same graph
    GraphRecords fields;
    npu::wire::Fields f(bytes);
    while (f.next()) fields.merge(f.whole());
    CHECK(fields.serialized() == bytes);
    for (const NodeRecord& n : whole.nodes) CHECK(read_node_record(*n.bytes).name == n.name);
}

TEST_CASE("the load's node edits: inputs, dropped and added attributes, a merge, a tensor's shape") {
    const NodeRecord n = make_node_record("c", "Const", {"^a"}, "", {{"value", text(8, field(1, 0, varint(1)))},
                                                                      {"dtype", type_value(1)}, {"_class", ""}});
    const NodeRecord relinked = with_inputs(n, {"b", "d"});
    CHECK(relinked.inputs == std::vector<std::string>{"b", "d"});
    CHECK(node_attributes(*relinked.bytes) == node_attributes(*n.bytes));
    const NodeRecord lean = without_attributes(n, {"_class"}, true);
    CHECK(lean.inputs.empty());
    CHECK(node_attributes(*lean.bytes).size() == 2);
    const NodeRecord only = attributes_only(n, {"dtype"});
    CHECK(only.name.empty());
    CHECK(node_attributes(*only.bytes) == std::vector<std::pair<std::string, std::string>>{{"dtype", type_value(1)}});
    // a merge: the name replaced, an input appended, an attribute of the same key replaced
    const NodeRecord merged = merged_node(n, text(1, "c2") + text(3, "e") + attr("dtype", type_value(3)));
    CHECK(merged.name == "c2");
    CHECK(merged.inputs == std::vector<std::string>{"^a", "e"});
    CHECK(attribute(merged, "dtype") == type_value(3));
    CHECK(attribute(merged, "_class").empty());
    CHECK(attribute(lean, "_class") == "absent");
    // the tensor's shape replaced where protobuf writes it: after its type, before its content
    const std::string value = text(8, field(1, 0, varint(1)) + text(2, "old") + text(4, "data"));
    CHECK(with_tensor_shape(value, "new") == text(8, field(1, 0, varint(1)) + text(2, "new") + text(4, "data")));
}

TEST_CASE("a record's element types are read with it, and stay read through every edit") {
    constexpr int F32 = 1, I32 = 3, I64 = 9, HALF = 19, F32_REF = 101;
    GraphRecords g;
    // T, dtype, SrcT and DstT name data; Tshape and out_type do not; an attribute written
    // twice holds its last value, and a type member written over by another holds none
    g.merge(text(1, text(1, "c") + text(2, "Cast") + attr("SrcT", type_value(I64)) + attr("DstT", type_value(F32)) +
                        attr("Tshape", type_value(I32)) + attr("out_type", type_value(I32))));
    g.merge(text(1, text(1, "r") + text(2, "Relu") + attr("T", type_value(I32)) + attr("T", type_value(HALF))));
    g.merge(text(1, text(1, "v") + text(2, "Placeholder") + attr("dtype", type_value(F32_REF))));
    g.merge(text(1, text(1, "s") + text(2, "Identity") + attr("T", type_value(I32) + field(3, 0, varint(4)))));
    REQUIRE(g.nodes.size() == 4);
    CHECK(g.nodes[0].data_types == (data_type_bit(I64) | data_type_bit(F32)));
    CHECK(g.nodes[1].data_types == data_type_bit(HALF));
    CHECK(g.nodes[2].data_types == data_type_bit(F32));  // a reference type as its type
    CHECK(g.nodes[3].data_types == 0);
    CHECK(data_type_bit(99) == data_type_bit(400));
    // made from parts, relinked, merged, trimmed: each record reads its own
    const NodeRecord n = make_node_record("m", "Mul", {"a", "b"}, "", {{"T", type_value(I32)}});
    CHECK(n.data_types == data_type_bit(I32));
    CHECK(with_inputs(n, {"b"}).data_types == data_type_bit(I32));
    CHECK(merged_node(n, attr("T", type_value(F32))).data_types == data_type_bit(F32));
    CHECK(without_attributes(n, {"T"}, false).data_types == 0);
    CHECK(with_attributes(n, {{"T", type_value(HALF)}}).data_types == data_type_bit(HALF));
    // the type attributes alone, copied out of the node
    CHECK(node_attributes(*g.nodes[0].bytes, {"SrcT", "T"}) ==
          std::vector<std::pair<std::string, std::string>>{{"SrcT", type_value(I64)}});
}

TEST_CASE("a record's inputs are read with it, and stay read through every edit and a read of its bytes") {
    using npu::InputRef;
    using Refs = std::vector<std::optional<InputRef>>;
    GraphRecords g;
    g.merge(text(1, text(1, "x") + text(2, "Placeholder")) + text(1, text(1, "s") + text(2, "Split")) +
            text(1, text(1, "y") + text(2, "AddN") + text(3, "s:01") + text(3, "x") + text(3, "^x") + text(3, "s: 1")));
    const NodeRecord y = g.nodes[2];
    REQUIRE(y.inputs.refs() == Refs{InputRef{"s", 1, false}, InputRef{"x", 0, false}, InputRef{"x", 0, true},
                                    std::nullopt});
    struct Case {
        const char* what;
        std::function<NodeRecord()> edit;
        std::vector<std::string> texts;
        Refs refs;
    };
    const std::vector<Case> cases = {
        {"inputs given", [&] { return with_inputs(y, {"s:1", "^s"}); }, {"s:1", "^s"},
         {InputRef{"s", 1, false}, InputRef{"s", 0, true}}},
        {"inputs dropped", [&] { return without_attributes(y, {}, true); }, {}, {}},
        {"inputs kept by an attribute edit", [&] { return with_attributes(y, {{"N", field(3, 0, varint(2))}}); },
         {"s:01", "x", "^x", "s: 1"}, y.inputs.refs()},
        {"an input merged in", [&] { return merged_node(y, text(3, "s:2")); }, {"s:01", "x", "^x", "s: 1", "s:2"},
         {InputRef{"s", 1, false}, InputRef{"x", 0, false}, InputRef{"x", 0, true}, std::nullopt,
          InputRef{"s", 2, false}}},
        {"a graph's nodes kept with new inputs", [&] {
             GraphRecords kept = g;
             kept.keep_nodes({"x", "y"}, {{}, {"x:0", "^x"}});
             return kept.nodes[1];
         }, {"x:0", "^x"}, {InputRef{"x", 0, false}, InputRef{"x", 0, true}}},
    };
    for (const Case& c : cases) {
        INFO(c.what);
        const NodeRecord n = c.edit();
        CHECK(n.inputs.texts() == c.texts);
        CHECK(n.inputs.refs() == c.refs);
        // the bytes hold what the record holds: read again, its inputs read alike
        const NodeRecord again = read_node_record(*n.bytes);
        CHECK(again.inputs.texts() == c.texts);
        CHECK(again.inputs.refs() == c.refs);
    }
}

TEST_CASE("bytes that are no GraphDef are refused with protobuf's reason") {
    CHECK(refusal(text(1, text(1, "ok"))).empty());
    CHECK(refusal(text(1, text(1, "\xff"))) == BAD_UTF8);                 // a name
    CHECK(refusal(text(1, text(3, "\xed\xa0\x80"))) == BAD_UTF8);         // a surrogate in an input
    CHECK(refusal(text(1, attr("\xc0\xaf", ""))) == BAD_UTF8);            // an overlong key
    CHECK(refusal(text(1, attr("a", text(9, "\xf4\x90\x80\x80")))) == BAD_UTF8);  // above U+10FFFF
    CHECK(refusal(text(1, attr("a", text(2, "\xff")))).empty());          // bytes are no text
    CHECK(refusal(text(1, text(1, "ab")).substr(0, 4)) == CORRUPT);       // cut inside
    CHECK(refusal("\x0c") == CORRUPT);                                    // an end of group alone
    CHECK(refusal("\x0b\x14") == CORRUPT);                                // a group closed by another
    CHECK(refusal("\x0f") == CORRUPT);                                    // wire type 7
    CHECK(refusal(std::string("\x00\x01", 2)) == CORRUPT);                // field number 0
    CHECK(refusal(std::string(101, '\x0b') + std::string(101, '\x0c')) == CORRUPT);
    CHECK(refusal(std::string(100, '\x0b') + std::string(100, '\x0c')).empty());
    // a string overrunning its message, not the bytes read: its text is checked first
    CHECK(refusal(text(1, "\x2a\x03\x0a\x05" "a\xff") + "cdefgh") == BAD_UTF8);
    CHECK(refusal(text(1, "\x2a\x03\x0a\x05" "ab") + "cdefgh") == CORRUPT);
    // messages nested too deep
    std::string value;
    for (int k = 0; k < 33; ++k) value = text(10, text(2, text(1, "k") + text(2, value)));
    CHECK(refusal(text(1, attr("a", value))) == TOO_DEEP);
}
