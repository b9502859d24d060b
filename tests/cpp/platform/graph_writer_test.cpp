// Writing the typed graph back as GraphDef bytes, and the tensor records it packs: a kept
// node is its source's bytes with only what changed written over (unknown fields copied as
// read), a new node is written from the typed graph, the light form puts Placeholders in
// the weights' places, and new large float values go into the content store when asked.
// The expected bytes are written here field by field (wire_writer.hpp).
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/content_store.hpp"
#include "platform/graphdef_rewrite_core/graph_writer.hpp"
#include "platform/graphdef_rewrite_core/node_records.hpp"
#include "platform/graphdef_rewrite_core/tensor_packing.hpp"
#include "test_support.hpp"
#include "wire_writer.hpp"

using namespace npu;
using namespace npu::graphdef_rewrite;

namespace {

using test::varint;
// Wire type 2 is the length-delimited one, used alike for strings, nested messages and packed
// lists.
std::string bytes_field(uint64_t number, const std::string& body) { return test::field(number, 2, body); }
// Wire type 0. A negative number has to be widened to 64 bits by the caller, as protobuf writes it
// in ten bytes.
std::string varint_field(uint64_t number, uint64_t v) { return test::field(number, 0, varint(v)); }
// The elements' bytes as they lie in memory, so in the byte order of the machine that runs the
// test.
template <class T>
std::string raw(const std::vector<T>& values) {
    return std::string(reinterpret_cast<const char*>(values.data()), sizeof(T) * values.size());
}
// Each dimension is a message of its own in field 2, with its size in field 1. A size of 0 gives
// an empty message, as proto3 leaves out a zero, but the dimension itself is still written: {0, 3}
// keeps two entries.
std::string shape(const std::vector<int64_t>& dims) {
    std::string out;
    for (int64_t d : dims) out += bytes_field(2, d ? varint_field(1, static_cast<uint64_t>(d)) : std::string());
    return out;
}
// One attribute map entry (NodeDef field 5): key 1, value 2.
std::string attr(const std::string& key, const std::string& value) {
    return bytes_field(5, bytes_field(1, key) + bytes_field(2, value));
}
// The type goes in field 6 of the attribute's value, a whole tensor record in field 8.
std::string type_attr(int dtype) { return varint_field(6, static_cast<uint64_t>(dtype)); }
std::string tensor_attr(const std::string& tensor) { return bytes_field(8, tensor); }
// A float Const of `dims` whose content is `values`.
std::string float_const(const std::string& name, const std::vector<int64_t>& dims, const std::vector<float>& values) {
    // Type, shape, content, in that order: the tests compare whole byte strings, so the order of
    // the fields counts as much as what they hold.
    const std::string tensor = varint_field(1, 1) + bytes_field(2, shape(dims)) + bytes_field(4, raw(values));
    return bytes_field(1, name) + bytes_field(2, "Const") + attr("dtype", type_attr(1)) +
           attr("value", tensor_attr(tensor));
}

// The source graph of the tests: its nodes' bytes.
struct Source {
    std::vector<std::string> nodes;
    // The function returned holds `this`, so the Source must outlive every use of it. The index is
    // the node's place in `nodes`, the same number the tests give to read_node and use in
    // `attrs_from`.
    SourceNodes reader() const {
        return [this](int64_t index) { return SourceNode{nullptr, nodes.at(static_cast<size_t>(index))}; };
    }
};

// A GraphDef's nodes (field 1) as written.
std::vector<std::string> nodes_of(const std::string& graph) {
    // Splits a graph made of nodes alone: any other field fails the REQUIRE below, so a graph
    // written with a shell that is not empty cannot be read here.
    std::vector<std::string> out;
    size_t at = 0;
    while (at < graph.size()) {
        REQUIRE(graph[at] == '\x0a');  // field 1, length-delimited
        ++at;
        uint64_t n = 0;
        // The length is a varint: seven bits a byte, the lowest first, the high bit set while more
        // follow. The bytes ac 02 give 0x2c + (2 << 7) = 44 + 256 = 300.
        for (int shift = 0;; shift += 7) {
            const auto byte = static_cast<unsigned char>(graph[at++]);
            n |= uint64_t(byte & 0x7f) << shift;
            if (!(byte & 0x80)) break;
        }
        out.push_back(graph.substr(at, n));
        at += n;
    }
    return out;
}

// Writes a single node and returns its bytes without the graph's tag and length. The shell is
// turned off whatever the options say, because nodes_of accepts nodes only, and no host records
// are passed, so a node with a `host_value` has to go through write_graph_def itself.
std::string write_one(const Node& n, const Source& source, const WriteOptions& options = {}) {
    WriteOptions o = options;
    o.with_shell = false;
    const std::vector<std::string> nodes = nodes_of(write_graph_def({n}, source.reader(), {}, o));
    REQUIRE(nodes.size() == 1);
    return nodes[0];
}

ReadPolicy reading() {
    ReadPolicy p;
    p.float_elements = 1 << 16;
    return p;
}

}  // namespace

