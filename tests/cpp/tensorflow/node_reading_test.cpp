// The input check's records read from hand-written NodeDef, OpList and OpDef bytes: the
// fields as protobuf parses them (merged messages, the oneof member written last, packed
// and unpacked values counted, unknown fields and wire types skipped), the store's handles
// counted at their entry's size, and bytes cut short or longer than their message refused.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tensorflow/graphdef_driver/node_reading.hpp"
#include "test_support.hpp"
#include "wire_writer.hpp"

using namespace npu;
using namespace npu::graphdef_driver::validation;
using test::field;
using test::varint;

namespace {

const char* const WHAT = "[ERROR] the node is no whole message";

std::string text(uint64_t number, const std::string& s) { return field(number, 2, s); }
std::string number(uint64_t n, uint64_t v) { return field(n, 0, varint(v)); }
std::string attr(const std::string& key, const std::string& value) {
    return text(5, text(1, key) + text(2, value));
}
std::string dims(std::initializer_list<int64_t> sizes) {
    std::string out;
    for (int64_t d : sizes) out += text(2, number(1, static_cast<uint64_t>(d)));
    return out;
}

GraphNode read(const std::string& bytes) { return read_graph_node(bytes, nullptr, WHAT); }

const AttrDecl& attr_of(const GraphNode& n, const std::string& key) {
    for (const AttrDecl& a : n.attrs)
        if (a.name == key) return a;
    FAIL("no attribute " << key);
    return n.attrs.front();
}

}  // namespace

TEST_CASE("a node's name, type, inputs and attributes read as protobuf parses them") {
    const std::string node =
        text(1, "first") + text(2, "Conv2D") + text(3, "x") + text(3, "w:1") + text(1, "conv") +  // last name holds
        attr("T", number(6, 1)) +
        attr("strides", text(1, number(3, 1) + text(3, varint(2) + varint(2)) + number(3, 1))) +  // packed and not
        attr("padding", text(2, "SAME")) +
        attr("k", number(3, 7) + number(6, 3)) +  // the oneof member written last: "type"
        attr("k2", number(6, 3) + number(3, uint64_t(-5))) +
        attr("dup", number(3, 1)) + attr("dup", number(3, 2)) +  // a key written twice holds its last entry
        number(99, 4);  // an unknown field
    const GraphNode n = read(node);
    CHECK(n.name == "conv");
    CHECK(n.op == "Conv2D");
    CHECK(n.inputs == std::vector<std::string>{"x", "w:1"});
    REQUIRE(n.attrs.size() == 6);
    CHECK(n.attrs.front().name == "T");  // by key
    CHECK(attr_of(n, "T").kind == "type");
    CHECK(attr_of(n, "T").types == std::vector<int>{1});
    CHECK(attr_of(n, "strides").kind == "list");
    CHECK(attr_of(n, "strides").list_field == "i");
    CHECK(attr_of(n, "strides").ints == std::vector<int64_t>{1, 2, 2, 1});
    CHECK(attr_of(n, "strides").list_size == 4);
    CHECK(attr_of(n, "padding").s == "SAME");
    CHECK(attr_of(n, "k").kind == "type");
    CHECK(attr_of(n, "k2").kind == "i");
    CHECK(attr_of(n, "k2").i == -5);
    CHECK(attr_of(n, "dup").i == 2);
}

