// Reading the typed graph's nodes from NodeDef bytes: the attributes by kind (a value of
// another kind reads as zero), a Placeholder's shape, colocation, the constants' values
// read now or when wanted (packed content, typed lists broadcast, handles of the content
// store), and what is refused. The bytes are written here by the field numbers of
// TensorFlow's node_def.proto, attr_value.proto and tensor.proto, and one NodeDef as
// TensorFlow itself serialized it.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/content_store.hpp"
#include "platform/graphdef_rewrite_core/node_records.hpp"
#include "test_support.hpp"
#include "wire_writer.hpp"

using namespace npu;
using namespace npu::graphdef_rewrite;

namespace {

// The wire form, written field by field.
using test::tag;
using test::varint;
// Wire type 2, a length and then the bytes. Strings, nested messages and packed lists share this
// form, so the builders below nest by passing one result as the body of the next.
std::string bytes_field(uint64_t number, const std::string& body) { return test::field(number, 2, body); }
// Wire type 0. A negative number is passed as its 64-bit two's complement and takes ten bytes, as
// protobuf writes it.
std::string varint_field(uint64_t number, uint64_t v) { return test::field(number, 0, varint(v)); }
std::string float_field(uint64_t field, float f) {
    std::string out = tag(field, 5);
    // The float's bytes are copied as they lie in memory, which matches the wire's little-endian
    // order only on a little-endian host. The packed floats and the tensor contents rely on the
    // same.
    out.append(reinterpret_cast<const char*>(&f), 4);
    return out;
}
std::string floats_packed(uint64_t field, const std::vector<float>& values) {
    return bytes_field(field, std::string(reinterpret_cast<const char*>(values.data()), 4 * values.size()));
}
std::string varints_packed(uint64_t field, const std::vector<int64_t>& values) {
    std::string body;
    for (int64_t v : values) body += varint(static_cast<uint64_t>(v));
    return bytes_field(field, body);
}

// Returns the body of a shape message without a tag of its own, because the caller decides where
// it goes: field 2 of a tensor or field 7 of an attribute value. Each dimension is a message whose
// field 1 is the size.
std::string shape(const std::vector<int64_t>& dims) {
    std::string out;
    for (int64_t d : dims) out += bytes_field(2, varint_field(1, static_cast<uint64_t>(d)));
    return out;
}
// AttrValue fields: list 1, s 2, i 3, f 4, b 5, type 6, shape 7, tensor 8.
std::string attr(const std::string& key, const std::string& value) {
    // A protobuf map is sent as repeated entries, each a message with the key in field 1 and the
    // value in field 2. That is why a key can occur twice in the bytes.
    return bytes_field(5, bytes_field(1, key) + bytes_field(2, value));
}
std::string node(const std::string& name, const std::string& op, const std::vector<std::string>& inputs,
                 const std::string& attrs) {
    std::string out = bytes_field(1, name) + bytes_field(2, op);
    for (const std::string& i : inputs) out += bytes_field(3, i);
    return out + attrs;
}
// TensorProto: dtype 1, tensor_shape 2, tensor_content 4, float_val 5, int_val 7, int64_val 10.
std::string float_const(const std::string& name, const std::vector<int64_t>& dims, const std::string& values) {
    // The values argument is an already encoded tensor field, either packed content or a typed
    // list. It is appended unchanged, which lets a test pass none, several or damaged ones.
    const std::string tensor = varint_field(1, 1) + bytes_field(2, shape(dims)) + values;
    return node(name, "Const", {}, attr("dtype", varint_field(6, 1)) + attr("value", bytes_field(8, tensor)));
}
std::string content(const std::vector<float>& values) {
    return bytes_field(4, std::string(reinterpret_cast<const char*>(values.data()), 4 * values.size()));
}

// A policy that reads up to 65536 float elements at once. A test that needs a deferred reader or a
// store sets it on the result.
ReadPolicy now(int64_t float_elements = 1 << 16) {
    ReadPolicy p;
    p.float_elements = float_elements;
    return p;
}

}  // namespace