// Whole byte strings are compared, so a field that only moved fails the test just as a lost one
// does. Fields 99 and 77 stand for data the typed graph has no place for.
TEST_CASE("a kept node is its source's bytes: unknown fields and attributes the typed graph does not read as read") {
    // name, op, device, an unknown field, a debug-info message, attributes (one the typed
    // graph does not read), inputs: the order the writer writes a kept node in
    const std::string source = bytes_field(1, "conv") + bytes_field(2, "Conv2D") + bytes_field(4, "/cpu:0") +
                               varint_field(99, 12345) + bytes_field(6, bytes_field(1, "orig")) +
                               attr("T", type_attr(1)) + attr("use_cudnn_on_gpu", varint_field(5, 1)) +
                               attr("_unknown", bytes_field(77, "kept")) + bytes_field(3, "x") + bytes_field(3, "w");
    // The 0 given to read_node is the place of these bytes in `graph`; the writer goes back to
    // them through it.
    const Source graph{{source}};
    const Node n = read_node(source, 0, reading());
    CHECK(write_one(n, graph) == source);

    // renamed and reading another input: those fields alone change
    Node renamed = n;
    // The name and the inputs are simply set: `changed` lists attributes only.
    renamed.name = "conv2";
    renamed.inputs = {"y", "w", "^init"};
    // The inputs are written anew as one run at the end, three where the source had two, while all
    // between the name and them is copied.
    const std::string expected = bytes_field(1, "conv2") + bytes_field(2, "Conv2D") + bytes_field(4, "/cpu:0") +
                                 varint_field(99, 12345) + bytes_field(6, bytes_field(1, "orig")) +
                                 attr("T", type_attr(1)) + attr("use_cudnn_on_gpu", varint_field(5, 1)) +
                                 attr("_unknown", bytes_field(77, "kept")) + bytes_field(3, "y") +
                                 bytes_field(3, "w") + bytes_field(3, "^init");
    CHECK(write_one(renamed, graph) == expected);
}

// The node goes through four paths at once: an attribute changed where it stands, attributes the
// source did not have, attributes copied from another node and one dropped.
TEST_CASE("a kept node's attributes: changed ones written over where they stand, taken ones copied, dropped ones gone") {
    const std::string source = bytes_field(1, "c") + bytes_field(2, "Conv2D") + attr("T", type_attr(1)) +
                               attr("padding", bytes_field(2, "SAME")) + attr("_class", bytes_field(1, bytes_field(2, "loc:@x"))) + bytes_field(3, "x");
    const std::string other = bytes_field(1, "o") + bytes_field(2, "Identity") +
                              attr("_output_shapes", bytes_field(1, bytes_field(7, shape({1, 2})))) +
                              attr("flag", varint_field(5, 0));
    const Source graph{{source, other}};
    Node n = read_node(source, 0, reading());
    n.attrs["padding"] = Attr::text("VALID");
    n.attrs["strides"] = Attr::ints({1, 2, 2, 1});
    n.attrs["transpose_a"] = Attr::flag(false);  // a false flag is written: the value is set
    // Only the attributes named here are written from their typed values; T is in `attrs` too, but
    // its source bytes are copied.
    n.changed = {"padding", "strides", "transpose_a"};
    // The number says where the attribute's bytes come from: -1 drops the attribute, 1 copies it
    // from the second source node. That node has no "absent", and nothing is written for it.
    n.attrs_from = {{"_class", -1}, {"_output_shapes", 1}, {"flag", 1}, {"absent", 1}};
    // padding keeps its place after T, _class is gone, the two attributes new to the node follow
    // in key order, then the copied ones, and the input stays last. The strides are a packed list,
    // one byte for each of 1, 2, 2, 1.
    const std::string expected =
        bytes_field(1, "c") + bytes_field(2, "Conv2D") + attr("T", type_attr(1)) +
        attr("padding", bytes_field(2, "VALID")) + attr("strides", bytes_field(1, bytes_field(3, "\x01\x02\x02\x01"))) +
        attr("transpose_a", varint_field(5, 0)) + attr("_output_shapes", bytes_field(1, bytes_field(7, shape({1, 2})))) +
        attr("flag", varint_field(5, 0)) + bytes_field(3, "x");
    CHECK(write_one(n, graph) == expected);
}

