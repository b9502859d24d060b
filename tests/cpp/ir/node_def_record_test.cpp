// A NodeDef's record read from hand-written bytes: name, type and device (last values),
// inputs in order, attributes by key with their merged parts, the member an AttrValue
// holds and the string attribute the first generation's loop frames read.
#include <string>

#include "ir/node_def_record.hpp"
#include "test_support.hpp"
#include "wire_writer.hpp"

using namespace npu::graphdef;
using npu::test::field;
using npu::test::varint;

namespace {

const char* const WHAT = "[ERROR] no whole NodeDef";

std::string text(uint64_t number, const std::string& s) { return field(number, 2, s); }
std::string attr(const std::string& key, const std::string& value) {
    return text(5, text(1, key) + text(2, value));
}

}  // namespace

TEST_CASE("a NodeDef's record: the fields as protobuf parses them, the string attribute an Enter names") {
    const std::string bytes = text(1, "a") + text(2, "Enter") + text(3, "x") + text(4, "/cpu:0") + text(3, "^y") +
                              text(1, "enter") + attr("frame_name", text(2, "loop")) +
                              attr("T", field(6, 0, varint(1))) + attr("T", field(3, 0, varint(4))) +
                              attr("is_constant", field(5, 0, varint(1)) + text(2, "late"));  // last member: "s"
    const NodeDefRecord n = read_node_def(bytes, WHAT);
    CHECK(n.name == "enter");
    CHECK(n.op == "Enter");
    CHECK(n.device == "/cpu:0");
    CHECK(n.inputs == std::vector<std::string>{"x", "^y"});
    REQUIRE(n.attrs.size() == 3);
    CHECK(attr_text(n, "frame_name", WHAT) == "loop");
    CHECK(attr_text(n, "is_constant", WHAT) == "late");
    CHECK(attr_text(n, "T", WHAT).empty());  // an integer, no string
    CHECK(attr_text(n, "absent", WHAT).empty());
    const AttrMember t = read_attr_member(n.attrs.at("T"), WHAT);
    CHECK(t.holds == ATTR_I);
    CHECK(t.scalar == 4);
    // an entry's value written twice is merged: a shape of both dimensions
    const std::string twice = text(5, text(1, "s2") + text(2, text(7, text(2, ""))) + text(2, text(7, text(2, ""))));
    const NodeDefRecord merged = read_node_def(twice, WHAT);  // views `twice`
    const AttrMember shape = read_attr_member(merged.attrs.at("s2"), WHAT);
    CHECK(shape.holds == ATTR_SHAPE);
    CHECK(shape.body.size() == 2);
    CHECK_THROWS_WITH(read_node_def(text(1, "n") + "\x2a\x05" "\x0a", WHAT), WHAT);
}
