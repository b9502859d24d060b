// A node's input list under the edits the load makes: after every edit each text's reading
// is the one TensorFlow's rule gives that text, and a form TensorFlow refuses reads as none.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/node_inputs.hpp"
#include "test_support.hpp"

using npu::InputRef;
using npu::NodeInputs;

namespace {

// Every text's reading is the text read afresh: the two lists cannot have drifted apart.
void check_in_step(const NodeInputs& in) {
    REQUIRE(in.refs().size() == in.texts().size());
    for (size_t k = 0; k < in.size(); ++k) {
        INFO("input " << k << ": " << in[k]);
        CHECK(in.ref(k) == npu::parse_input_ref(in[k]));
    }
}

}  // namespace

TEST_CASE("an input list's readings follow each edit of its texts") {
    struct Case {
        const char* what;
        std::function<void(NodeInputs&)> edit;
        std::vector<std::string> texts;
        std::vector<std::optional<InputRef>> refs;
    };
    const auto data_only = [](const std::string&, const std::optional<InputRef>& r) { return r && !r->control; };
    const std::vector<Case> cases = {
        {"as read", [](NodeInputs&) {}, {"a", "s:01", "^c", "a: 1"},
         {InputRef{"a", 0, false}, InputRef{"s", 1, false}, InputRef{"c", 0, true}, std::nullopt}},
        {"a text set in place", [](NodeInputs& in) { in.set(1, "t:3"); }, {"a", "t:3", "^c", "a: 1"},
         {InputRef{"a", 0, false}, InputRef{"t", 3, false}, InputRef{"c", 0, true}, std::nullopt}},
        {"a refused form set over a read one, and back", [](NodeInputs& in) { in.set(0, "a:-1"); in.set(3, "^d"); },
         {"a:-1", "s:01", "^c", "^d"},
         {std::nullopt, InputRef{"s", 1, false}, InputRef{"c", 0, true}, InputRef{"d", 0, true}}},
        {"appended", [](NodeInputs& in) { in.push_back("^e"); in.push_back("n:4294967297"); },
         {"a", "s:01", "^c", "a: 1", "^e", "n:4294967297"},
         {InputRef{"a", 0, false}, InputRef{"s", 1, false}, InputRef{"c", 0, true}, std::nullopt,
          InputRef{"e", 0, true}, InputRef{"n", 1, false}}},
        {"the data inputs kept, in order", [&](NodeInputs& in) { in.keep_if(data_only); }, {"a", "s:01"},
         {InputRef{"a", 0, false}, InputRef{"s", 1, false}}},
        {"nothing kept", [](NodeInputs& in) { in.keep_if([](const auto&, const auto&) { return false; }); }, {}, {}},
        {"a new list assigned", [](NodeInputs& in) { in = std::vector<std::string>{"^x", "y:2"}; }, {"^x", "y:2"},
         {InputRef{"x", 0, true}, InputRef{"y", 2, false}}},
    };
    for (const Case& c : cases) {
        INFO(c.what);
        NodeInputs in{"a", "s:01", "^c", "a: 1"};
        c.edit(in);
        CHECK(in.texts() == c.texts);
        CHECK(in.refs() == c.refs);
        check_in_step(in);
    }
}

TEST_CASE("an input list's node and control answers come from its readings") {
    const NodeInputs in{"a:2", "^b", "^b:0", "c"};
    CHECK(*in.node(0) == "a");
    CHECK_FALSE(in.control(0));
    CHECK(*in.node(1) == "b");
    CHECK(in.control(1));
    // "^b:0" is a form TensorFlow refuses: it names no node and is no control input
    CHECK(in.node(2) == nullptr);
    CHECK_FALSE(in.control(2));
    CHECK(in == std::vector<std::string>{"a:2", "^b", "^b:0", "c"});
    // spelled as the load spells a reference, from the reading
    const NodeInputs written{"s:01", "s:00", "s", "^s", "s: 01"};
    const std::vector<std::string> spelled = {"s:1", "s:0", "s", "^s", "s: 01"};
    for (size_t k = 0; k < written.size(); ++k) CHECK(written.spelled(k) == spelled[k]);
    CHECK(in != NodeInputs{"a:2", "^b", "^b:0"});
}