// None of these nodes is a kept one, so every field is written out, but their values come from
// three places: typed attributes, the value of a source node under a new shape, and a record
// handed in by the host.
TEST_CASE("new nodes: attributes of every kind, a Const taking another node's value reshaped, a host's value") {
    const Source graph{{float_const("w", {2, 3}, {1, 2, 3, 4, 5, 6})}};
    Node add;
    add.name = "add";
    add.op = "AddV2";
    add.device = "/cpu:0";
    add.inputs = {"a", "b"};
    add.attrs = {{"T", Attr::type(1)}, {"e", Attr::integer(-2)}, {"f", Attr::flag(true)}};
    // The value is held as a double and written as a 32-bit float, wire type 5: 0.5 becomes the
    // bytes 00 00 00 3f.
    add.attrs["eps"] = Attr{'f', 0, 0.5, {}, {}};
    // a std::map: the attributes in key order
    const std::string float_half = std::string("\x00\x00\x00\x3f", 4);
    // The order of the keys is T, e, eps, f, since capitals sort before small letters; -2 goes out
    // as a 64-bit varint.
    CHECK(write_one(add, graph) ==
          bytes_field(1, "add") + bytes_field(2, "AddV2") + bytes_field(4, "/cpu:0") + attr("T", type_attr(1)) +
              attr("e", varint_field(3, uint64_t(-2))) + attr("eps", test::tag(4, 5) + float_half) +
              attr("f", varint_field(5, 1)) + bytes_field(3, "a") + bytes_field(3, "b"));

    Node reshaped = reshaped_const(read_node(graph.nodes[0], 0, reading()), "w/r", {3, 2});
    // The shape comes after the content here, unlike in the source record: the old one is taken
    // out and the new one put at the end. Readers of protobuf take the fields in any order.
    const std::string tensor = varint_field(1, 1) + bytes_field(4, raw(std::vector<float>{1, 2, 3, 4, 5, 6})) +
                               bytes_field(2, shape({3, 2}));
    CHECK(write_one(reshaped, graph) ==
          bytes_field(1, "w/r") + bytes_field(2, "Const") + attr("dtype", type_attr(1)) +
              attr("value", tensor_attr(tensor)));

    Node host;
    host.name = "h";
    host.op = "Const";
    host.attrs["dtype"] = Attr::type(9);
    // An index into the list of host records, the third argument of write_graph_def; the record is
    // put into the node byte for byte.
    host.host_value = 0;
    const std::string record = varint_field(1, 9) + bytes_field(2, shape({2})) + bytes_field(4, raw<int64_t>({7, -1}));
    const std::vector<std::string> nodes = nodes_of(write_graph_def({host}, graph.reader(), {record}, {}));
    CHECK(nodes.at(0) == bytes_field(1, "h") + bytes_field(2, "Const") + attr("dtype", type_attr(9)) +
                             attr("value", tensor_attr(record)));
    // One record was passed, so 1 is just past the end and is refused, not written as a Const
    // without a value.
    host.host_value = 1;
    CHECK_FAILS_WITH(write_graph_def({host}, graph.reader(), {record}, {}), ErrorKind::Assertion, "host value 1");
}

