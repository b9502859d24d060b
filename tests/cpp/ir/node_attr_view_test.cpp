// A node's attributes read in hand-written NodeDef bytes as protobuf reads the message: the
// last map entry of a key wins, a singular message written twice is the two merged, a
// repeated scalar reads the same packed, one at a time or both mixed, a oneof holds the
// member written last, and a member other than the one held reads as its default.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ir/graphdef_fields.hpp"
#include "ir/node_attr_view.hpp"
#include "test_support.hpp"
#include "wire_writer.hpp"

using namespace npu;
using namespace npu::graphdef;
using npu::test::field;
using npu::test::varint;

namespace {

constexpr int VARINT = 0, LENGTH = 2, FIXED32 = 5;

std::string fixed32(float f) {
    char raw[4];
    std::memcpy(raw, &f, 4);
    return std::string(raw, 4);
}
std::string len(uint64_t number, const std::string& body) { return field(number, LENGTH, body); }
std::string num(uint64_t number, uint64_t v) { return field(number, VARINT, varint(v)); }
std::string flt(uint64_t number, float f) { return field(number, FIXED32, fixed32(f)); }
// One entry of the node's attribute map: `key` -> the AttrValue bytes `value`.
std::string entry(const std::string& key, const std::string& value) { return len(NODE_ATTR, len(1, key) + len(2, value)); }

AttrMapView map_of(const std::string& node_bytes) {
    return AttrMapView::of_node(std::make_shared<const std::string>(len(NODE_NAME, "n") + len(NODE_OP, "Op") + node_bytes));
}

// A tensor attribute "value" of the TensorProto bytes `tensor`.
MessageView tensor_of(const AttrMapView& map) { return map.value("value").held(ATTR_TENSOR); }

std::string dims(std::vector<uint64_t> sizes) {
    std::string shape;
    for (uint64_t s : sizes) shape += len(SHAPE_DIM, num(DIM_SIZE, s));
    return shape;
}

}  // namespace

TEST_CASE("the last map entry of a key wins, whatever the entries between") {
    struct Case {
        const char* what;
        std::string node;
        int64_t want;
    };
    const std::vector<Case> cases{
        {"one entry", entry("T", num(ATTR_I, 3)), 3},
        {"the key twice", entry("T", num(ATTR_I, 3)) + entry("T", num(ATTR_I, 7)), 7},
        {"another key between", entry("T", num(ATTR_I, 3)) + entry("U", num(ATTR_I, 5)) + entry("T", num(ATTR_I, 9)), 9},
        {"an entry of another member first", entry("T", len(ATTR_S, "x")) + entry("T", num(ATTR_I, 4)), 4},
        // the value field written twice in one entry: the two messages merged, the i last
        {"one entry of two values", len(NODE_ATTR, len(1, "T") + len(2, num(ATTR_I, 1)) + len(2, num(ATTR_I, 6))), 6},
    };
    for (const Case& c : cases) {
        CAPTURE(c.what);
        const AttrMapView map = map_of(c.node);
        REQUIRE(map.has("T"));
        CHECK(static_cast<int64_t>(map.value("T").scalar(ATTR_I)) == c.want);
    }
    CHECK_FALSE(map_of(entry("T", num(ATTR_I, 1))).has("U"));
}

TEST_CASE("a singular message written twice is the two merged") {
    // the tensor member in two parts: its dtype last wins, its shape's dims and values join
    const std::string first = num(TENSOR_DTYPE, 1) + len(TENSOR_SHAPE, dims({2})) + flt(TENSOR_FLOAT_VAL, 1.5f);
    const std::string second = num(TENSOR_DTYPE, 3) + len(TENSOR_SHAPE, dims({3})) + flt(TENSOR_FLOAT_VAL, -2.0f);
    const AttrMapView parts = map_of(entry("value", len(ATTR_TENSOR, first) + len(ATTR_TENSOR, second)));
    const MessageView tensor = tensor_of(parts);
    CHECK(tensor_dtype(tensor) == 3);
    CHECK(tensor_dims(tensor) == std::vector<int64_t>{2, 3});
    CHECK(tensor_listed_values(tensor, ir::tensor::DT_FLOAT) == std::vector<double>{1.5, -2.0});
    // one shape field of one tensor written twice merges the same way
    const AttrMapView shape_twice =
        map_of(entry("value", len(ATTR_TENSOR, len(TENSOR_SHAPE, dims({4})) + len(TENSOR_SHAPE, dims({5, 6})))));
    CHECK(tensor_dims(tensor_of(shape_twice)) == std::vector<int64_t>{4, 5, 6});
    // another member between the two parts starts the message afresh
    const AttrMapView chosen_again =
        map_of(entry("value", len(ATTR_TENSOR, first) + num(ATTR_I, 1) + len(ATTR_TENSOR, second)));
    CHECK(tensor_dims(tensor_of(chosen_again)) == std::vector<int64_t>{3});
    CHECK(tensor_dtype(tensor_of(chosen_again)) == 3);
}