TEST_CASE("a node's attributes are read by their kind, a value of another kind reading as zero") {
    const std::string bytes = node(
        "conv", "Conv2D", {"x", "w:0", "^init"},
        attr("T", varint_field(6, 1)) + attr("strides", bytes_field(1, varints_packed(3, {1, 2, 2, 1}))) +
            attr("padding", bytes_field(2, "SAME")) + attr("epsilon", float_field(4, 0.001f)) +
            attr("transpose_a", varint_field(5, 1)) + attr("begin_mask", varint_field(3, uint64_t(-3))) +
            attr("dilations", varint_field(3, 7)) +     // an integer where a list is read
            attr("data_format", varint_field(6, 1)) +   // a type where a string is read
            attr("use_cudnn_on_gpu", varint_field(5, 1)) +  // not read by the rewrites
            bytes_field(4, "/cpu:0") + bytes_field(9, "kept by the host"));
    // The 7 is the node's index in its graph; it comes back as source and is not part of the
    // bytes.
    const Node n = read_node(bytes, 7, now());
    CHECK(n.name == "conv");
    CHECK(n.op == "Conv2D");
    CHECK(n.device == "/cpu:0");
    CHECK(n.source == 7);
    CHECK(n.inputs == std::vector<std::string>{"x", "w:0", "^init"});
    CHECK(n.type_attr("T") == 1);
    CHECK(n.attrs.at("strides").list == std::vector<int64_t>{1, 2, 2, 1});
    CHECK(n.text_attr("padding") == "SAME");
    CHECK(n.attrs.at("epsilon").f == doctest::Approx(0.001f).epsilon(1e-9));
    CHECK(n.attrs.at("epsilon").f == double(0.001f));  // the float32 value, widened
    CHECK(n.flag_attr("transpose_a"));
    // Sent as a ten-byte varint, so this checks that the sign survives.
    CHECK(n.attrs.at("begin_mask").i == -3);
    // The attribute is present, or at() would throw, but its list is empty: the integer 7 is
    // neither an error nor a list of one.
    CHECK(n.attrs.at("dilations").list.empty());
    CHECK(n.text_attr("data_format").empty());
    // An attribute the rewrites do not use leaves no entry at all, unlike one of the wrong kind.
    CHECK_FALSE(n.has("use_cudnn_on_gpu"));
    CHECK_FALSE(n.value.has_value());
}

TEST_CASE("repeated integers are read packed or one by one, and a map key written twice keeps its last value") {
    // Two single values followed by a packed run of two. Both forms append to the same list in the
    // order they arrive, giving 1, 3, 3, 1.
    const std::string ksize = tag(3, 0) + varint(1) + tag(3, 0) + varint(3) + varints_packed(3, {3, 1});
    const Node n = read_node(node("pool", "MaxPool", {"x"}, attr("ksize", bytes_field(1, ksize)) +
                                                                attr("padding", bytes_field(2, "SAME")) +
                                                                attr("padding", bytes_field(2, "VALID"))),
                             0, now());
    CHECK(n.attrs.at("ksize").list == std::vector<int64_t>{1, 3, 3, 1});
    // Two whole entries with the same key replace each other; they are not merged, unlike the
    // parts inside one entry in the next test.
    CHECK(n.text_attr("padding") == "VALID");
}