// Every row is packed, compared with the bytes expected and decoded back. The element count
// decides the form, not the rank: the float64 row of shape {1} is still a single value and goes to
// the typed list. Signed values are widened with their sign, so an int8 of -1 takes a ten-byte
// varint, while a uint8 of 255 takes two bytes.
TEST_CASE("arrays are packed as TensorFlow packs them: content for more than one element, else the typed list") {
    struct Case {
        const char* what;
        int dtype;
        std::vector<int64_t> shape;
        // The raw bytes of the elements. Rows with a zero byte in a literal give its length too,
        // as a string built from the literal alone would end at that byte.
        std::string elements;
        std::string expected_values;  // the record's fields after dtype and shape
    } cases[] = {
        {"float32 matrix", 1, {2, 2}, raw<float>({1, 2, 3, 4}), bytes_field(4, raw<float>({1, 2, 3, 4}))},
        {"float32 scalar", 1, {}, raw<float>({2.5f}), bytes_field(5, raw<float>({2.5f}))},
        {"float64 scalar", 2, {1}, raw<double>({-1.0}), bytes_field(6, raw<double>({-1.0}))},
        {"int32 scalar, negative", 3, {}, raw<int32_t>({-3}), bytes_field(7, varint(uint64_t(-3)))},
        {"int32 vector", 3, {3}, raw<int32_t>({1, -2, 3}), bytes_field(4, raw<int32_t>({1, -2, 3}))},
        {"int8 scalar", 6, {}, raw<int8_t>({-1}), bytes_field(7, varint(uint64_t(-1)))},
        {"uint8 scalar", 4, {}, raw<uint8_t>({255}), bytes_field(7, varint(255))},
        {"int64 scalar", 9, {}, raw<int64_t>({int64_t(1) << 40}), bytes_field(10, varint(uint64_t(1) << 40))},
        {"bool vector: never content", 10, {3}, std::string("\x01\x00\x01", 3), bytes_field(11, std::string("\x01\x00\x01", 3))},
        {"uint16 vector: int_val", 17, {2}, raw<uint16_t>({1, 65535}), bytes_field(7, varint(1) + varint(65535))},
        {"float16 scalar: its bits in half_val", 19, {}, raw<uint16_t>({0x3c00}), bytes_field(13, varint(0x3c00))},
        {"float16 vector: content", 19, {2}, raw<uint16_t>({0x3c00, 0}), bytes_field(4, raw<uint16_t>({0x3c00, 0}))},
        {"uint64 scalar", 23, {}, raw<uint64_t>({~uint64_t(0)}), bytes_field(17, varint(~uint64_t(0)))},
        {"empty", 1, {0, 3}, "", ""},
    };
    for (const Case& c : cases) {
        INFO(std::string(c.what));
        // The type and the shape are always written, even for a scalar, whose shape message is
        // empty, and for the row without elements, which has neither content nor list.
        const std::string expected = varint_field(1, static_cast<uint64_t>(c.dtype)) +
                                     bytes_field(2, shape(c.shape)) + c.expected_values;
        CHECK(pack_tensor(c.dtype, c.shape, c.elements) == expected);
        // and decoded back, element bytes and shape as packed
        const DecodedTensor back = decode_tensor(expected);
        CHECK(back.dtype == c.dtype);
        CHECK(back.shape == c.shape);
        // Holds for the listed values too: an int8 of -1, widened when packed, comes back as its
        // one byte.
        CHECK(back.elements == c.elements);
    }
    // Shape (2, 2) asks for 16 bytes and only 4 are given: packing does not repeat a value to fill
    // the shape.
    CHECK_FAILS_WITH(pack_tensor(1, {2, 2}, raw<float>({1})), ErrorKind::Assertion, "shape (2, 2)");
    CHECK_FAILS_WITH(pack_tensor(7, {1}, "x"), ErrorKind::Assertion, "data type 7");
}