TEST_CASE("a repeated scalar reads the same packed, one at a time, or both") {
    const std::string packed_ints = len(LIST_I, varint(1) + varint(300) + varint(static_cast<uint64_t>(-2)));
    const std::string single_ints = num(LIST_I, 1) + num(LIST_I, 300) + num(LIST_I, static_cast<uint64_t>(-2));
    const std::string mixed_ints = len(LIST_I, varint(1) + varint(300)) + num(LIST_I, static_cast<uint64_t>(-2));
    for (const std::string& list : {packed_ints, single_ints, mixed_ints}) {
        const AttrMapView map = map_of(entry("ksize", len(ATTR_LIST, list)));
        CHECK(map.value("ksize").list_ints() == std::vector<int64_t>{1, 300, -2});
    }
    struct Case {
        const char* what;
        int64_t dtype;
        std::string values;
        std::vector<double> want;
    };
    const std::vector<Case> cases{
        {"floats packed", ir::tensor::DT_FLOAT, len(TENSOR_FLOAT_VAL, fixed32(0.5f) + fixed32(-4.0f)), {0.5, -4.0}},
        {"floats one at a time", ir::tensor::DT_FLOAT, flt(TENSOR_FLOAT_VAL, 0.5f) + flt(TENSOR_FLOAT_VAL, -4.0f), {0.5, -4.0}},
        {"int32 packed, a negative one its 10-byte varint", ir::tensor::DT_INT32,
         len(TENSOR_INT_VAL, varint(7) + varint(static_cast<uint64_t>(-1))), {7, -1}},
        {"int32 one at a time", ir::tensor::DT_INT32, num(TENSOR_INT_VAL, 7) + num(TENSOR_INT_VAL, static_cast<uint64_t>(-1)), {7, -1}},
        {"int64 mixed", ir::tensor::DT_INT64, len(TENSOR_INT64_VAL, varint(5000000000)) + num(TENSOR_INT64_VAL, 2), {5e9, 2}},
        {"bools mixed, any nonzero true", ir::tensor::DT_BOOL, len(TENSOR_BOOL_VAL, varint(0) + varint(2)) + num(TENSOR_BOOL_VAL, 1),
         {0, 1, 1}},
    };
    for (const Case& c : cases) {
        CAPTURE(c.what);
        const AttrMapView map = map_of(entry("value", len(ATTR_TENSOR, num(TENSOR_DTYPE, 1) + c.values)));
        CHECK(tensor_listed_values(tensor_of(map), c.dtype) == c.want);
    }
}

TEST_CASE("a oneof holds the member written last, and every other member reads as its default") {
    struct Case {
        const char* what;
        std::string value;
        uint64_t holds;
        uint64_t i, b, type;
        float f;
        const char* s;
        std::vector<int64_t> list;
    };
    const std::vector<Case> cases{
        {"an integer", num(ATTR_I, 5), ATTR_I, 5, 0, 0, 0.0f, "", {}},
        {"a flag", num(ATTR_B, 1), ATTR_B, 0, 1, 0, 0.0f, "", {}},
        {"a float", flt(ATTR_F, 2.5f), ATTR_F, 0, 0, 0, 2.5f, "", {}},
        {"a string", len(ATTR_S, "SAME"), ATTR_S, 0, 0, 0, 0.0f, "SAME", {}},
        {"a list", len(ATTR_LIST, num(LIST_I, 2)), ATTR_LIST, 0, 0, 0, 0.0f, "", {2}},
        {"an integer, then a string", num(ATTR_I, 5) + len(ATTR_S, "x"), ATTR_S, 0, 0, 0, 0.0f, "x", {}},
        {"a string, then a type", len(ATTR_S, "x") + num(ATTR_TYPE, 3), ATTR_TYPE, 0, 0, 3, 0.0f, "", {}},
        {"a list, then a float", len(ATTR_LIST, num(LIST_I, 2)) + flt(ATTR_F, 1.0f), ATTR_F, 0, 0, 0, 1.0f, "", {}},
        {"a field of no member between", num(ATTR_I, 5) + num(99, 1), ATTR_I, 5, 0, 0, 0.0f, "", {}},
        {"nothing", "", 0, 0, 0, 0, 0.0f, "", {}},
    };
    for (const Case& c : cases) {
        CAPTURE(c.what);
        const AttrValueView v = map_of(entry("a", c.value)).value("a");
        CHECK(v.member().holds == c.holds);
        CHECK(v.scalar(ATTR_I) == c.i);
        CHECK(v.scalar(ATTR_B) == c.b);
        CHECK(v.scalar(ATTR_TYPE) == c.type);
        CHECK(v.number() == c.f);
        CHECK(std::string(v.text(ATTR_S)) == c.s);
        CHECK(v.list_ints() == c.list);
        // a tensor member not held: no dims, the default type, no values
        const MessageView tensor = v.held(ATTR_TENSOR);
        CHECK(tensor_dims(tensor).empty());
        CHECK(tensor_dtype(tensor) == 0);
        CHECK(tensor_listed_values(tensor, ir::tensor::DT_FLOAT).empty());
    }
}

TEST_CASE("bytes that are no whole message are refused, not read past") {
    // an entry whose length runs past the node's end
    const std::string cut = len(NODE_ATTR, len(1, "T") + len(2, num(ATTR_I, 1))).substr(0, 6);
    CHECK_FAILS_WITH(map_of(cut), ErrorKind::Assertion, ATTR_WHAT);
}