TEST_CASE("a message field written twice is read as the merge of both, as protobuf reads it") {
    // a value written in two parts within its map entry: the shape's dimensions of both
    const std::string entry = bytes_field(1, "shape") + bytes_field(2, bytes_field(7, shape({1, 8}))) +
                              bytes_field(2, bytes_field(7, shape({8, 3})));
    // Both value parts sit in one map entry, so they merge, and merging appends repeated fields:
    // {1, 8} and {8, 3} become four dimensions.
    const Node placeholder = read_node(node("x", "Placeholder", {}, bytes_field(5, entry)), 0, now());
    CHECK(placeholder.attrs.at("shape").list == std::vector<int64_t>{1, 8, 8, 3});
    // a list written in two parts: the strides of both
    const Node conv = read_node(node("c", "Conv2D", {"x", "w"}, attr("strides", bytes_field(1, varints_packed(3, {1, 2})) +
                                                                               bytes_field(1, varints_packed(3, {2, 1})))),
                                0, now());
    CHECK(conv.attrs.at("strides").list == std::vector<int64_t>{1, 2, 2, 1});
    // a tensor whose shape is written twice, and a tensor written in two parts
    const std::vector<float> values = {1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f};
    // The two shapes join to [2, 3], which is six elements and matches the six values. If the last
    // shape won, [3] would not fit the content.
    const std::string tensor = varint_field(1, 1) + bytes_field(2, shape({2})) + bytes_field(2, shape({3})) + content(values);
    const Node c = read_node(node("k", "Const", {}, attr("dtype", varint_field(6, 1)) + attr("value", bytes_field(8, tensor))),
                             0, now(6));
    REQUIRE(c.value.has_value());
    CHECK(c.value->shape == std::vector<int64_t>{2, 3});
    CHECK(c.value->floats == values);
    // The first part has only the type and shape, the second only the content. Taking either part
    // alone would lose the values or their shape.
    const std::string halves = bytes_field(8, varint_field(1, 1) + bytes_field(2, shape({2, 3}))) + bytes_field(8, content(values));
    const Node split = read_node(node("k", "Const", {}, attr("dtype", varint_field(6, 1)) + attr("value", halves)), 0, now(6));
    REQUIRE(split.value.has_value());
    CHECK(split.value->shape == std::vector<int64_t>{2, 3});
    CHECK(split.value->floats == values);
}

TEST_CASE("a Placeholder's declared shape, and colocation without its prefix") {
    const Node known = read_node(node("x", "Placeholder", {}, attr("shape", bytes_field(7, shape({-1, 224, 3})))), 0,
                                 now());
    CHECK(known.attrs.at("shape").list == std::vector<int64_t>{-1, 224, 3});
    // Field 3 of the shape marks an unknown rank. The attribute is then left out, because an empty
    // list would look the same as the shape of a scalar.
    const Node unranked = read_node(node("x", "Placeholder", {}, attr("shape", bytes_field(7, varint_field(3, 1)))),
                                    0, now());
    CHECK_FALSE(unranked.has("shape"));
    // The prefix is cut off where it stands and a name without it is kept as it is. The names move
    // to colocated_with, so _class does not appear among the attributes.
    const std::string names = bytes_field(2, "loc:@w") + bytes_field(2, "other");
    const Node colocated = read_node(node("w/read", "Identity", {"w"}, attr("_class", bytes_field(1, names))), 0, now());
    CHECK(colocated.colocated_with == std::vector<std::string>{"w", "other"});
    CHECK_FALSE(colocated.has("_class"));
}

TEST_CASE("float constants: values read now up to the policy's count, larger ones when first wanted") {
    const std::vector<float> values = {1.5f, -2.0f, 3.25f, 4.0f, 5.0f, 6.0f};
    const std::string bytes = float_const("w", {2, 3}, content(values));
    // The limit is inclusive: six elements are read at once under a policy of 6 and put off under
    // one of 5.
    const Node small = read_node(bytes, 3, now(6));
    REQUIRE(small.value.has_value());
    CHECK(small.value->dtype == 1);
    CHECK(small.value->shape == std::vector<int64_t>{2, 3});
    CHECK(small.value->has_values);
    CHECK_FALSE(small.value->floats.deferred());
    CHECK(small.value->floats == values);

    ReadPolicy later = now(5);
    int64_t asked = -1;
    // Called with the node's source index while the node is read, and answers the reader that runs
    // later. The reader keeps the index by value but refers to bytes and asked, so both have to
    // outlive the node's unread values.
    later.deferred = [&](int64_t index) -> FloatValues::Reader {
        return [&, index] {
            asked = index;
            return float_const_values(bytes, nullptr);
        };
    };
    const Node large = read_node(bytes, 3, later);
    REQUIRE(large.value.has_value());
    CHECK(large.value->floats.deferred());
    // The count comes from the shape, so asking for the size does not run the reader, as the next
    // check confirms.
    CHECK(large.value->floats.size() == 6);
    CHECK(asked == -1);
    // The comparison is the first use of the values and is what runs the reader.
    CHECK(large.value->floats == values);
    CHECK(asked == 3);

    // without a reader, such values are not read at all
    const Node unread = read_node(bytes, 3, now(5));
    // The constant is still recorded, with has_values false, so a caller has to check that before
    // using the floats.
    CHECK_FALSE(unread.value->has_values);
    // a shape with an unknown size is never read
    const Node unsized = read_node(float_const("u", {-1, 3}, content(values)), 0, later);
    // The policy does have a reader here, but a size of -1 gives no element count to hold the
    // values against.
    CHECK_FALSE(unsized.value->has_values);
}