TEST_CASE("records are decoded as TensorFlow decodes them: lists broadcast, content of another count refused") {
    const std::string f32 = varint_field(1, 1);
    // A list shorter than the shape is filled up with its last value: one 7 gives four.
    CHECK(decode_tensor(f32 + bytes_field(2, shape({2, 2})) + bytes_field(5, raw<float>({7}))).elements ==
          raw<float>({7, 7, 7, 7}));
    // With neither content nor list the elements are zeros, three here for the shape's three.
    CHECK(decode_tensor(f32 + bytes_field(2, shape({3}))).elements == raw<float>({0, 0, 0}));
    // the typed list may come before the type, one value at a time
    CHECK(decode_tensor(varint_field(7, 5) + varint_field(7, uint64_t(-6)) + varint_field(1, 3) +
                        bytes_field(2, shape({3})))
              .elements == raw<int32_t>({5, -6, -6}));
    // content given apart (a held one) is read in place of the record's
    const std::string given = raw<float>({1, 2});
    // Only a view: `given` has to live until the decoding is done.
    const std::string_view view = given;
    // The record's own content is 16 bytes, which as four floats would not fit shape {2}, so this
    // passes only if those bytes are not read as values.
    CHECK(decode_tensor(f32 + bytes_field(2, shape({2})) + bytes_field(4, "handle-bytes0123"), &view).elements ==
          given);
    // Content is not filled up as a list is: 8 bytes are two floats, and the shape wants three.
    CHECK_FAILS_WITH(decode_tensor(f32 + bytes_field(2, shape({3})) + bytes_field(4, raw<float>({1, 2}))),
                     ErrorKind::Value, "size 2 into shape (3,)");
    // Five bytes are no whole number of 4-byte floats; this is refused before any count is
    // compared with the shape.
    CHECK_FAILS_WITH(decode_tensor(f32 + bytes_field(2, shape({3})) + bytes_field(4, "abcde")), ErrorKind::Value,
                     "multiple of element size");
    // A list may be shorter than the shape but not longer.
    CHECK_FAILS_WITH(decode_tensor(f32 + bytes_field(2, shape({1})) + bytes_field(5, raw<float>({1, 2}))),
                     ErrorKind::Value, "lists 2 values");
    CHECK_FAILS_WITH(decode_tensor(varint_field(1, 7)), ErrorKind::Assertion, "data type 7");
    // The shape's body is a lone tag that announces a length, and the bytes end there.
    CHECK_FAILS_WITH(decode_tensor(varint_field(1, 1) + bytes_field(2, "\x0a")), ErrorKind::Assertion, "no whole message");
}

// The same large Const is written with the store and without it: the node is alike in both but for
// the content field, which carries either a handle or the values.
TEST_CASE("new Consts: float values packed or held in the store, integers listed or packed") {
    const Source graph;
    contents::ContentStore store;
    std::vector<float> large(400);
    // Quarters are exact in a float and all 400 differ, so a value lost or moved shows when the
    // bytes are compared.
    for (size_t k = 0; k < large.size(); ++k) large[k] = 0.25f * static_cast<float>(k);
    // With a device as fourth argument this is the library's float_const, which makes a Node; the
    // helper above takes three arguments and returns bytes.
    Node big = float_const("big", {20, 20}, large, "");
    WriteOptions held;
    held.hold = &store;
    const std::string written = write_one(big, graph, held);
    std::set<std::string> handles;
    // Finds the handles inside the written bytes by asking the store, so the test need not know
    // what a handle looks like.
    held_handles(written, store, handles);
    REQUIRE(handles.size() == 1);
    const std::string handle = *handles.begin();
    // The handle is looked up by its bytes and length, as it may hold any byte.
    const contents::Content* entry = store.find(handle.data(), handle.size());
    REQUIRE(entry);
    CHECK(std::string(entry->data, entry->size) == raw(large));
    // Only field 4 differs from a packed record: type and shape can still be read without the
    // store.
    const std::string held_tensor = varint_field(1, 1) + bytes_field(2, shape({20, 20})) + bytes_field(4, handle);
    CHECK(written == bytes_field(1, "big") + bytes_field(2, "Const") + attr("dtype", type_attr(1)) +
                         attr("value", tensor_attr(held_tensor)));
    // without the store, the content is the values; a small value is never held
    CHECK(write_one(big, graph).find(raw(large)) != std::string::npos);
    Node small = float_const("s", {2}, {1, 2}, "");
    CHECK(write_one(small, graph, held).find(raw<float>({1, 2})) != std::string::npos);
    // Still the one entry of big: neither the write without the store nor the small Const added to
    // it.
    CHECK(store.count() == 1);

    // Two elements, so they are packed as content: eight bytes of int32.
    Node ints = int_const("i", {4, -1}, "");
    CHECK(write_one(ints, graph) ==
          bytes_field(1, "i") + bytes_field(2, "Const") + attr("dtype", type_attr(3)) +
              attr("value", tensor_attr(varint_field(1, 3) + bytes_field(2, shape({2})) +
                                        bytes_field(4, raw<int32_t>({4, -1})))));
    Node listed;
    listed.name = "l";
    listed.op = "Const";
    // Built by hand to reach the form that the library's makers do not give here. No attribute is
    // set, so the node is written without a dtype attribute and the type stands in the record
    // alone.
    listed.value = Tensor{};
    listed.value->dtype = 9;
    listed.value->ints = {-5};
    // Asks for the typed list, field 10 for type 9, in place of content.
    listed.value->listed = true;
    listed.value->has_values = true;
    // a scalar written element by element has no shape field, as the host wrote it
    CHECK(write_one(listed, graph) ==
          bytes_field(1, "l") + bytes_field(2, "Const") +
              attr("value", tensor_attr(varint_field(1, 9) + bytes_field(10, varint(uint64_t(-5))))));
}