TEST_CASE("shapes and tensors: merged occurrences, typed values counted, content by the store") {
    // a shape written twice is the merge of both: three dimensions
    const std::string shape_attr = attr("shape", text(7, dims({1, 2})) + text(7, dims({3})));
    // a tensor whose type comes after its values; float_val packed (2) and one at a time (1)
    const std::string tensor = text(2, dims({3})) + text(5, std::string(8, '\0')) + field(5, 5, std::string(4, '\0')) +
                               number(1, 1) + text(4, "abcd");
    // a list of one shape and two tensors, and a "several" list
    const std::string list = text(7, dims({4})) + text(8, number(1, 3)) + text(8, number(1, 9) + text(10, varint(1)));
    const GraphNode n = read(text(1, "c") + text(2, "Const") + shape_attr + attr("value", text(8, tensor)) +
                             attr("l", text(1, list)) + attr("mixed", text(1, text(2, "a") + field(4, 5, "0000"))));
    REQUIRE(n.shapes.size() == 2);
    CHECK(n.shapes[0].attr == "l[0]");
    CHECK(n.shapes[0].dims == std::vector<int64_t>{4});
    CHECK(n.shapes[1].attr == "shape");
    CHECK(n.shapes[1].dims == std::vector<int64_t>{1, 2, 3});
    REQUIRE(n.tensors.size() == 3);
    CHECK(n.tensors[0].attr == "l[0]");
    CHECK(n.tensors[0].dtype == 3);
    CHECK(n.tensors[1].attr == "l[1]");
    CHECK(n.tensors[1].typed_values == 1);  // int64_val, unpacked
    CHECK(n.tensors[2].attr == "value");
    CHECK(n.tensors[2].dtype == 1);
    CHECK(n.tensors[2].shape.dims == std::vector<int64_t>{3});
    CHECK(n.tensors[2].typed_values == 3);
    CHECK(n.tensors[2].content_bytes == 4);
    CHECK(attr_of(n, "l").list_field == "several");
    CHECK(attr_of(n, "mixed").list_field == "several");

    // a content that is a handle of the store counts the bytes of the entry it names
    contents::ContentStore store;
    auto data = std::make_shared<std::string>(1000, 'x');
    const std::string handle = store.hold({data, data->data(), data->size(), nullptr});
    const GraphNode held = read_graph_node(text(1, "c") + attr("value", text(8, text(4, handle))), &store, WHAT);
    CHECK(held.tensors.at(0).content_bytes == 1000);
}

TEST_CASE("bytes cut short or longer than their message are refused") {
    // every cut inside the attribute's field (a cut between fields leaves a whole message)
    const std::string name = text(1, "n");
    const std::string node = name + attr("shape", text(7, dims({1, 2})));
    for (size_t cut = name.size() + 1; cut < node.size(); ++cut)
        CHECK_THROWS_WITH(read(node.substr(0, cut)), WHAT);
    // lengths beyond the bytes: of the node's field, of a nested one, of a packed run
    CHECK_THROWS_WITH(read("\x0a\x7f" "n"), WHAT);
    CHECK_THROWS_WITH(read(text(5, "\x12\x40" "ab")), WHAT);
    CHECK_THROWS_WITH(read(attr("s", text(1, "\x1a\x05" "\x01"))), WHAT);
    // a packed float run of no whole number of values, a varint of more than ten bytes
    CHECK_THROWS_WITH(read(attr("v", text(8, text(5, "abc") + number(1, 1)))), WHAT);
    CHECK_THROWS_WITH(read("\x08" + std::string(11, '\xff') + "\x01"), WHAT);
    // field number 0, and a group
    CHECK_THROWS_WITH(read(std::string("\x00\x01", 2)), WHAT);
    CHECK_THROWS_WITH(read("\x0b"), WHAT);
}