TEST_CASE("typed lists: the last value repeated up to the element count, zeros for none") {
    // The shape is [2, 2] in each case, so four values are expected. {1, 2} becomes 1, 2, 2, 2:
    // only the last value is repeated, not the whole list.
    struct Case {
        std::string values;
        std::vector<float> expected;
    } cases[] = {
        {floats_packed(5, {2.5f}), {2.5f, 2.5f, 2.5f, 2.5f}},
        {float_field(5, 1.0f) + float_field(5, 2.0f), {1.0f, 2.0f, 2.0f, 2.0f}},
        {"", {0.0f, 0.0f, 0.0f, 0.0f}},
        {floats_packed(5, {1, 2, 3, 4}), {1, 2, 3, 4}},
    };
    for (const Case& c : cases) {
        const std::string bytes = float_const("c", {2, 2}, c.values);
        CHECK(read_node(bytes, 0, now()).value->floats == c.expected);
        // The same bytes through the function that deferred readers call. Both ways must expand a
        // list alike, or a constant's values would depend on the policy's limit.
        CHECK(float_const_values(bytes, nullptr) == c.expected);
    }
}

TEST_CASE("small integer constants are read exactly, from content or from their typed list") {
    // Type 3 is int32 and 9 is int64 in TensorFlow's numbering. The type is written twice, as the
    // dtype attribute and inside the tensor, as TensorFlow does.
    auto int_const = [](int dtype, const std::vector<int64_t>& dims, const std::string& values) {
        const std::string tensor = varint_field(1, dtype) + bytes_field(2, shape(dims)) + values;
        return node("k", "Const", {}, attr("dtype", varint_field(6, dtype)) + attr("value", bytes_field(8, tensor)));
    };
    const int32_t packed32[] = {1, -1, 224, 3};
    // 2^60 + 1 needs 61 significant bits and a double has 53, so a detour through double would
    // lose the final 1.
    const int64_t big = (int64_t(1) << 60) + 1;  // no double holds it exactly
    const int64_t packed64[] = {big, -5};
    struct Case {
        std::string bytes;
        std::vector<int64_t> expected;
    } cases[] = {
        {int_const(3, {4}, bytes_field(4, std::string(reinterpret_cast<const char*>(packed32), 16))), {1, -1, 224, 3}},
        {int_const(9, {2}, bytes_field(4, std::string(reinterpret_cast<const char*>(packed64), 16))), {big, -5}},
        {int_const(3, {3}, varints_packed(7, {-2})), {-2, -2, -2}},
        {int_const(9, {2}, varints_packed(10, {big})), {big, big}},
        {int_const(9, {2}, varints_packed(7, {4})), {0, 0}},  // int64 values live in int64_val alone
        {int_const(3, {}, varints_packed(7, {6})), {6}},
    };
    for (const Case& c : cases) {
        const Node n = read_node(c.bytes, 0, now());
        REQUIRE(n.value.has_value());
        CHECK(n.value->ints == c.expected);
        // The flag speaks of float values only, so it stays false for an integer constant whose
        // values are present in ints.
        CHECK_FALSE(n.value->has_values);
    }
    // more than a shape's worth of elements: the shape alone
    const Node large = read_node(int_const(3, {65}, ""), 0, now());
    // An empty typed list would otherwise stand for zeros, as for floats, so empty ints here mean
    // that the values were not read and not that they are zero.
    CHECK(large.value->shape == std::vector<int64_t>{65});
    CHECK(large.value->ints.empty());
}