// Four Consts show the cases side by side: a kept weight, a small kept Const, a new weight and one
// that takes another node's value. The 300-element ones give way to Placeholders, the 4-element
// one does not.
TEST_CASE("the light form: weights as Placeholders of their type and shape, every other node as written") {
    std::vector<float> weight(300, 1.0f);
    const Source graph{{float_const("w", {10, 30}, weight), float_const("b", {4}, {1, 2, 3, 4})}};
    WriteOptions light;
    light.light = true;
    light.with_shell = false;
    const Node w = read_node(graph.nodes[0], 0, reading());
    const Node b = read_node(graph.nodes[1], 1, reading());
    Node fresh = float_const("new", {1, 300}, weight, "/cpu:0");
    // Has no values of its own, only a reference to w's, and must still be seen as a weight.
    Node moved = reshaped_const(w, "w/r", {300});
    const std::vector<std::string> nodes = nodes_of(write_graph_def({w, b, fresh, moved}, graph.reader(), {}, light));
    REQUIRE(nodes.size() == 4);
    // The device field is left out when empty, not written with length 0, and the shape is an
    // attribute (field 7 of its value) because a Placeholder has no tensor to carry it.
    auto placeholder = [](const std::string& name, const std::string& device, const std::vector<int64_t>& dims) {
        return bytes_field(1, name) + bytes_field(2, "Placeholder") + (device.empty() ? "" : bytes_field(4, device)) +
               attr("dtype", type_attr(1)) + attr("shape", bytes_field(7, shape(dims)));
    };
    CHECK(nodes[0] == placeholder("w", "", {10, 30}));
    CHECK(nodes[1] == graph.nodes[1]);
    CHECK(nodes[2] == placeholder("new", "/cpu:0", {1, 300}));
    // The shape is the one the Const was given, {300}, not the {10, 30} of the node whose value it
    // takes.
    CHECK(nodes[3] == placeholder("w/r", "", {300}));
    // a content that does not hold every element is no weight: written as it is
    const Source cut{{float_const("w", {10, 30}, std::vector<float>(299, 1.0f))}};
    const Node short_weight = read_node(cut.nodes[0], 0, ReadPolicy{});
    CHECK(nodes_of(write_graph_def({short_weight}, cut.reader(), {}, light)).at(0) == cut.nodes[0]);
}

// The shell is all of the graph that is not a node, given as bytes already serialized.
TEST_CASE("the shell follows the nodes unless the graph is written bare") {
    const Source graph{{bytes_field(1, "x") + bytes_field(2, "Placeholder")}};
    const Node x = read_node(graph.nodes[0], 0, reading());
    // Field 4 stands before field 2 on purpose: the shell has to come out as given, not sorted by
    // field number.
    const std::string shell = bytes_field(4, varint_field(1, 27)) + bytes_field(2, bytes_field(1, "library"));
    WriteOptions o;
    o.shell = shell;
    CHECK(write_graph_def({x}, graph.reader(), {}, o) == bytes_field(1, graph.nodes[0]) + shell);
    // The shell is still set, so this shows that the flag alone leaves it out.
    o.with_shell = false;
    CHECK(write_graph_def({x}, graph.reader(), {}, o) == bytes_field(1, graph.nodes[0]));
}