TEST_CASE("signatures: arguments, attributes with defaults, minimums and allowed values") {
    const std::string t_attr = text(1, "T") + text(2, "type") +
                               text(7, text(1, number(6, 1) + text(6, varint(3) + varint(19))));
    const std::string pad_attr = text(1, "padding") + text(2, "string") + text(3, text(2, "VALID")) +
                                 text(7, text(1, text(2, "SAME") + text(2, "VALID")));
    const std::string n_attr = text(1, "N") + text(2, "int") + number(5, 1) + number(6, 2);
    const std::string index_attr = text(1, "Tidx") + text(2, "type") + text(3, number(6, 3));  // int32 by default
    const std::string op = text(1, "Op") + text(2, text(1, "x") + text(4, "T")) +
                           text(2, text(1, "xs") + text(5, "N") + number(3, 1)) + text(3, text(1, "y") + text(6, "Tl")) +
                           text(4, t_attr) + text(4, pad_attr) + text(4, n_attr) + text(4, index_attr);
    const auto entries = op_list_entries(text(1, op) + text(1, text(1, "Other")), WHAT);
    REQUIRE(entries.size() == 2);
    const OpDefRecord r = read_op_def(entries.at("Op"), WHAT);
    CHECK(r.name == "Op");
    REQUIRE(r.signature.inputs.size() == 2);
    CHECK(r.signature.inputs[0].type_attr == "T");
    CHECK(r.signature.inputs[0].single);
    CHECK(r.signature.inputs[1].number_attr == "N");
    CHECK(r.signature.inputs[1].type == 1);
    CHECK_FALSE(r.signature.inputs[1].single);
    REQUIRE(r.signature.outputs.size() == 1);
    CHECK(r.signature.outputs[0].type_list_attr == "Tl");
    REQUIRE(r.signature.attrs.size() == 4);
    CHECK(r.signature.attrs[0].required);
    CHECK(r.signature.attrs[0].default_type == 0);
    CHECK(r.signature.attrs[3].default_type == 3);
    CHECK(r.signature.attrs[0].allowed_types == std::vector<int>{1, 3, 19});
    CHECK_FALSE(r.signature.attrs[1].required);
    CHECK(r.signature.attrs[1].allowed_strings == std::vector<std::string>{"SAME", "VALID"});
    CHECK(r.signature.attrs[2].has_minimum);
    CHECK(r.signature.attrs[2].minimum == 2);
    REQUIRE(r.defaults.size() == 2);
    CHECK(r.defaults[0].first == "padding");
    CHECK(r.defaults[0].second == text(2, "VALID"));
    CHECK_THROWS_WITH(read_op_def(text(2, "\x0a\x09" "x"), WHAT), WHAT);
}

TEST_CASE("an integer tensor's values: its content's words, else its typed field, packed or not") {
    struct Case {
        std::string what, tensor;
        bool read;
        std::vector<int64_t> ints;
    };
    const std::string int32 = number(1, 3), int64 = number(1, 9);
    auto words = [](std::initializer_list<uint32_t> values) {
        std::string out;
        for (uint32_t v : values)
            for (int b = 0; b < 4; ++b) out += static_cast<char>((v >> (8 * b)) & 0xff);
        return out;
    };
    const std::vector<Case> cases = {
        {"int32 content", int32 + text(2, dims({3})) + text(4, words({1, 0xfffffffe, 64})), true, {1, -2, 64}},
        {"int32 values, packed and not", int32 + text(7, varint(4) + varint(uint64_t(-1))) + number(7, 2), true,
         {4, -1, 2}},
        {"int64 values", int64 + number(10, uint64_t(-3)) + number(10, 5), true, {-3, 5}},
        {"int64 content", int64 + text(4, std::string("\x07\0\0\0\0\0\0\x80", 8)), true, {INT64_MIN + 7}},
        {"a content of no whole word", int32 + text(4, "abc"), false, {}},
        {"a float tensor", number(1, 1) + number(5, 7), false, {}},
        {"more values than are read", int32 + text(4, std::string(4 * (MAX_READ_INTS + 1), '\0')), false, {}},
    };
    for (const Case& c : cases) {
        CAPTURE(c.what);
        const TensorDecl t = read(text(1, "c") + attr("value", text(8, c.tensor))).tensors.at(0);
        CHECK(t.ints_read == c.read);
        CHECK(t.ints == c.ints);
    }
    // the content of an entry of the store is not read: the load reads shapes and axes, kept inline
    contents::ContentStore store;
    auto data = std::make_shared<std::string>(8, '\0');
    const std::string handle = store.hold({data, data->data(), data->size(), nullptr});
    CHECK_FALSE(read_graph_node(text(1, "c") + attr("value", text(8, int32 + text(4, handle))), &store, WHAT)
                    .tensors.at(0)
                    .ints_read);
}