TEST_CASE("a content the store holds is read through its handle") {
    const std::vector<float> values = {7.0f, 8.0f, 9.0f};
    contents::ContentStore store;
    // The store keeps the bytes and gives back a short handle, which then stands in the tensor's
    // content field in place of the values.
    const std::string handle = store.hold(
        contents::copied_content(reinterpret_cast<const char*>(values.data()), 4 * values.size()));
    const std::string bytes = float_const("w", {3}, bytes_field(4, handle));
    ReadPolicy policy = now();
    // The policy keeps a plain pointer, so the store has to live as long as nodes are read with
    // it.
    policy.store = &store;
    CHECK(read_node(bytes, 0, policy).value->floats == values);
    CHECK(float_const_values(bytes, &store) == values);
    // without the store, the handle's 16 bytes are four floats of no use, refused by count
    CHECK_THROWS_WITH(float_const_values(bytes, nullptr), doctest::Contains("holds 4 elements for the shape [3]"));
}

TEST_CASE("damaged values and bytes are refused") {
    // Float content must be a multiple of 4 bytes, and 5 is not.
    CHECK_THROWS_WITH(read_node(float_const("w", {2}, bytes_field(4, "abcde")), 0, now()),
                      doctest::Contains("[ERROR] w Const tensor content of 5 bytes is not a whole number"));
    // Too few values are filled up by repeating the last one, but too many are an error: three
    // values cannot belong to a shape of two.
    CHECK_THROWS_WITH(read_node(float_const("w", {2}, floats_packed(5, {1, 2, 3})), 0, now()),
                      doctest::Contains("[ERROR] w Const holds 3 values for 2 elements"));
    const std::string whole = node("n", "Relu", {"x"}, "");
    // In turn: the last byte missing, a name that claims 5 bytes but has 2, a tag with field
    // number 0, and a wire type that is not read. The zero byte needs its explicit length, or the
    // string would be empty and a valid message.
    for (const std::string& cut : {whole.substr(0, whole.size() - 1), std::string("\x0a\x05" "ab"),
                                   std::string("\x00", 1), std::string("\x0b")})
        CHECK_THROWS_WITH(read_node(cut, 0, now()), doctest::Contains("[BUG] a NodeDef"));
}

TEST_CASE("a NodeDef as TensorFlow serializes it") {
    // tf.compat.v1 graph: tf.constant([[1, 2], [3, 4]], tf.float32, name="c") — its NodeDef's
    // SerializeToString(deterministic=True)
    const unsigned char written[] = {
        0x0a, 0x01, 0x63, 0x12, 0x05, 0x43, 0x6f, 0x6e, 0x73, 0x74, 0x2a, 0x0b, 0x0a, 0x05, 0x64, 0x74, 0x79, 0x70,
        0x65, 0x12, 0x02, 0x30, 0x01, 0x2a, 0x29, 0x0a, 0x05, 0x76, 0x61, 0x6c, 0x75, 0x65, 0x12, 0x20, 0x42, 0x1e,
        0x08, 0x01, 0x12, 0x08, 0x12, 0x02, 0x08, 0x02, 0x12, 0x02, 0x08, 0x02, 0x22, 0x10, 0x00, 0x00, 0x80, 0x3f,
        0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x40, 0x40, 0x00, 0x00, 0x80, 0x40};
    // The length is passed because the bytes contain zeros, at which a plain C string would end.
    const Node n = read_node(std::string(reinterpret_cast<const char*>(written), sizeof written), 0, now());
    CHECK(n.name == "c");
    CHECK(n.type_attr("dtype") == 1);
    REQUIRE(n.value.has_value());
    CHECK(n.value->shape == std::vector<int64_t>{2, 2});
    // Unlike the other tests, this one does not rest on the builders above, so a field number that
    // they and the reader both had wrong would show here.
    CHECK(n.value->floats == std::vector<float>{1, 2, 3, 4});
}