// The attribute sits between two others fields of the node, so the test also shows that what
// follows it is joined on unharmed, the unknown field 99 included.
TEST_CASE("an attribute taken out of a NodeDef, every other field as read") {
    const std::string value = attr("value", tensor_attr(varint_field(1, 1)));
    const std::string node = bytes_field(1, "c") + bytes_field(2, "Const") + value + attr("dtype", type_attr(1)) +
                             varint_field(99, 1);
    bool dropped = false;
    CHECK(without_attr(node, "value", &dropped) ==
          bytes_field(1, "c") + bytes_field(2, "Const") + attr("dtype", type_attr(1)) + varint_field(99, 1));
    CHECK(dropped);
    // `dropped` is still true from the call before; the check after this one shows that it is set
    // to false too, not only to true.
    CHECK(without_attr(node, "absent", &dropped) == node);
    CHECK_FALSE(dropped);
    CHECK(node_op(node) == "Const");
    // The old dimension 6 is taken out, field 3 of the shape is kept, and the new dimensions 2 and
    // 3 are put after it.
    CHECK(with_dims(varint_field(1, 1) + bytes_field(2, shape({6}) + varint_field(3, 0)), {2, 3}) ==
          varint_field(1, 1) + bytes_field(2, varint_field(3, 0) + shape({2, 3})));
}

// Planning has two steps: in_place_claims decides which source node each node of the result is
// written over, then in_place_node says what has to be written there. The result mixes an
// untouched node, a Const taking w's value, a changed node, a second taker of the same value and a
// new Const.
TEST_CASE("written in place: an unchanged node stays, a changed one is written around its value, others whole") {
    std::vector<float> weight(300, 0.5f);
    const std::string conv = bytes_field(1, "conv") + bytes_field(2, "Conv2D") + attr("T", type_attr(1)) +
                             attr("_class", bytes_field(1, bytes_field(2, "loc:@w"))) +
                             attr("padding", bytes_field(2, "SAME")) + varint_field(99, 5) + bytes_field(3, "x") +
                             bytes_field(3, "w");
    const Source graph{{bytes_field(1, "x") + bytes_field(2, "Placeholder"), float_const("w", {10, 30}, weight), conv}};
    Graph result;
    for (size_t k = 0; k < graph.nodes.size(); ++k)
        result.push_back(read_node(graph.nodes[k], static_cast<int64_t>(k), reading()));
    // Copied before the edits below, as it is what the result is compared with.
    const Graph as_read = result;
    // Tells whether a node still has the name and inputs it was read with. Attributes are no part
    // of the answer; those are told by `changed` and `attrs_from`. It refers to `as_read`, which
    // must outlive it.
    const SameLinks links = [&](int64_t index, const Node& n) {
        const Node& was = as_read.at(static_cast<size_t>(index));
        return was.name == n.name && was.inputs == n.inputs;
    };
    const Node w = result[1];
    result[2].name = "conv2";
    result[2].inputs = {"x", "w/r"};
    result[2].attrs["T"] = Attr::type(19);
    result[2].changed = {"T"};
    // The node has no "_absent", so only "_class" is to be reported as dropped.
    result[2].attrs_from = {{"_class", -1}, {"_absent", -1}};
    result[1] = reshaped_const(w, "w/r", {300});
    result.push_back(reshaped_const(w, "w/r2", {30, 10}));  // w is claimed already: written whole
    result.push_back(int_const("n", {1}, ""));

    const std::vector<int64_t> claims = in_place_claims(result, graph.nodes.size());
    // One entry for each node of the result: the source node it claims, or -1. A source node is
    // claimed once, so with neither taker of w's value keeping its shape the first one gets node 1
    // and w/r2 gets -1, as does n, which has no source.
    CHECK(claims == std::vector<int64_t>{0, 1, 2, -1, -1});
    std::vector<InPlaceNode> plan;
    // Each node is planned by itself, given its claim, so all the claims must be settled before
    // this loop.
    for (size_t k = 0; k < result.size(); ++k)
        plan.push_back(in_place_node(result[k], claims[k], graph.reader(), links, {}, WriteOptions{}));
    // Nothing to write at all: keeping node 0 is the whole plan.
    CHECK((plan[0].keep == 0 && plan[0].bytes.empty() && !plan[0].shape));
    // the Const taking w's value: its name and device, the type, the value and the node's
    // unknown fields left where they stand, the new shape apart
    CHECK(plan[1].keep == 1);
    CHECK(plan[1].bytes == bytes_field(1, "w/r") + bytes_field(2, "Const"));
    CHECK(plan[1].shape == shape({300}));
    // the node kept with changes: what changed alone, the attribute dropped named apart
    CHECK(plan[2].keep == 2);
    // The inputs are written as a full list, x included though it did not change; the op, padding
    // and field 99 are not repeated, as they stay in the node.
    CHECK(plan[2].bytes ==
          bytes_field(1, "conv2") + attr("T", type_attr(19)) + bytes_field(3, "x") + bytes_field(3, "w/r"));
    // kept with its inputs only reordered: a change
    Node reordered = as_read[2];
    // A copy, since the next line overwrites the first input.
    const std::string first = reordered.inputs[0];
    reordered.inputs.set(0, reordered.inputs[1]);
    reordered.inputs.set(1, first);
    // Name and inputs are judged together, so the name is written as well although only the inputs
    // moved.
    CHECK(in_place_node(reordered, 2, graph.reader(), links, {}, WriteOptions{}).bytes ==
          bytes_field(1, "conv") + bytes_field(3, "w") + bytes_field(3, "x"));
    // The same node as read: its links are the same and no attribute changed, so nothing is
    // written.
    CHECK(in_place_node(as_read[2], 2, graph.reader(), links, {}, WriteOptions{}).bytes.empty());
    CHECK(plan[2].dropped == std::vector<std::string>{"_class"});
    // No list at all, which is not the same as an empty one: nothing was asked to be dropped from
    // this node.
    CHECK_FALSE(plan[1].dropped.has_value());
    // a second Const of w's value: the host copies the value over, never serialized here
    CHECK(plan[3].keep == -1);
    // The source node to copy from, given because the node has no claim of its own; its shape is
    // sent apart, as for the claimer.
    CHECK(plan[3].value_from == 1);
    CHECK(plan[3].bytes == bytes_field(1, "w/r2") + bytes_field(2, "Const"));
    CHECK(plan[3].shape == shape({30, 10}));
    CHECK(plan[4].keep == -1);
}

TEST_CASE("written in place: a value taken under its own shape and reshaped claims its node under its own shape") {
    // w read whole by one Const and reshaped by another (a weight behind two Identity nodes,
    // one reshaped): the claimer's shape is written over w's node, which the other copies
    // from, so the Const of w's own shape claims it, wherever it stands
    std::vector<float> weight(300, 0.5f);
    const Source graph{{bytes_field(1, "x") + bytes_field(2, "Placeholder"), float_const("w", {10, 30}, weight)}};
    Graph result;
    for (size_t k = 0; k < graph.nodes.size(); ++k)
        result.push_back(read_node(graph.nodes[k], static_cast<int64_t>(k), reading()));
    const Node w = result[1];
    // Made by hand as a new node (`source` -1) that takes node 1's value and leaves the shape as w
    // had it, {10, 30}.
    Node whole = w;
    whole.name = "w/whole";
    whole.source = -1;
    whole.value_source = 1;
    result[1] = reshaped_const(w, "w/r", {300});
    // Placed after the reshaped Const, so that claiming in list order alone would give the node to
    // the wrong one.
    result.push_back(whole);
    const std::vector<int64_t> claims = in_place_claims(result, graph.nodes.size());
    // Entry 1, the reshaped Const, stands first but gets -1, and entry 2 claims node 1.
    CHECK(claims == std::vector<int64_t>{0, -1, 1});
    // Answers that no node has its old name and inputs, which fits the two planned here: both are
    // renamed.
    const SameLinks links = [](int64_t, const Node&) { return false; };
    const InPlaceNode reshaped = in_place_node(result[1], claims[1], graph.reader(), links, {}, WriteOptions{});
    // It copies from node 1, the very node the other Const is written over, and brings its own
    // shape with it.
    CHECK(reshaped.value_from == 1);
    CHECK(reshaped.shape == shape({300}));
    const InPlaceNode own = in_place_node(result[2], claims[2], graph.reader(), links, {}, WriteOptions{});
    CHECK(own.keep == 1);
    // No shape to write: node 1 keeps {10, 30}, so the copy taken from it does not depend on which
    // of the two is written first.
    CHECK_FALSE(own.shape.has_value());
}
